/*
 * Collects log records in memory and appends them in batches to a live file, one JSON object per
 * line, shifting full files to higher numbers. Both a timer and urgent records lead to flush(),
 * which queues the write on the serial chain. Reading back for one device first waits for such a
 * flush, then decodes the files line by line and filters by owner. The live handle may be missing
 * after a failure, and the next write then tries to open it again.
 */
#include "core/logging/log_file_sink.h"

#include "core/json/stored_json.h"
#include "core/storage/atomic_file.h"
#include "core/time/iso8601.h"
#include "core/utils/argument_error.h"

#include <QDir>

namespace qavi {

StoredLogRecord StoredLogRecord::fromRecord(const LogRecord &record)
{
    return {record.provenance, record.time, record.toLine()};
}

// JSON escapes line breaks inside strings, so a record with a stack trace still takes one physical
// line; bundleChunks() relies on this when it splits at '\n'.
QByteArray StoredLogRecord::encode() const
{
    Json provenanceJson = Json::object();
    provenanceJson["kind"] = provenance.isHost() ? "host" : "device";
    provenanceJson["hostId"] = toStdString(provenance.hostId());
    if (provenance.deviceId())
        provenanceJson["deviceId"] = toStdString(*provenance.deviceId());
    Json object = Json::object();
    object["version"] = 1;
    object["provenance"] = std::move(provenanceJson);
    object["at"] = toStdString(formatIsoUtc(at));
    object["line"] = toStdString(line);
    return toCompactJson(object);
}

std::optional<StoredLogRecord> StoredLogRecord::tryDecode(QByteArrayView utf8Line)
{
    const auto parsed = parseJson(utf8Line);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json &object = *parsed;
    const auto version = object.find("version");
    if (version == object.end() || !version->is_number() || *version != 1)
        return std::nullopt;
    const auto provenanceIt = object.find("provenance");
    if (provenanceIt == object.end() || !provenanceIt->is_object())
        return std::nullopt;

    // A record without a readable time keeps the epoch. It still matches its own provenance, but a
    // binding that starts later than the epoch will not claim it.
    UtcTime at{};
    if (const auto atText = jsonString(object, "at")) {
        if (const auto parsedAt = parseIsoInstant(*atText))
            at = *parsedAt;
    }

    const auto kind = jsonString(*provenanceIt, "kind");
    const auto hostId = jsonString(*provenanceIt, "hostId");
    const auto line = jsonString(object, "line");
    if (!kind || !hostId || !line)
        return std::nullopt;
    // The key's presence is tested apart from its value, so a host record is refused even if its
    // "deviceId" is not a string.
    const bool hasDeviceKey = provenanceIt->contains("deviceId");
    const auto deviceId = jsonString(*provenanceIt, "deviceId");

    if (*kind == u"host" && !hasDeviceKey)
        return StoredLogRecord{LogProvenance::host(*hostId), at, *line};
    if (*kind == u"device" && deviceId)
        return StoredLogRecord{LogProvenance::device(*hostId, *deviceId), at, *line};
    return std::nullopt;
}

LogFileSink::LogFileSink(QString folder, Scheduler &scheduler) : m_folder(std::move(folder)), m_scheduler(scheduler)
{
}

LogFileSink::~LogFileSink()
{
    // Every chain step is synchronous, so nothing is in flight: write what is still queued.
    writePending();
    closeLive();
}

QString LogFileSink::livePath() const
{
    return m_folder + u"/app.log";
}

QString LogFileSink::rotatedPath(int n) const
{
    return m_folder % u"/app." % QString::number(n) % u".log";
}

void LogFileSink::open()
{
    if (auto error = ensurePrivateDirectory(m_folder))
        throw FileErrorException(*error);
    openLive();
}

void LogFileSink::add(const LogRecord &record)
{
    m_pending.push_back(record);
    if (record.level == LogLevel::error || m_pending.size() >= std::size_t(kBatchLimit)) {
        flush();
        return;
    }
    // Only the first record of a batch starts the timer; later ones do not extend it. Records
    // added at 0 s and 0.9 s are both due at 1 s.
    if (!m_flushTimer.isActive())
        m_flushTimer = m_scheduler.singleShot(kFlushInterval, [this] { flush(); });
}

Task<> LogFileSink::flush()
{
    return m_chain.run([this]() -> Task<> {
        writePending();
        co_return;
    });
}

void LogFileSink::writePending()
{
    m_flushTimer.cancel();
    if (m_pending.empty())
        return;
    QByteArray batch;
    for (const auto &record : m_pending) {
        batch += StoredLogRecord::fromRecord(record).encode();
        batch += '\n';
    }
    // Cleared before the file is touched, so batches do not pile up in memory while the disk keeps
    // failing.
    m_pending.clear();

    // From here on a failure drops this batch silently: logging it would feed this sink.
    if (!m_live)
        openLive();
    // With 1048000 bytes in the file, a batch of 500 still fits but one of 600 gives 1048600 and
    // rotates first. An empty file is never rotated, so a batch above the limit is written whole.
    if (m_liveSize > 0 && m_liveSize + batch.size() > kSizeLimit)
        rotate();
    // Opening or rotating may have left no live file.
    if (!m_live)
        return;
    if (m_live->write(batch) != batch.size() || !m_live->flush()) {
        // A handle that failed is reopened at the next flush.
        closeLive();
        return;
    }
    m_liveSize += batch.size();
}

void LogFileSink::openLive()
{
    auto file = std::make_unique<QFile>(livePath());
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        m_live.reset();
        m_liveSize = 0;
        return;
    }
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Appending continues an existing file, so the count starts from its present size, not from
    // zero.
    m_liveSize = file->size();
    m_live = std::move(file);
}

void LogFileSink::closeLive()
{
    auto old = std::move(m_live);
    if (old) {
        old->flush();
        old->close();
    }
}

void LogFileSink::rotate()
{
    closeLive();
    // The highest number goes first, because QFile::rename does not overwrite. The rest then move
    // from the top down: 3 to 4, 2 to 3, 1 to 2, and finally the live file to 1.
    QFile::remove(rotatedPath(kRotatedFiles));
    for (int n = kRotatedFiles - 1; n >= 1; --n) {
        // Gaps in the numbering are skipped. A failed rename leaves the live file closed, so
        // writePending() drops its batch and the next one reopens the file.
        if (QFile::exists(rotatedPath(n)) && !QFile::rename(rotatedPath(n), rotatedPath(n + 1)))
            return;
    }
    if (QFile::exists(livePath()) && !QFile::rename(livePath(), rotatedPath(1)))
        return;
    openLive();
}

Task<std::vector<QByteArray>> LogFileSink::bundleChunks(LogProvenance provenance,
                                                        std::optional<OwnedHostBinding> ownedHost)
{
    if (provenance.isHost())
        throw ArgumentError(QStringLiteral("provenance"), QStringLiteral("Diagnostic bundles require Device provenance"));
    co_await flush();

    std::vector<QByteArray> chunks;
    QStringList files;
    // Higher numbers are older, so counting down and adding the live file last keeps the chunks in
    // time order.
    for (int n = kRotatedFiles; n >= 1; --n)
        files.append(rotatedPath(n));
    files.append(livePath());
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.readAll();
        QByteArray chunk;
        for (const QByteArray &line : content.split('\n')) {
            if (line.isEmpty())
                continue;
            // A line that does not decode (torn write, bad bytes) is skipped, not the whole file.
            const auto stored = StoredLogRecord::tryDecode(line);
            if (!stored)
                continue;
            if (stored->provenance == provenance
                || (ownedHost && ownedHost->ownsHostRecord(stored->provenance, stored->at))) {
                chunk += stored->line.toUtf8();
                chunk += '\n';
            }
        }
        // Files without a matching line add no chunk, so a chunk's index does not tell which file
        // it came from.
        if (!chunk.isEmpty())
            chunks.push_back(std::move(chunk));
    }
    co_return chunks;
}

} // namespace qavi
