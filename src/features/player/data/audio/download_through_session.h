#pragma once

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/promise.h"
#include "core/async/task.h"
#include "features/player/data/audio/download_read_head.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "features/player/data/downloads/transfer_types.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

namespace qavi {

class TrackCacheManager;
class TrackFetchPolicy;
class TrackTransferCoordinator;
class TransferClaimRequest;
class TransferJoin;
class TransferOwnership;

// A download-through was called off. Text "DownloadThroughCanceled: <track id>".
class DownloadThroughCanceled : public std::runtime_error, public AudioSourceCancellation {
public:
    explicit DownloadThroughCanceled(const QString &trackId)
        : std::runtime_error(QString(u"DownloadThroughCanceled: " + trackId).toStdString())
    {
    }
};

// What the player gets when a download-through request cannot be served; the reason is in the
// source's last read failure and in its binding's evidence.
class DownloadThroughException : public std::runtime_error {
public:
    DownloadThroughException() : std::runtime_error("DownloadThroughException") {}
};

enum class DownloadThroughLifecycle { idle, claiming, transferring, direct, joined, committed, canceling, canceled, failed };

// One track played while it downloads: claims the track's transfer and, as owner, writes the
// response into "<container>.tmp" chunk by chunk (readers follow through the read head) and
// installs it into the cache on completion; as joiner, waits for the owner's outcome and serves
// the installed container. A response without a length is not cached (direct mode).
//
// Runs on the event loop. Made through create(): the run keeps the session alive until it ends.
class DownloadThroughSession : public std::enable_shared_from_this<DownloadThroughSession> {
public:
    static constexpr Duration kIdleDeadline = std::chrono::seconds(20);

    struct Inputs {
        Inputs() {}
        QString trackId;
        // Shared with the device runtime.
        std::shared_ptr<TrackCacheManager> cache;
        // Borrowed; outlives the session.
        TrackFetchPolicy *fetchPolicy = nullptr;
        QUrl signedUrl;
        QByteArray contentKey;
        QString contentType;
        // Shared with every consumer of transfers.
        std::shared_ptr<TrackTransferCoordinator> transfers;
        std::shared_ptr<TransferParticipantPort> participantPort;
        AudioQuality quality = AudioQuality::mp3_128;
        TransferPurpose purpose = TransferPurpose::activePlayback;
        // Asks for the track again at the same quality; the new signed URL.
        std::function<Task<QUrl>()> reauthorize;
        // Shared with the source; the evidence of transfer failures goes here.
        std::shared_ptr<AudioSourceBinding> binding;
    };

    static std::shared_ptr<DownloadThroughSession> create(Inputs inputs);

    // Runs the claim and the transfer once; later calls do nothing.
    void start();
    // Idempotent: every call waits for the same completion, after every opened response was drained.
    Task<> cancelAndDrain();

    const std::shared_ptr<DownloadReadHead> &head() const { return m_head; }
    DownloadThroughLifecycle lifecycle() const { return m_lifecycle; }
    bool isDirectMode() const { return m_directMode; }
    const QString &trackId() const { return m_in.trackId; }
    const QUrl &signedUrl() const { return m_in.signedUrl; }
    const QString &contentType() const { return m_in.contentType; }

    // Evidence of `error` on the binding, while the participant is active. Any thread.
    void recordFailure(std::exception_ptr error, std::optional<qint64> failedChunk = std::nullopt,
                       std::optional<qint64> rangeStart = std::nullopt,
                       std::optional<qint64> rangeEndExclusive = std::nullopt) const;

private:
    explicit DownloadThroughSession(Inputs inputs);

    Task<> run();
    Task<> transferAsOwner(std::shared_ptr<TransferOwnership> ownership);
    // True when the run should claim again.
    Task<bool> adoptSharedOutcome(std::shared_ptr<TransferJoin> join);
    Task<> serveFromPromotedFile();
    void failWith(std::exception_ptr error);
    bool participantActive() const;
    bool shouldAbort(const TransferOwnership &ownership) const;
    std::shared_ptr<Promise<void>> newDrain();
    Task<> finishDrain();

    const Inputs m_in;
    const std::shared_ptr<DownloadReadHead> m_head;
    const EncryptedChunkCodec m_codec{};
    DownloadThroughLifecycle m_lifecycle = DownloadThroughLifecycle::idle;
    bool m_started = false;
    bool m_running = false;
    bool m_directMode = false;
    bool m_cancelRequested = false;
    CancellationToken m_abort;
    std::shared_ptr<TransferClaimRequest> m_claimRequest;
    std::vector<std::shared_ptr<Promise<void>>> m_drains;
    std::shared_ptr<Promise<void>> m_cancelDrained;
    bool m_drainStarted = false;
};

} // namespace qavi
