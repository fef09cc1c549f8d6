#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "qavi/music/v1/catalog.pb.h"

#include <optional>

namespace qavi {
class ApiTransport;
}

namespace qavi::music::v1 {

// The client of CatalogService: one operation per method, each a POST to
// "/qavi.music.v1.CatalogService/<Method>". It holds only its transport, so building one per call costs
// nothing; any number of calls may be in flight at once. Failures: see gen/connect/connect_call.h.
class CatalogServiceClient {
public:
    explicit CatalogServiceClient(ApiTransport &transport) : m_transport(&transport) {}

    Task<ListTracksResponse> listTracks(const ListTracksRequest &request,
                                        std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetStreamHandleResponse> getStreamHandle(const GetStreamHandleRequest &request,
                                                  std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetDownloadHandleResponse> getDownloadHandle(const GetDownloadHandleRequest &request,
                                                      std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetTrackLoudnessResponse> getTrackLoudness(const GetTrackLoudnessRequest &request,
                                                    std::optional<CancellationToken> token = std::nullopt) const;
    Task<ListAlbumsResponse> listAlbums(const ListAlbumsRequest &request,
                                        std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetAlbumResponse> getAlbum(const GetAlbumRequest &request,
                                    std::optional<CancellationToken> token = std::nullopt) const;
    Task<ListArtistsResponse> listArtists(const ListArtistsRequest &request,
                                          std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetArtistResponse> getArtist(const GetArtistRequest &request,
                                      std::optional<CancellationToken> token = std::nullopt) const;

private:
    ApiTransport *m_transport;
};

} // namespace qavi::music::v1
