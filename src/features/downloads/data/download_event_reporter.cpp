/*
 * Builds reporters that queue each download event in a spawned task, so the caller does not wait
 * for the reporting service. Calling the factory asks the source once and keeps the answer in a
 * shared task, which every event sent through that reporter awaits.
 */
#include "features/downloads/data/download_event_reporter.h"

#include "core/async/shared_task.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"

namespace qavi {

namespace {

// Takes its arguments by value because it goes on after the reporter call has returned. A null
// queue is turned into an exception, so it ends in the same warning as a failed lookup or enqueue.
Task<> reportDownloadEvent(SharedTask<std::shared_ptr<DownloadEventQueue>> service, QString trackId, bool downloaded,
                           qint64 bytes)
{
    std::exception_ptr failure;
    try {
        const std::shared_ptr<DownloadEventQueue> queue = co_await service;
        if (!queue)
            throw std::runtime_error("reporting service is unavailable");
        co_await queue->enqueueDownload(std::move(trackId), downloaded, bytes);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        Log::warn(QStringLiteral("downloads"), QStringLiteral("download event was not reported"),
                  describeException(failure));
}

// Holds its own copy of the source, which keeps the callable alive while its task is awaited.
Task<std::shared_ptr<DownloadEventQueue>> askSource(DownloadEventQueueSource source)
{
    co_return co_await source();
}

} // namespace

DownloadEventReporterFactory makeDownloadEventReporterFactory(DownloadEventQueueSource source)
{
    return [source = std::move(source)]() -> DownloadEventReporter {
        // Read now: a later rebuild of the reporting service does not redirect this reporter.
        const SharedTask<std::shared_ptr<DownloadEventQueue>> service(askSource(source));
        return [service](const QString &trackId, bool downloaded, qint64 bytes) {
            spawn(reportDownloadEvent(service, trackId, downloaded, bytes), QStringLiteral("downloads"));
        };
    };
}

} // namespace qavi
