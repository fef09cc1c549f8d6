#pragma once

#include "core/async/promise.h"
#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "features/downloads/data/download_event_reporter.h"
#include "features/downloads/data/download_registry.h"
#include "features/downloads/domain/cache_reconciliation_readiness.h"
#include "features/downloads/domain/downloaded_track.h"
#include "features/player/data/downloads/encrypted_fetch_cancellation.h"
#include "features/player/domain/audio_quality.h"
#include "features/player/domain/player_track.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qavi {

class TrackCacheManager;
class TrackDownloader;

// Hands every new state of a download's record to the screen that started it.
using DownloadUpdate = std::function<void(const DownloadedTrack &)>;

// A download asked for while the repository's admission is closed (audio data is being cleared).
class DownloadAdmissionClosedException : public std::exception {
public:
    explicit DownloadAdmissionClosedException(const QString &trackId);
    const char *what() const noexcept override { return m_text.constData(); }
    const QString &trackId() const { return m_trackId; }

private:
    QString m_trackId;
    QByteArray m_text;
};

// A download stopped because admission closed (a drain) or the download was deleted: nothing
// more was stored, published or reported for it.
class DownloadOperationCanceledException : public std::exception {
public:
    explicit DownloadOperationCanceledException(const QString &trackId);
    const char *what() const noexcept override { return m_text.constData(); }
    const QString &trackId() const { return m_trackId; }

private:
    QString m_trackId;
    QByteArray m_text;
};

// The failure reason a screen shows for a download's error (already normalised).
DownloadFailureReason downloadFailureReasonFor(const std::exception_ptr &error);

struct DownloadRepositorySnapshot {
    int activeOperations = 0;
    qsizetype recordCount = 0;
    bool registryFileExists = false;
    bool registryTmpFileExists = false;
    bool operator==(const DownloadRepositorySnapshot &) const = default;
};

// The downloads the staff asked for: listing, starting and deleting them.
class DownloadRepository {
public:
    virtual ~DownloadRepository() = default;
    // Newest first, after the one reconciliation with the cache.
    virtual Task<QList<DownloadedTrack>> list() = 0;
    virtual Task<> reconcile() = 0;
    // Completes when the download ends; fails with its error.
    virtual Task<> download(PlayerTrack track, DownloadUpdate onUpdate) = 0;
    virtual Task<> deleteDownload(QString trackId) = 0;
    // The updated record, or none when nothing changed.
    virtual Task<std::optional<DownloadedTrack>> recordDecodedDuration(QString trackId, Duration duration) = 0;
};

// What clearing all audio data needs: stop downloads, verify, clear the records and restart.
class DownloadRepositoryMaintenance {
public:
    virtual ~DownloadRepositoryMaintenance() = default;
    virtual Task<> closeAdmissionAndDrain() = 0;
    virtual Task<> clearRecords() = 0;
    // StateError "cannot reopen download admission while draining" during a drain.
    virtual void reopenAdmission() = 0;
    virtual Task<DownloadRepositorySnapshot> snapshot() = 0;
    // Stops waiting for a drain that does not end, so that admission can be reopened; the
    // drain's own waits go on and change nothing when they end.
    virtual void abandonDrain() = 0;
};

// How a repository shares its cache with the download records of other players (the playback
// host: one cache for every player, one registry per player). Pins in the shared cache belong to
// the player whose records name them, so such a repository never unpins what its own records do
// not name, and deleting its download leaves the audio another player's record names.
struct SharedCacheDownloads {
    // True while a download record of another player names the track; throws when that cannot be
    // told (the delete then fails and changes nothing).
    std::function<bool(const QString &trackId)> namedByAnotherPlayer;
};

// Ties the registry, the track downloader and the cache together. Each download runs through the
// downloader as a pinned explicit download and keeps its record in step (downloading, progress,
// done, or failed with a reason); a second request for a track already downloading ends at once.
// Before its first operation the registry is reconciled with the cache once. Closing admission
// moves the admission generation, so that no operation begun earlier stores, publishes or reports
// anything afterwards.
//
// Made through create(): running operations keep the repository alive. The downloader outlives it.
class DownloadRepositoryImpl : public DownloadRepository,
                               public DownloadRepositoryMaintenance,
                               public std::enable_shared_from_this<DownloadRepositoryImpl> {
public:
    // The registry and the cache are shared with the device scope.
    // `shared`: the cache is shared with other players' records (none: the cache is this
    // player's alone, and a pin that no record of it names is released at reconciliation).
    static std::shared_ptr<DownloadRepositoryImpl> create(std::shared_ptr<DownloadRegistry> registry,
                                                          TrackDownloader &downloader,
                                                          std::shared_ptr<TrackCacheManager> cache,
                                                          std::function<AudioQuality()> downloadQuality,
                                                          DownloadEventReporterFactory reporter,
                                                          std::optional<SharedCacheDownloads> shared = std::nullopt);

    Task<QList<DownloadedTrack>> list() override;
    Task<> reconcile() override;
    Task<> download(PlayerTrack track, DownloadUpdate onUpdate) override;
    // Also cancels a running download of the track and waits for it to end, so that it cannot
    // bring the deleted download back. In a shared cache, audio that another player's record names
    // stays, pinned, and only this player's record goes.
    Task<> deleteDownload(QString trackId) override;
    Task<std::optional<DownloadedTrack>> recordDecodedDuration(QString trackId, Duration duration) override;

    Task<> closeAdmissionAndDrain() override;
    Task<> clearRecords() override;
    void reopenAdmission() override;
    Task<DownloadRepositorySnapshot> snapshot() override;
    void abandonDrain() override;

    bool isAdmissionOpen() const { return m_admissionOpen; }
    quint64 admissionGeneration() const { return m_admissionGeneration; }
    int runningOperations() const { return static_cast<int>(m_runningOperations.size()); }
    bool isDownloading(const QString &trackId) const { return m_inFlight.contains(trackId); }

private:
    // A download of one track that is running now.
    struct InFlight {
        EncryptedFetchCancellation cancellation;
        bool deleted = false;
        Promise<void> ended;
    };

    DownloadRepositoryImpl(std::shared_ptr<DownloadRegistry> registry, TrackDownloader &downloader,
                           std::shared_ptr<TrackCacheManager> cache, std::function<AudioQuality()> downloadQuality,
                           DownloadEventReporterFactory reporter, std::optional<SharedCacheDownloads> shared);

    DownloadEventReporter takeReporter() const;
    Task<> loadAndReconcile();
    Task<> runDownload(PlayerTrack track, DownloadUpdate onUpdate);
    Task<> runDrain();

    const std::shared_ptr<DownloadRegistry> m_registry;
    TrackDownloader &m_downloader;
    const std::shared_ptr<TrackCacheManager> m_cache;
    const std::function<AudioQuality()> m_downloadQuality;
    const DownloadEventReporterFactory m_reporter;
    const std::optional<SharedCacheDownloads> m_shared;

    std::optional<SharedTask<>> m_reconciliation;
    quint64 m_reconciliationRun = 0;
    // Shared with the running download of the track and with a delete that waits for it.
    QHash<QString, std::shared_ptr<InFlight>> m_inFlight;
    // Operation id → completes when that operation has ended (either way).
    std::map<quint64, Future<void>> m_runningOperations;
    quint64 m_nextOperationId = 0;
    bool m_admissionOpen = true;
    quint64 m_admissionGeneration = 0;
    std::optional<Future<void>> m_drain;
    quint64 m_drainGeneration = 0;
};

// Marks the gate once the repository's first listing (and so its reconciliation) has ended: ready,
// or failed with its error. Runs in the background.
void startCacheReconciliationReadiness(std::shared_ptr<DownloadRepository> repository,
                                       std::shared_ptr<CacheReconciliationReadiness> readiness);

} // namespace qavi
