#pragma once

#include "core/async/task.h"
#include "features/catalog/domain/catalog_records.h"

namespace qavi::catalog {

// Tracks, albums and artists of the catalog service as records. Nothing is cached: every call goes
// to the service, and its failures reach the caller unchanged.
class CatalogRepository {
public:
    virtual ~CatalogRepository() = default;

    // One unpaged search; the service's order, duplicates kept.
    virtual Task<std::vector<Track>> listTracks(QString genre, QString mood, QString query, VocalsChoice vocals) = 0;
    // An empty page token asks for the first page.
    virtual Task<AlbumsPage> listAlbums(QString query, QString pageToken = {}) = 0;
    virtual Task<ArtistsPage> listArtists(QString query, QString pageToken = {}) = 0;
    virtual Task<AlbumDetail> getAlbum(QString albumId) = 0;
    virtual Task<ArtistDetail> getArtist(QString artistId) = 0;
};

} // namespace qavi::catalog
