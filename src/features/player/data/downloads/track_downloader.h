#pragma once

#include "core/async/task.h"
#include "features/player/data/cache/cache_installation_view.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "features/player/data/downloads/encrypted_fetch_cancellation.h"
#include "features/player/data/downloads/track_fetch_policy.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class TrackCacheManager;

enum class EncryptedFetchPurpose { explicitDownload, prefetch };

// "EncryptedFetchPurpose.<value>".
QString encryptedFetchPurposeText(EncryptedFetchPurpose purpose);

// The downloader's failure: "TrackDownloadException: <message>", then " (<cause>)" with a cause.
class TrackDownloadException : public std::exception {
public:
    explicit TrackDownloadException(QString message, std::exception_ptr cause = nullptr);
    const char *what() const noexcept override { return m_text.constData(); }
    QString text() const { return QString::fromUtf8(m_text); }
    const QString &message() const { return m_message; }
    const std::exception_ptr &cause() const { return m_cause; }

protected:
    TrackDownloadException(QString message, std::exception_ptr cause, const QString &text);

private:
    QString m_message;
    std::exception_ptr m_cause;
    QByteArray m_text;
};

class TrackDownloaderAdmissionClosedException : public TrackDownloadException {
public:
    TrackDownloaderAdmissionClosedException()
        : TrackDownloadException(QStringLiteral("track downloader admission is closed"), nullptr,
                                 QStringLiteral("TrackDownloaderAdmissionClosedException"))
    {
    }
};

class EncryptedFetchCanceled : public TrackDownloadException {
public:
    explicit EncryptedFetchCanceled(const QString &trackId)
        : TrackDownloadException(u"encrypted fetch for " + trackId + u" was canceled")
    {
    }
};

class DownloadNotSupported : public TrackDownloadException {
public:
    explicit DownloadNotSupported(const QString &trackId)
        : TrackDownloadException(u"track " + trackId + u" is not downloadable (no content key)")
    {
    }
};

// (plaintext bytes written so far, Content-Length)
using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

// Fetches one track from the delivery network into a new encrypted container and installs it in
// the device's cache: pinned for explicit downloads, unpinned for prefetches. Every fetch goes
// through the transfer coordinator: it owns the transfer and writes the container, or joins the
// running one and adopts its outcome. A failure never leaves a staging file, an open file or an
// unreleased ownership behind.
class TrackDownloader {
public:
    static constexpr Duration kIdleDeadline = std::chrono::seconds(20);

    // The cache, coordinator and port are shared with the device runtime and the other consumers;
    // the client, repository, scheduler and clock outlive the downloader.
    TrackDownloader(std::shared_ptr<TrackCacheManager> cache, std::shared_ptr<TrackTransferCoordinator> transfers,
                    std::shared_ptr<TransferParticipantPort> participantPort, AudioHttpClient &httpClient,
                    StreamAuthorizationRepository &authorizations, Scheduler &scheduler, const Clock &clock);
    ~TrackDownloader();

    // The bytes the track occupies in the cache.
    Task<qint64> fetch(QString trackId, std::optional<EncryptedFetchCancellation> token, EncryptedFetchPurpose purpose,
                       AudioQuality quality, ValidateBeforeInstall beforePromotion = {},
                       DownloadProgress onProgress = {});
    // An explicit download with progress.
    Task<qint64> download(QString trackId, DownloadProgress onProgress, AudioQuality quality);

    // Refuses new explicit downloads, cancels the running ones and completes once none runs.
    Task<> closeAdmissionAndDrain();
    // StateError "cannot reopen downloader admission while draining" during a drain.
    void reopenAdmission();
    // Stops waiting for a drain that does not end, so that admission can be reopened; the
    // drain's own wait goes on and changes nothing when it ends.
    void abandonDrain();
    bool isAdmissionOpen() const { return m_admissionOpen; }
    int runningExplicitDownloads() const { return static_cast<int>(m_explicitFetches.size()); }

private:
    struct Job;
    Task<StreamAuthorization> authorizeFor(QString trackId, EncryptedFetchPurpose purpose, AudioQuality quality,
                                           CancellationToken token);
    Task<qint64> fetchProper(std::shared_ptr<Job> job);
    Task<qint64> fetchAsOwner(std::shared_ptr<Job> job, std::shared_ptr<TransferOwnership> ownership,
                              StreamAuthorization authorization);
    Task<qint64> adoptSharedOutcome(std::shared_ptr<Job> job, std::shared_ptr<TransferJoin> join);
    Task<> runDrain();

    std::shared_ptr<TrackCacheManager> m_cache;
    std::shared_ptr<TrackTransferCoordinator> m_transfers;
    std::shared_ptr<TransferParticipantPort> m_participantPort;
    TrackFetchPolicy m_policy;
    EncryptedChunkCodec m_codec;
    Scheduler &m_scheduler;
    std::map<quint64, EncryptedFetchCancellation> m_explicitFetches;
    quint64 m_nextFetchId = 0;
    std::vector<std::shared_ptr<Promise<void>>> m_idleWaiters;
    bool m_admissionOpen = true;
    std::optional<SharedTask<>> m_drain;
    quint64 m_drainGeneration = 0;
    // Lets fetches that outlive the downloader see that it is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
