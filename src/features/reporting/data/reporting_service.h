#pragma once

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/downloads/data/download_event_reporter.h"
#include "features/reporting/data/log_queue.h"
#include "features/reporting/data/log_uploader.h"
#include "features/reporting/data/queued_client_log_reporter.h"
#include "features/reporting/domain/play_reporter.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class ApiTransport;

// The reporting of one player device: the outboxes of plays, downloads and client logs
// ("play_log.json", "download_log.json", "client_log.json" in the device's "reporting" folder),
// their uploaders over the ReportingService batch calls, and when they flush: right after each
// play or download, every 120 s once started, and on every full flush. Client logs upload only
// while the allowed test (the standing telemetry consent) answers true.
//
// Made through build(); operations in flight keep it alive. dispose() closes it and aborts its
// calls in flight; the owner awaits drainForShutdown() or dispose() before the transport goes.
class ReportingService : public PlayReporter,
                         public DownloadEventQueue,
                         public std::enable_shared_from_this<ReportingService> {
public:
    static inline const QString kFolderName = QStringLiteral("reporting");
    static inline const QString kPlaysFile = QStringLiteral("play_log.json");
    static inline const QString kDownloadsFile = QStringLiteral("download_log.json");
    static inline const QString kClientLogsFile = QStringLiteral("client_log.json");
    static constexpr std::size_t kClientLogCapacity = 2000;
    static constexpr Duration kFlushInterval = std::chrono::seconds(120);

    struct Options {
        // Where the calls go: the device-authenticated transport. Borrowed; outlives the service.
        ApiTransport *transport = nullptr;
        // The device's "reporting" folder (created when missing).
        QString folder;
        // The process logger scoped to this device's log provenance (kind device).
        std::optional<ScopedAppLogger> logger;
        std::optional<OwnedHostBinding> ownedHost;
        // Read at each client-log flush: whether standing telemetry consent is granted.
        LogUploader::AllowedTest clientLogsAllowed;
        const Clock *clock = nullptr;          // default: the system clock
        Scheduler *scheduler = nullptr;        // default: the event-loop scheduler
        OutboxFileWriter writer = atomicOutboxFileWriter();
    };

    // Creates and loads the three outboxes (plays, downloads, client logs, in this order) and the
    // service; not started. Throws ArgumentError for a logger whose provenance is not a device's.
    static Task<std::shared_ptr<ReportingService>> build(Options options);

    ~ReportingService() override;

    // Starts the periodic flush (no flush runs now).
    void start();
    bool isClosed() const { return m_closed; }

    // Stores a play (wasOffline is always false) and starts an upload of plays. Nothing once
    // closed. A failed write reaches the caller.
    Task<> enqueuePlay(PlayReport report) override;
    // Stores a download event with the current time and starts an upload of downloads.
    Task<> enqueueDownload(QString trackId, bool downloaded, qint64 bytes) override;

    // Plays, then downloads, then client logs, then the flush hooks in the order they were
    // added. Never fails; nothing once closed.
    Task<> flushAll();

    // Work that runs after every full flush (the health uploads). A key already present is not
    // added again; removing takes the key.
    using FlushHook = std::function<Task<>()>;
    void addFlushHook(const void *key, FlushHook hook);
    void removeFlushHook(const void *key);
    std::size_t flushHookCount() const { return m_hooks.size(); }

    // Sign-out: empties the plays, the downloads and the client logs, in this order. Works also
    // when closed; fails with a plays or downloads write error.
    Task<> discardAll();
    // Empties the client-log outbox; never fails.
    Task<> discardClientLogs();
    // Shutdown of the device: flushAll, then persistRetryIntent.
    Task<> drainForShutdown();
    // Stops the periodic flush and writes the three outbox files.
    Task<> persistRetryIntent();
    // Closes the service: no more enqueues and flushes, no timer, no hooks; calls in flight are
    // aborted. Nothing is written.
    void dispose();

    const std::shared_ptr<QueuedClientLogReporter> &clientLogReporter() const { return m_clientLogReporter; }
    const std::shared_ptr<LogQueue> &playsQueue() const { return m_plays; }
    const std::shared_ptr<LogQueue> &downloadsQueue() const { return m_downloads; }
    const std::shared_ptr<LogQueue> &clientLogsQueue() const { return m_clientLogs; }
    const std::shared_ptr<LogUploader> &playsUploader() const { return m_playsUploader; }
    const std::shared_ptr<LogUploader> &downloadsUploader() const { return m_downloadsUploader; }
    const std::shared_ptr<LogUploader> &clientLogsUploader() const { return m_clientLogsUploader; }
    bool isFlushTimerActive() const { return m_timer.isActive(); }

private:
    struct Parts;
    explicit ReportingService(Parts parts);

    std::shared_ptr<LogQueue> m_plays;
    std::shared_ptr<LogQueue> m_downloads;
    std::shared_ptr<LogQueue> m_clientLogs;
    std::shared_ptr<LogUploader> m_playsUploader;
    std::shared_ptr<LogUploader> m_downloadsUploader;
    std::shared_ptr<LogUploader> m_clientLogsUploader;
    std::shared_ptr<QueuedClientLogReporter> m_clientLogReporter;
    ScopedAppLogger m_logger;
    const Clock &m_clock;
    Scheduler &m_scheduler;
    CancellationToken m_calls;
    Scheduler::Timer m_timer;
    bool m_closed = false;
    std::vector<std::pair<const void *, FlushHook>> m_hooks;
};

} // namespace qavi
