#pragma once

#include "core/async/task.h"
#include "features/catalog/domain/catalog_records.h"
#include "qavi/music/v1/catalog.pb.h"

namespace qavi {
class ApiTransport;
}

namespace qavi::catalog {

// One unary call of the catalog service per operation, on the general transport; no page size is
// ever sent, so the service's default applies. Failures reach the caller unchanged.
class CatalogRemoteDatasource {
public:
    explicit CatalogRemoteDatasource(ApiTransport &transport) : m_transport(&transport) {}

    // The answer's tracks.
    Task<google::protobuf::RepeatedPtrField<music::v1::Track>> fetchTracks(QString genre, QString mood, QString query,
                                                                            VocalsChoice vocals) const;
    Task<music::v1::ListAlbumsResponse> fetchAlbumsPage(QString pageToken, QString query) const;
    Task<music::v1::ListArtistsResponse> fetchArtistsPage(QString pageToken, QString query) const;
    Task<music::v1::GetAlbumResponse> fetchAlbum(QString albumId) const;
    Task<music::v1::GetArtistResponse> fetchArtist(QString artistId) const;

private:
    ApiTransport *m_transport;
};

} // namespace qavi::catalog
