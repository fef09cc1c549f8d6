#pragma once

#include "core/async/task.h"

#include <QString>

#include <functional>
#include <memory>

namespace qavi {

// Fire and forget: queues one download event (downloaded or deleted, with its bytes) for the
// service. Never fails its caller.
using DownloadEventReporter = std::function<void(const QString &trackId, bool downloaded, qint64 bytes)>;
// Hands out the reporter of the moment; each download and delete takes one when it starts.
using DownloadEventReporterFactory = std::function<DownloadEventReporter()>;

// Where download events go: the reporting service's outbox of download reports.
class DownloadEventQueue {
public:
    virtual ~DownloadEventQueue() = default;
    virtual Task<> enqueueDownload(QString trackId, bool downloaded, qint64 bytes) = 0;
};

// The reporting service as it becomes available (it may still be loading, or fail to). Shared
// with the device scope that owns it.
using DownloadEventQueueSource = std::function<Task<std::shared_ptr<DownloadEventQueue>>()>;

// A factory whose every call asks `source` for the reporting service at that moment; its reporter
// waits for the service, queues the event and logs a failure as a warning ("downloads",
// "download event was not reported").
DownloadEventReporterFactory makeDownloadEventReporterFactory(DownloadEventQueueSource source);

} // namespace qavi
