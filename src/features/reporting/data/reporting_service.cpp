/*
 * Keeps the outboxes of plays, downloads and client logs and drives their uploads. build() loads
 * the queues, drops entries of another pairing, then gives each queue an uploader whose send
 * function maps a batch and makes the call. An enqueue writes to its queue first and starts an
 * upload only afterwards, while flushAll() runs the uploaders and then the hooks one after
 * another. The calls share one cancellation token, and enqueues and hooks check m_closed again
 * after an await because dispose() can run while they are suspended. The service must be held by a
 * shared_ptr, since its coroutines take shared_from_this().
 */
#include "features/reporting/data/reporting_service.h"

#include "core/async/spawn.h"
#include "core/network/api_transport.h"
#include "core/utils/argument_error.h"
#include "features/reporting/data/reporting_payloads.h"
#include "features/reporting/data/reporting_wire.h"
#include "gen/qavi/music/v1/reporting_service_client.h"

#include <QDir>

namespace qavi {

namespace {

namespace v1 = music::v1;

const QString kTag = QStringLiteral("reporting");
// The device id of a device provenance before the pairing is known.
const QString kUnpairedDeviceId = QStringLiteral("unpaired");

// The send functions: one batch of at most kReportBatchLimit entries (mapped before the call, so
// an unmappable entry costs no request), answering the acknowledged-through number.
LogUploader::SendFunction sendPlays(ApiTransport *transport, CancellationToken calls)
{
    // The coroutine reads transport and calls through the closure, not from its own frame, so the
    // stored function must outlive each task it returns. The entries come by value and live in the
    // frame.
    return [transport, calls](std::vector<QueuedLog> entries) -> Task<std::int64_t> {
        const v1::BatchReportPlaysRequest request = playsBatch(entries);
        const v1::ReportingServiceClient client(*transport);
        const auto response = co_await client.batchReportPlays(request, calls);
        // Same scale as client_seq, which playsBatch() fills from each entry's seq: an answer of
        // 15 to entries 11 to 20 acknowledges 11 to 15.
        co_return response.acked_through_seq();
    };
}

LogUploader::SendFunction sendDownloads(ApiTransport *transport, CancellationToken calls)
{
    return [transport, calls](std::vector<QueuedLog> entries) -> Task<std::int64_t> {
        const v1::BatchReportDownloadsRequest request = downloadsBatch(entries);
        const v1::ReportingServiceClient client(*transport);
        const auto response = co_await client.batchReportDownloads(request, calls);
        co_return response.acked_through_seq();
    };
}

LogUploader::SendFunction sendClientLogs(ApiTransport *transport, CancellationToken calls)
{
    return [transport, calls](std::vector<QueuedLog> entries) -> Task<std::int64_t> {
        const v1::BatchReportClientLogsRequest request = clientLogsBatch(entries);
        const v1::ReportingServiceClient client(*transport);
        const auto response = co_await client.batchReportClientLogs(request, calls);
        co_return response.acked_through_seq();
    };
}

// The outboxes stay in one folder across pairings: entries written for another device would go
// out under this device's token, numbered against the other device's acknowledgements. They are
// discarded when reporting starts for a known device (a file that names no device is this one's).
Task<> claimForDevice(std::vector<std::shared_ptr<LogQueue>> queues, const ScopedAppLogger &logger)
{
    const std::optional<QString> &deviceId = logger.provenance().deviceId();
    // Without a real id there is nothing to compare the outboxes with, so they stay as loaded.
    // Claiming them for the placeholder would treat a paired device's reports as foreign.
    if (!deviceId || deviceId->isEmpty() || *deviceId == kUnpairedDeviceId)
        co_return;
    std::size_t discarded = 0;
    for (const auto &queue : queues) {
        // Caught per queue, so a failed write of one outbox neither keeps the others from being
        // claimed nor makes build() fail.
        try {
            auto claiming = queue->claimFor(*deviceId);
            discarded += co_await std::move(claiming);
        } catch (...) {
            // The queue is already empty in memory; its next write carries that.
            logger.warn(kTag, QStringLiteral("reports of another pairing were not cleared from disk"),
                        describeException(std::current_exception()));
        }
    }
    // Counts only the claims that returned: 3 plays and 2 client logs dropped give 5, and a claim
    // that threw adds nothing.
    if (discarded > 0)
        logger.info(kTag, QStringLiteral("discarded %1 queued reports of another pairing").arg(discarded));
}

} // namespace

// What build() has finished before the object exists, because a constructor cannot await the
// claim. The clock and scheduler must not be null here: the constructor turns them into
// references, so both must outlive the service.
struct ReportingService::Parts {
    std::shared_ptr<LogQueue> plays;
    std::shared_ptr<LogQueue> downloads;
    std::shared_ptr<LogQueue> clientLogs;
    std::shared_ptr<LogUploader> playsUploader;
    std::shared_ptr<LogUploader> downloadsUploader;
    std::shared_ptr<LogUploader> clientLogsUploader;
    std::shared_ptr<QueuedClientLogReporter> clientLogReporter;
    ScopedAppLogger logger;
    const Clock *clock;
    Scheduler *scheduler;
    CancellationToken calls;
};

Task<std::shared_ptr<ReportingService>> ReportingService::build(Options options)
{
    if (!options.transport)
        throw ArgumentError(QStringLiteral("transport"), QStringLiteral("must be given"));
    if (!options.logger)
        throw ArgumentError(QStringLiteral("logger"), QStringLiteral("must be given"));
    const QDir folder(options.folder);
    const ScopedAppLogger logger = *options.logger;
    const Clock *clock = options.clock ? options.clock : &Clock::system();
    Scheduler *scheduler = options.scheduler ? options.scheduler : &Scheduler::system();

    auto plays = LogQueue::create(folder.filePath(kPlaysFile), "plays", std::nullopt, options.writer);
    auto downloads = LogQueue::create(folder.filePath(kDownloadsFile), "downloads", std::nullopt, options.writer);
    // Only client logs get a capacity; plays and downloads are created without one.
    auto clientLogs = LogQueue::create(folder.filePath(kClientLogsFile), "clientLogs", kClientLogCapacity, options.writer);
    plays->load();
    downloads->load();
    clientLogs->load();
    std::vector<std::shared_ptr<LogQueue>> outboxes{plays, downloads, clientLogs};
    // Runs after the loads, so it sees the stored entries, and ends before an uploader exists, so
    // another device's entries cannot be sent meanwhile.
    auto claiming = claimForDevice(std::move(outboxes), logger);
    co_await std::move(claiming);

    CancellationToken calls;
    // Without a consent test the answer is no: client logs are then queued but not uploaded.
    auto allowed = options.clientLogsAllowed ? options.clientLogsAllowed : LogUploader::AllowedTest([] { return false; });
    auto clientLogsUploader = LogUploader::create(clientLogs, sendClientLogs(options.transport, calls),
                                                  std::move(allowed), logger);
    auto reporter = QueuedClientLogReporter::create(clientLogs, clientLogsUploader, logger, options.ownedHost,
                                                    logger.provenance(), *clock);
    auto playsUploader = LogUploader::create(plays, sendPlays(options.transport, calls), &LogUploader::alwaysAllowed,
                                             logger);
    auto downloadsUploader = LogUploader::create(downloads, sendDownloads(options.transport, calls),
                                                 &LogUploader::alwaysAllowed, logger);

    // The constructor is private, so std::make_shared cannot reach it.
    co_return std::shared_ptr<ReportingService>(new ReportingService(Parts{
        std::move(plays), std::move(downloads), std::move(clientLogs), std::move(playsUploader),
        std::move(downloadsUploader), std::move(clientLogsUploader), std::move(reporter), logger, clock, scheduler,
        std::move(calls)}));
}

ReportingService::ReportingService(Parts parts)
    : m_plays(std::move(parts.plays)), m_downloads(std::move(parts.downloads)),
      m_clientLogs(std::move(parts.clientLogs)), m_playsUploader(std::move(parts.playsUploader)),
      m_downloadsUploader(std::move(parts.downloadsUploader)),
      m_clientLogsUploader(std::move(parts.clientLogsUploader)),
      m_clientLogReporter(std::move(parts.clientLogReporter)), m_logger(std::move(parts.logger)),
      m_clock(*parts.clock), m_scheduler(*parts.scheduler), m_calls(std::move(parts.calls))
{
}

// Matters when dispose() never ran: the uploaders are shared and may live on, but their send
// functions hold this token, so their calls are aborted here.
ReportingService::~ReportingService()
{
    m_calls.cancel();
}

void ReportingService::start()
{
    if (m_closed || m_timer.isActive())
        return;
    // The service owns the timer, so a strong pointer in the callback would keep the service alive
    // for good.
    std::weak_ptr<ReportingService> weak = weak_from_this();
    m_timer = m_scheduler.periodic(kFlushInterval, [weak] {
        if (auto self = weak.lock())
            spawn(self->flushAll(), LogUploader::kLogTag);
    });
}

Task<> ReportingService::enqueuePlay(PlayReport report)
{
    if (m_closed)
        co_return;
    auto self = shared_from_this();
    // Awaited before the upload, so a play is stored before it is sent, and a failed write throws
    // to the caller without starting an upload.
    co_await m_plays->append(playPayload(report));
    // Checked again because dispose() may have run during the append. The upload is spawned, so
    // the caller waits for the write but not for the network.
    if (!m_closed)
        spawn(m_playsUploader->tryFlush(), LogUploader::kLogTag);
}

Task<> ReportingService::enqueueDownload(QString trackId, bool downloaded, qint64 bytes)
{
    if (m_closed)
        co_return;
    auto self = shared_from_this();
    // The time is taken here, before the write, so a slow disk or a late upload does not shift it.
    co_await m_downloads->append(downloadPayload(trackId, downloaded, bytes, m_clock.utcNow()));
    if (!m_closed)
        spawn(m_downloadsUploader->tryFlush(), LogUploader::kLogTag);
}

Task<> ReportingService::flushAll()
{
    if (m_closed)
        co_return;
    auto self = shared_from_this();
    co_await m_playsUploader->tryFlush();
    co_await m_downloadsUploader->tryFlush();
    co_await m_clientLogsUploader->tryFlush();
    // A copy: hooks may be added or removed while they run.
    const auto hooks = m_hooks;
    for (const auto &hook : hooks) {
        // dispose() empties m_hooks but not the copy, so without this check the remaining hooks
        // would still run after closing.
        if (m_closed)
            co_return;
        try {
            co_await hook.second();
        } catch (...) {
            // A hook's own failure stays its own; the next hook runs.
        }
    }
}

// The key is only compared by address, never dereferenced. For a key already present the first
// hook stays and the new one is dropped.
void ReportingService::addFlushHook(const void *key, FlushHook hook)
{
    if (m_closed)
        return;
    for (const auto &entry : m_hooks) {
        if (entry.first == key)
            return;
    }
    m_hooks.emplace_back(key, std::move(hook));
}

// A flushAll() already walking its copy can still call the removed hook once, so what the hook
// uses must bear that.
void ReportingService::removeFlushHook(const void *key)
{
    std::erase_if(m_hooks, [key](const auto &entry) { return entry.first == key; });
}

Task<> ReportingService::discardAll()
{
    auto self = shared_from_this();
    co_await m_plays->clear();
    co_await m_downloads->clear();
    co_await m_clientLogReporter->discard();
}

Task<> ReportingService::discardClientLogs()
{
    auto self = shared_from_this();
    co_await m_clientLogReporter->discard();
}

Task<> ReportingService::drainForShutdown()
{
    auto self = shared_from_this();
    // Returns at once on a closed service; the files are still written by the next step.
    co_await flushAll();
    co_await persistRetryIntent();
}

Task<> ReportingService::persistRetryIntent()
{
    auto self = shared_from_this();
    // Stopped first, so no periodic flush starts while the files are being written.
    m_timer.cancel();
    // Started together; each write waits only for earlier writes of its own file.
    auto plays = m_plays->persist();
    auto downloads = m_downloads->persist();
    auto clientLogs = m_clientLogReporter->persistRetryIntent();
    std::exception_ptr failure;
    // Each write is awaited even after one failed, so no outbox is given up for another's error.
    // The first failure in this order is kept: if downloads and client logs both fail, the caller
    // gets the downloads error.
    for (auto *write : {&plays, &downloads, &clientLogs}) {
        try {
            co_await std::move(*write);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

void ReportingService::dispose()
{
    // Set before the cancel, so a coroutine that resumes because of it already finds the service
    // closed. Nothing here sets it back, so a closed service cannot be started again.
    m_closed = true;
    m_timer.cancel();
    m_hooks.clear();
    m_calls.cancel();
}

} // namespace qavi
