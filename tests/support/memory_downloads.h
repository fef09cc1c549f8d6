#pragma once

// The device's downloads list over records held in memory, for screens and ports that show or
// feed it: a download is recorded and stays downloading; a decoded length fills a done record
// that has none.

#include "features/downloads/data/download_repository.h"
#include "features/downloads/data/downloads_controller.h"
#include "support/test_helpers.h"

#include <QList>
#include <QStringList>

#include <memory>

namespace qavi::test {

class MemoryDownloadRepository final : public DownloadRepository {
public:
    QList<DownloadedTrack> listed;
    QStringList downloads;
    QStringList durationsAsked;

    Task<QList<DownloadedTrack>> list() override { co_return listed; }
    Task<> reconcile() override { co_return; }
    Task<> download(PlayerTrack track, DownloadUpdate onUpdate) override
    {
        downloads << track.id;
        onUpdate(DownloadedTrack::downloadingFrom(track));
        co_return;
    }
    Task<> deleteDownload(QString) override { co_return; }
    Task<std::optional<DownloadedTrack>> recordDecodedDuration(QString trackId, Duration duration) override
    {
        durationsAsked << trackId;
        for (DownloadedTrack &record : listed) {
            if (record.id == trackId && record.status == DownloadStatus::done && record.duration == Duration(0)) {
                record.duration = duration;
                co_return record;
            }
        }
        co_return std::nullopt;
    }
};

// A downloads controller over a memory repository, loaded with `records` (newest first).
struct MemoryDownloads {
    explicit MemoryDownloads(QList<DownloadedTrack> records = {})
        : repository(std::make_shared<MemoryDownloadRepository>()),
          controller([this]() -> Task<std::shared_ptr<DownloadRepository>> {
              // A copy: GCC 12 moves from a named member in a co_return.
              std::shared_ptr<DownloadRepository> copy = repository;
              co_return copy;
          })
    {
        repository->listed = std::move(records);
        await(controller.reload());
    }

    std::shared_ptr<MemoryDownloadRepository> repository;
    DownloadsController controller;
};

// A record of track `id` in `status`; a downloading one has received `received` of `bytes`.
inline DownloadedTrack downloadRecord(const QString &id, DownloadStatus status, qint64 bytes = 4'000'000,
                                      qint64 received = 0,
                                      std::optional<DownloadFailureReason> failure = std::nullopt)
{
    DownloadedTrack record;
    record.id = id;
    record.title = id;
    record.status = status;
    record.bytes = bytes;
    record.receivedBytes = status == DownloadStatus::done ? bytes : received;
    if (status == DownloadStatus::failed)
        record.failureReason = failure.value_or(DownloadFailureReason::other);
    return record;
}

} // namespace qavi::test
