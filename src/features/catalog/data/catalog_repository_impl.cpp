/*
 * Answers catalog queries by awaiting the datasource and converting each protobuf answer into
 * plain records, so that callers never handle wire types. Every method follows the same path: move
 * the arguments into the fetch, wait, then map the response held in the coroutine frame. Nothing
 * is cached or caught, so a failed fetch leaves the method as an exception and no partial result
 * is returned.
 */
#include "features/catalog/data/catalog_repository_impl.h"

#include "features/catalog/data/catalog_remote_datasource.h"
#include "features/catalog/data/catalog_wire_mapping.h"

namespace qavi::catalog {

namespace {

// Keeps the order and number of the tracks; an empty answer gives an empty vector.
std::vector<Track> toTracks(const google::protobuf::RepeatedPtrField<music::v1::Track> &tracks)
{
    std::vector<Track> mapped;
    mapped.reserve(std::size_t(tracks.size()));
    for (const auto &track : tracks)
        mapped.push_back(toTrack(track));
    return mapped;
}

} // namespace

Task<std::vector<Track>> CatalogRepositoryImpl::listTracks(QString genre, QString mood, QString query,
                                                           VocalsChoice vocals)
{
    const auto tracks = co_await m_remote->fetchTracks(std::move(genre), std::move(mood), std::move(query), vocals);
    co_return toTracks(tracks);
}

Task<AlbumsPage> CatalogRepositoryImpl::listAlbums(QString query, QString pageToken)
{
    // The datasource takes the page token first and the query second, the reverse of this method.
    // Both are QString, so a swap would still compile.
    const auto response = co_await m_remote->fetchAlbumsPage(std::move(pageToken), std::move(query));
    AlbumsPage page;
    page.items.reserve(std::size_t(response.albums_size()));
    for (const auto &album : response.albums())
        page.items.push_back(toAlbum(album));
    // For example, two albums with token "p2" give two items and nextPageToken "p2"; passing "p2"
    // back with the same query asks for the following page.
    page.nextPageToken = QString::fromStdString(response.next_page_token());
    co_return page;
}

Task<ArtistsPage> CatalogRepositoryImpl::listArtists(QString query, QString pageToken)
{
    const auto response = co_await m_remote->fetchArtistsPage(std::move(pageToken), std::move(query));
    ArtistsPage page;
    page.items.reserve(std::size_t(response.artists_size()));
    for (const auto &artist : response.artists())
        page.items.push_back(toArtist(artist));
    page.nextPageToken = QString::fromStdString(response.next_page_token());
    co_return page;
}

Task<AlbumDetail> CatalogRepositoryImpl::getAlbum(QString albumId)
{
    const auto response = co_await m_remote->fetchAlbum(std::move(albumId));
    // If the answer has no album set, album() yields the default message, so the record has an
    // empty id and a track count of 0 rather than the call failing.
    co_return AlbumDetail{toAlbum(response.album()), toTracks(response.tracks())};
}

Task<ArtistDetail> CatalogRepositoryImpl::getArtist(QString artistId)
{
    const auto response = co_await m_remote->fetchArtist(std::move(artistId));
    co_return ArtistDetail{toArtist(response.artist()), toTracks(response.tracks())};
}

} // namespace qavi::catalog
