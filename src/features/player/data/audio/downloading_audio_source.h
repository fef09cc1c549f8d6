#pragma once

#include "features/player/data/audio/audio_source.h"
#include "features/player/data/audio/audio_source_resolver.h"
#include "features/player/data/audio/download_through_session.h"

#include <memory>
#include <mutex>

namespace qavi {

class TrackCacheManager;
class TrackFetchPolicy;
class TrackTransferCoordinator;
class TransferParticipantPort;

// A track played while its encrypted container is being written: answers the player's byte-range
// reads on the streaming thread by decrypting each chunk once it is on disk (from the staging
// file, or from the installed container after the rename). A read that cannot be served returns
// DownloadThroughException; the reason is kept as the last read failure and as evidence.
class DownloadingAudioSource final : public ByteRangeSource,
                                     public std::enable_shared_from_this<DownloadingAudioSource> {
public:
    // Made with make_shared: its readers keep it alive. The session is shared with the lease's
    // release hook, which cancels and drains it.
    explicit DownloadingAudioSource(std::shared_ptr<DownloadThroughSession> session);

    qint64 length() const override { return m_session->head()->totalLength(); }
    QString contentType() const override { return m_session->contentType(); }
    std::unique_ptr<ByteRangeReader> openReader() override;

    std::exception_ptr lastReadFailure() const;
    const std::shared_ptr<DownloadThroughSession> &session() const { return m_session; }

private:
    class Reader;
    friend class Reader;

    void setLastReadFailure(std::exception_ptr error);

    const std::shared_ptr<DownloadThroughSession> m_session;
    mutable std::mutex m_mutex;
    std::exception_ptr m_lastReadFailure;
};

// What the resolver needs to build download-through sources for one device.
struct DownloadThroughContext {
    DownloadThroughContext() {}
    // Shared with the device runtime.
    std::shared_ptr<TrackCacheManager> cache;
    std::shared_ptr<TrackTransferCoordinator> transfers;
    std::shared_ptr<TransferParticipantPort> participantPort;
    // Borrowed; outlive every source.
    TrackFetchPolicy *fetchPolicy = nullptr;
    StreamAuthorizationRepository *authorizations = nullptr;
    // Certificates to trust when a response without a length is streamed by the player itself.
    std::optional<QString> caCertificatesFile;
};

// Starts the session and waits until the container is begun (its length is what the player
// needs first), the response turned out to have no length (then the player streams the signed
// URL itself and nothing is cached), or the session failed (the failure is thrown). A
// cancellation meanwhile cancels and drains the session and throws PreparationCancelledException.
EncryptedSourceBuilder downloadThroughSourceBuilder(DownloadThroughContext context);

} // namespace qavi
