/*
 * Turns the catalogue lookups into unary Connect calls. Each method only picks an answer type and
 * a path; connect::unary encodes the request, hands it to the transport and decodes the bytes that
 * come back. Nothing is kept between calls, so the client imposes no order on them.
 */
#include "gen/qavi/music/v1/catalog_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

Task<ListTracksResponse> CatalogServiceClient::listTracks(const ListTracksRequest &request,
                                                          std::optional<CancellationToken> token) const
{
    // The path is plain text that the compiler cannot check against the answer type, so the two
    // must be changed together.
    return connect::unary<ListTracksResponse>(*m_transport, "/qavi.music.v1.CatalogService/ListTracks", request,
                                              std::move(token));
}

Task<GetStreamHandleResponse> CatalogServiceClient::getStreamHandle(const GetStreamHandleRequest &request,
                                                                    std::optional<CancellationToken> token) const
{
    // The task is returned, not awaited, so no coroutine frame here refers to this client. A
    // temporary client may go while the call runs; the transport may not.
    return connect::unary<GetStreamHandleResponse>(*m_transport, "/qavi.music.v1.CatalogService/GetStreamHandle",
                                                   request, std::move(token));
}

Task<GetDownloadHandleResponse> CatalogServiceClient::getDownloadHandle(
    const GetDownloadHandleRequest &request, std::optional<CancellationToken> token) const
{
    // An answer that does not parse as this type fails the task with ConnectError internal, naming
    // the message type.
    return connect::unary<GetDownloadHandleResponse>(
        *m_transport, "/qavi.music.v1.CatalogService/GetDownloadHandle", request, std::move(token));
}

Task<GetTrackLoudnessResponse> CatalogServiceClient::getTrackLoudness(const GetTrackLoudnessRequest &request,
                                                                      std::optional<CancellationToken> token) const
{
    return connect::unary<GetTrackLoudnessResponse>(*m_transport, "/qavi.music.v1.CatalogService/GetTrackLoudness",
                                                    request, std::move(token));
}

Task<ListAlbumsResponse> CatalogServiceClient::listAlbums(const ListAlbumsRequest &request,
                                                          std::optional<CancellationToken> token) const
{
    // A request with no field set encodes to zero bytes, which is still a valid message to post.
    return connect::unary<ListAlbumsResponse>(*m_transport, "/qavi.music.v1.CatalogService/ListAlbums", request,
                                              std::move(token));
}

Task<GetAlbumResponse> CatalogServiceClient::getAlbum(const GetAlbumRequest &request,
                                                      std::optional<CancellationToken> token) const
{
    return connect::unary<GetAlbumResponse>(*m_transport, "/qavi.music.v1.CatalogService/GetAlbum", request,
                                            std::move(token));
}

Task<ListArtistsResponse> CatalogServiceClient::listArtists(const ListArtistsRequest &request,
                                                            std::optional<CancellationToken> token) const
{
    return connect::unary<ListArtistsResponse>(*m_transport, "/qavi.music.v1.CatalogService/ListArtists", request,
                                               std::move(token));
}

Task<GetArtistResponse> CatalogServiceClient::getArtist(const GetArtistRequest &request,
                                                        std::optional<CancellationToken> token) const
{
    // Without a token the caller has no way to cancel through this client.
    return connect::unary<GetArtistResponse>(*m_transport, "/qavi.music.v1.CatalogService/GetArtist", request,
                                             std::move(token));
}

} // namespace qavi::music::v1
