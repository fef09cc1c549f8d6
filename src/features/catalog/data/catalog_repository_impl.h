#pragma once

#include "features/catalog/domain/catalog_repository.h"

namespace qavi::catalog {

class CatalogRemoteDatasource;

// The catalog over one remote datasource: each answer mapped one for one into records.
class CatalogRepositoryImpl final : public CatalogRepository {
public:
    explicit CatalogRepositoryImpl(CatalogRemoteDatasource &remote) : m_remote(&remote) {}

    Task<std::vector<Track>> listTracks(QString genre, QString mood, QString query, VocalsChoice vocals) override;
    Task<AlbumsPage> listAlbums(QString query, QString pageToken = {}) override;
    Task<ArtistsPage> listArtists(QString query, QString pageToken = {}) override;
    Task<AlbumDetail> getAlbum(QString albumId) override;
    Task<ArtistDetail> getArtist(QString artistId) override;

private:
    CatalogRemoteDatasource *m_remote;
};

} // namespace qavi::catalog
