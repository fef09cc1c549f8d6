#pragma once

#include "core/async/scheduler.h"
#include "core/async/serial_chain.h"
#include "core/logging/log_record.h"
#include "core/logging/log_sink.h"

#include <QByteArray>
#include <QFile>

#include <memory>
#include <vector>

namespace qavi {

// One stored line of the log files: a compact JSON object with "version", "provenance", "at" and
// "line", in this order.
struct StoredLogRecord {
    LogProvenance provenance;
    UtcTime at;
    QString line;

    static StoredLogRecord fromRecord(const LogRecord &record);
    QByteArray encode() const;
    // None for anything that is not a version-1 record; a bad "at" reads as the epoch.
    static std::optional<StoredLogRecord> tryDecode(QByteArrayView utf8Line);
};

// Keeps log records on disk: "app.log" in its folder, rotated at 1 MiB into "app.1.log" …
// "app.4.log". Records are batched (at most 1 s, or at once for an error or 100 records) and every
// write and rotation runs on one chain. Its failures never reach the code that logs.
class LogFileSink final : public LogSink {
public:
    static constexpr qint64 kSizeLimit = 1048576;
    static constexpr int kRotatedFiles = 4;
    static constexpr int kBatchLimit = 100;
    static constexpr Duration kFlushInterval = std::chrono::seconds(1);

    LogFileSink(QString folder, Scheduler &scheduler);
    ~LogFileSink() override;

    const QString &folder() const { return m_folder; }

    // Creates the folder (mode 0700) and opens "app.log". Throws FileErrorException only when the
    // folder cannot be created; a live file that cannot be opened is retried at every flush.
    void open();

    void add(const LogRecord &record) override;

    // Completes when everything queued so far is written.
    Task<> flush();

    // One device's lines from all files, oldest file first: one chunk of plain log lines per file
    // that has any. Throws ArgumentError("provenance") for a host provenance.
    Task<std::vector<QByteArray>> bundleChunks(LogProvenance provenance, std::optional<OwnedHostBinding> ownedHost);

    QString livePath() const;
    QString rotatedPath(int n) const;

private:
    void writePending();
    void openLive();
    void closeLive();
    void rotate();

    QString m_folder;
    Scheduler &m_scheduler;
    std::vector<LogRecord> m_pending;
    SerialChain m_chain;
    std::unique_ptr<QFile> m_live;
    qint64 m_liveSize = 0;
    Scheduler::Timer m_flushTimer;
};

} // namespace qavi
