#include "features/reporting/data/log_queue.h"

#include "core/storage/atomic_file.h"
#include "core/storage/file_error.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace qavi {

namespace {

// A JSON number's integer part; none for another type or a value beyond 64 bits.
std::optional<std::int64_t> integerPart(const Json &value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double truncated = std::trunc(value.get<double>());
        // 2^63 is the first double beyond int64.
        if (!std::isfinite(truncated) || truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(truncated);
    }
    return std::nullopt;
}

} // namespace

Json QueuedLog::toJson() const
{
    Json object = Json::object();
    object["seq"] = seq;
    object["payload"] = payload;
    return object;
}

std::optional<OutboxContents> parseOutboxFile(QByteArrayView bytes, std::string_view entryKey)
{
    const auto document = parseJson(bytes);
    if (!document || !document->is_object())
        return std::nullopt;
    OutboxContents contents;
    if (const auto last = document->find("lastSeq"); last != document->end() && !last->is_null()) {
        const auto value = integerPart(*last);
        if (!value)
            return std::nullopt;
        contents.lastSeq = *value;
    }
    if (const auto device = document->find("deviceId"); device != document->end() && !device->is_null()) {
        if (!device->is_string())
            return std::nullopt;
        contents.deviceId = device->get<std::string>();
    }
    const auto list = document->find(entryKey);
    if (list == document->end() || list->is_null())
        return contents;
    if (!list->is_array())
        return std::nullopt;
    contents.entries.reserve(list->size());
    for (const Json &element : *list) {
        if (!element.is_object())
            return std::nullopt;
        const auto seq = element.find("seq");
        const auto payload = element.find("payload");
        if (seq == element.end() || payload == element.end() || !payload->is_object())
            return std::nullopt;
        const auto number = integerPart(*seq);
        if (!number)
            return std::nullopt;
        contents.entries.push_back(QueuedLog{*number, *payload});
    }
    return contents;
}

QByteArray encodeOutboxFile(const OutboxContents &contents, std::string_view entryKey)
{
    Json document = Json::object();
    document["lastSeq"] = contents.lastSeq;
    if (contents.deviceId)
        document["deviceId"] = *contents.deviceId;
    Json entries = Json::array();
    for (const auto &entry : contents.entries)
        entries.push_back(entry.toJson());
    document[std::string(entryKey)] = std::move(entries);
    return toCompactJson(document);
}

OutboxFileWriter atomicOutboxFileWriter()
{
    return [](QString path, QByteArray bytes) -> Task<> {
        if (auto error = ensurePrivateDirectory(QFileInfo(path).absolutePath()))
            throw FileErrorException(*error);
        if (auto error = replaceFileAtomically(path, bytes))
            throw FileErrorException(*error);
        co_return;
    };
}

std::shared_ptr<LogQueue> LogQueue::create(QString filePath, std::string entryKey, std::optional<std::size_t> capacity,
                                           OutboxFileWriter writer)
{
    return std::shared_ptr<LogQueue>(
        new LogQueue(std::move(filePath), std::move(entryKey), capacity, std::move(writer)));
}

LogQueue::LogQueue(QString filePath, std::string entryKey, std::optional<std::size_t> capacity, OutboxFileWriter writer)
    : m_filePath(std::move(filePath)), m_entryKey(std::move(entryKey)), m_capacity(capacity), m_writer(std::move(writer))
{
}

void LogQueue::load()
{
    if (m_loaded)
        return;
    // The folder is made here so that a later write finds it (a failure shows at that write).
    (void)ensurePrivateDirectory(QFileInfo(m_filePath).absolutePath());
    m_entries.clear();
    m_loaded = true;
    QFile file(m_filePath);
    if (!file.exists()) {
        m_lastSeq = 0;
        m_needsReseed = true;
        return;
    }
    std::optional<OutboxContents> contents;
    if (file.open(QIODevice::ReadOnly))
        contents = parseOutboxFile(file.readAll(), m_entryKey);
    std::int64_t lastSeq = 0;
    if (contents) {
        // A number already given out is never given again, even if "lastSeq" lags behind an entry.
        lastSeq = contents->lastSeq;
        for (const auto &entry : contents->entries)
            lastSeq = std::max(lastSeq, entry.seq);
    }
    // A file that left no number to give out is as damaged as an unreadable one: only a damaged
    // file (or a service's answer at the very top) gets there, and appending could not go on.
    if (!contents || lastSeq == std::numeric_limits<std::int64_t>::max()) {
        // Half-written or damaged: start empty and renumber against the service; the file stays
        // until the next write replaces it.
        m_lastSeq = 0;
        m_needsReseed = true;
        return;
    }
    m_entries = std::move(contents->entries);
    m_lastSeq = lastSeq;
    if (contents->deviceId)
        m_deviceId = QString::fromStdString(*contents->deviceId);
    m_needsReseed = false;
}

Task<std::size_t> LogQueue::claimFor(QString deviceId)
{
    const bool another = m_deviceId && *m_deviceId != deviceId;
    m_deviceId = std::move(deviceId);
    if (!another)
        co_return std::size_t(0);
    // The other device's numbers are not this device's: start over as after a lost file.
    const std::size_t discarded = m_entries.size();
    m_entries.clear();
    m_lastSeq = 0;
    m_needsReseed = true;
    co_await writeState();
    co_return discarded;
}

Task<QueuedLog> LogQueue::append(Json payload)
{
    if (m_lastSeq == std::numeric_limits<std::int64_t>::max())
        throw OutboxNumberingError();
    ++m_lastSeq;
    QueuedLog entry{m_lastSeq, std::move(payload)};
    m_entries.push_back(entry);
    enforceCapacity();
    co_await writeState();
    co_return entry;
}

void LogQueue::enforceCapacity()
{
    if (!m_capacity || m_entries.size() <= *m_capacity)
        return;
    const auto excess = m_entries.size() - *m_capacity;
    m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(excess));
    m_droppedCount += static_cast<std::int64_t>(excess);
}

Task<> LogQueue::ackThrough(std::int64_t seq)
{
    const auto removed = std::erase_if(m_entries, [seq](const QueuedLog &entry) { return entry.seq <= seq; });
    if (removed == 0)
        co_return;
    co_await writeState();
}

Task<> LogQueue::reseedFrom(std::int64_t acked)
{
    if (!m_needsReseed)
        co_return;
    // The acknowledged number comes from the service: check the room before renumbering.
    std::int64_t last = 0;
    if (__builtin_add_overflow(acked, static_cast<std::int64_t>(m_entries.size()), &last))
        throw OutboxNumberingError();
    std::int64_t next = acked;
    for (auto &entry : m_entries)
        entry.seq = ++next;
    m_lastSeq = last;
    m_needsReseed = false;
    co_await writeState();
}

Task<> LogQueue::remove(std::vector<std::int64_t> seqs)
{
    const std::set<std::int64_t> doomed(seqs.begin(), seqs.end());
    const auto removed = std::erase_if(m_entries, [&doomed](const QueuedLog &entry) { return doomed.contains(entry.seq); });
    if (removed == 0)
        co_return;
    co_await writeState();
}

Task<> LogQueue::clear()
{
    if (m_entries.empty())
        co_return;
    m_entries.clear();
    co_await writeState();
}

Task<> LogQueue::persist()
{
    return writeState();
}

Task<> LogQueue::writeState()
{
    // The bytes are taken now, at the change; the chain keeps the writes in the order of the
    // changes, so the last write to run carries the newest state.
    std::optional<std::string> deviceId;
    if (m_deviceId)
        deviceId = m_deviceId->toStdString();
    QByteArray bytes = encodeOutboxFile(OutboxContents{m_lastSeq, m_entries, std::move(deviceId)}, m_entryKey);
    return m_writes.run([self = shared_from_this(), bytes = std::move(bytes)]() -> Task<> {
        co_await self->m_writer(self->m_filePath, bytes);
    });
}

} // namespace qavi
