/*
 * Turns catalog lookups into calls of the generated service client, which is made anew for each
 * call over the one transport pointer. The three listings take their request from the mapping
 * functions, while the two lookups by id fill theirs in place. What comes back are still protobuf
 * messages, so the caller has to map them into records.
 */
#include "features/catalog/data/catalog_remote_datasource.h"

#include "features/catalog/data/catalog_wire_mapping.h"
#include "gen/qavi/music/v1/catalog_service_client.h"

namespace qavi::catalog {

namespace wire = music::v1;

Task<google::protobuf::RepeatedPtrField<wire::Track>> CatalogRemoteDatasource::fetchTracks(QString genre, QString mood,
                                                                                            QString query,
                                                                                            VocalsChoice vocals) const
{
    // This method is a coroutine, so client and request sit in its frame and live until the answer
    // has arrived.
    const wire::CatalogServiceClient client(*m_transport);
    const wire::ListTracksRequest request = listTracksRequestFor(genre, mood, query, vocals);
    wire::ListTracksResponse response = co_await client.listTracks(request);
    // The tracks are copied out because the response ends with this frame; whatever else it
    // carried is dropped.
    co_return google::protobuf::RepeatedPtrField<wire::Track>(response.tracks());
}

Task<wire::ListAlbumsResponse> CatalogRemoteDatasource::fetchAlbumsPage(QString pageToken, QString query) const
{
    return wire::CatalogServiceClient(*m_transport).listAlbums(listAlbumsRequestFor(pageToken, query));
}

Task<wire::ListArtistsResponse> CatalogRemoteDatasource::fetchArtistsPage(QString pageToken, QString query) const
{
    return wire::CatalogServiceClient(*m_transport).listArtists(listArtistsRequestFor(pageToken, query));
}

Task<wire::GetAlbumResponse> CatalogRemoteDatasource::fetchAlbum(QString albumId) const
{
    // The id goes out as given, even when empty; nothing is checked before the call.
    wire::GetAlbumRequest request;
    request.set_album_id(albumId.toStdString());
    return wire::CatalogServiceClient(*m_transport).getAlbum(request);
}

Task<wire::GetArtistResponse> CatalogRemoteDatasource::fetchArtist(QString artistId) const
{
    wire::GetArtistRequest request;
    request.set_artist_id(artistId.toStdString());
    return wire::CatalogServiceClient(*m_transport).getArtist(request);
}

} // namespace qavi::catalog
