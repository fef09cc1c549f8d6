/*
 * Keeps the download records in memory and mirrors them in one JSON file. Loading, changes and
 * snapshots go through m_chain, while all() and get() read the memory directly. Each change
 * updates the memory first and then rewrites the whole file through persist(). Reading is all or
 * nothing: one malformed record makes the document unreadable, and the registry then starts empty.
 */
#include "features/downloads/data/download_registry.h"

#include "core/json/stored_json.h"
#include "core/storage/atomic_file.h"
#include "core/storage/file_error.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <unistd.h>

namespace qavi {

namespace {

// A downloads file that cannot be taken as a whole.
class UnreadableDownloads : public std::runtime_error {
public:
    UnreadableDownloads() : std::runtime_error("unreadable downloads file") {}
};

// Absent and null both count as no value, but a wrong type rejects the whole document: "title": 5
// makes the file unreadable rather than leaving the title empty.
std::optional<QString> optionalString(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw UnreadableDownloads();
    return toQString(it->get<std::string>());
}

QString stringOrEmpty(const Json &object, const char *key)
{
    return optionalString(object, key).value_or(QString());
}

// A number truncated towards zero; none when absent or outside [0, 2^53]. Every stored number is a
// length or a duration: a negative or vast one is damage, and bounding it here keeps every later
// conversion (milliseconds to microseconds, sums of bytes) inside 64 bits.
std::optional<qint64> truncatedNumber(const Json &object, const char *key)
{
    // 2^53 is 9,007,199,254,740,992; times 1000 that is about 9.007e18, still below the 64-bit
    // limit of about 9.223e18. Up to this bound a double also holds every whole number exactly.
    constexpr qint64 largest = qint64(1) << 53;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    // Tested first because is_number_integer() is true for unsigned values too. Comparing as
    // unsigned avoids turning a value above the signed range into a negative one.
    if (it->is_number_unsigned()) {
        const std::uint64_t value = it->get<std::uint64_t>();
        return value <= std::uint64_t(largest) ? std::optional<qint64>(qint64(value)) : std::nullopt;
    }
    if (it->is_number_integer()) {
        const std::int64_t value = it->get<std::int64_t>();
        return value >= 0 && value <= largest ? std::optional<qint64>(value) : std::nullopt;
    }
    if (it->is_number_float()) {
        // Truncation comes before the range check, so 1.9 gives 1 and -0.5 gives 0, while -1.5
        // becomes -1 and yields none.
        const double value = std::trunc(it->get<double>());
        if (!std::isfinite(value))
            throw UnreadableDownloads();
        return value >= 0 && value <= double(largest) ? std::optional<qint64>(qint64(value)) : std::nullopt;
    }
    throw UnreadableDownloads();
}

// Only the id is required. Other absent fields get defaults, and an unknown cover or status name
// falls back to night or done instead of rejecting the file.
DownloadedTrack recordFromJson(const Json &object)
{
    if (!object.is_object())
        throw UnreadableDownloads();
    DownloadedTrack record;
    const auto id = optionalString(object, "id");
    if (!id)
        throw UnreadableDownloads();
    record.id = *id;
    record.title = stringOrEmpty(object, "title");
    record.artist = stringOrEmpty(object, "artist");
    record.playlistName = stringOrEmpty(object, "playlistName");
    record.cover = coverGradientFromName(stringOrEmpty(object, "cover")).value_or(CoverGradient::night);
    record.status = downloadStatusFromName(stringOrEmpty(object, "status")).value_or(DownloadStatus::done);
    record.bytes = truncatedNumber(object, "bytes").value_or(0);
    record.artworkUrl = optionalString(object, "artworkUrl");
    record.channelId = stringOrEmpty(object, "channelId");
    record.duration = std::chrono::milliseconds(truncatedNumber(object, "durationMs").value_or(0));
    // Not stored in the file but derived: a done record of 5000 bytes gets 5000 received, any
    // other status starts again at 0.
    record.receivedBytes = record.status == DownloadStatus::done ? record.bytes : 0;
    return record;
}

bool isWebAddress(const std::optional<QString> &url)
{
    return url && (url->startsWith(u"http://") || url->startsWith(u"https://"));
}

// Leaves out an artwork address that is not kept, an empty channel and a zero duration;
// recordFromJson() restores them as none, empty and zero.
Json recordToJson(const DownloadedTrack &record)
{
    Json object = Json::object();
    object["id"] = toStdString(record.id);
    object["title"] = toStdString(record.title);
    object["artist"] = toStdString(record.artist);
    object["playlistName"] = toStdString(record.playlistName);
    object["cover"] = toStdString(coverGradientName(record.cover));
    object["status"] = toStdString(downloadStatusName(record.status));
    object["bytes"] = static_cast<std::int64_t>(record.bytes);
    // A relative address means nothing on another start; only web addresses are kept.
    if (isWebAddress(record.artworkUrl))
        object["artworkUrl"] = toStdString(*record.artworkUrl);
    if (!record.channelId.isEmpty())
        object["channelId"] = toStdString(record.channelId);
    // The cast truncates to whole milliseconds, so 1.5 ms is stored as 1.
    if (record.duration > Duration::zero())
        object["durationMs"] =
            static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(record.duration).count());
    return object;
}

// Turns an error returned as a value into an exception, which then fails the task of the calling
// step.
void throwIf(const std::optional<FileError> &error)
{
    if (error)
        throw FileErrorException(*error);
}

// Deletes a file when it is there; the failure, if any.
std::optional<FileError> deleteIfPresent(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // A file that is already gone counts as deleted, so clearing twice succeeds.
    if (::unlink(native.constData()) == 0 || errno == ENOENT)
        return std::nullopt;
    // Braced initialisers are evaluated left to right, so errno is read before building the other
    // members could change it.
    return FileError{errno, QStringLiteral("unlink"), path};
}

} // namespace

// An empty list and no value mean different things: {} or a null "downloads" gives an empty list,
// while broken JSON, a top-level array or one bad record gives none.
std::optional<QList<DownloadedTrack>> decodeDownloadsDocument(QByteArrayView text)
{
    try {
        const auto document = parseJson(text);
        if (!document || !document->is_object())
            return std::nullopt;
        QList<DownloadedTrack> records;
        const auto list = document->find("downloads");
        if (list != document->end() && !list->is_null()) {
            if (!list->is_array())
                return std::nullopt;
            for (const Json &element : *list)
                records << recordFromJson(element);
        }
        return records;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Keeps the order of the records, which matters because loading inserts them in file order and
// all() derives its order from that.
QByteArray encodeDownloadsDocument(const QList<DownloadedTrack> &records)
{
    Json list = Json::array();
    for (const DownloadedTrack &record : records)
        list.push_back(recordToJson(record));
    Json document = Json::object();
    document["downloads"] = std::move(list);
    return toCompactJson(document);
}

// Shared ownership is required: the queued steps call shared_from_this() to keep the registry
// alive until they have run.
std::shared_ptr<DownloadRegistry> DownloadRegistry::create(QString directory)
{
    return std::shared_ptr<DownloadRegistry>(new DownloadRegistry(std::move(directory)));
}

DownloadRegistry::DownloadRegistry(QString directory) : m_directory(std::move(directory)) {}

QString DownloadRegistry::filePath() const
{
    return m_directory + u'/' + kFileName;
}

QString DownloadRegistry::tmpFilePath() const
{
    return filePath() + u".tmp";
}

Task<> DownloadRegistry::load()
{
    return m_chain.run([this, self = shared_from_this()]() -> Task<> {
        loadUnlocked();
        co_return;
    });
}

void DownloadRegistry::loadUnlocked()
{
    // A second load must not replace newer records in memory with what the file holds.
    if (m_loaded)
        return;
    // A failure here throws before m_loaded is set, so a later load() tries again.
    throwIf(ensurePrivateDirectory(m_directory));
    m_records.clear();
    QFile file(filePath());
    if (file.exists()) {
        std::optional<QList<DownloadedTrack>> records;
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray text = file.readAll();
            // A read that broke off midway is treated as unreadable, not decoded as far as it got.
            if (file.error() == QFileDevice::NoError)
                records = decodeDownloadsDocument(text);
        }
        // Unreadable: starts empty; the next change replaces the file.
        for (DownloadedTrack &record : records.value_or(QList<DownloadedTrack>())) {
            // Copied first because the record is moved in the same call. If the file repeats an
            // id, the last record wins.
            const QString id = record.id;
            m_records.insertOrAssign(id, std::move(record));
        }
    }
    // Set for a missing or unreadable file as well, so the file is not read again over later
    // changes.
    m_loaded = true;
}

// Runs after the memory has changed, so if it throws, the change stays in memory and is written
// with the next successful persist().
void DownloadRegistry::persist() const
{
    QList<DownloadedTrack> records;
    records.reserve(m_records.size());
    for (const auto &[id, record] : m_records)
        records << record;
    // Ensured again because records can be written without a completed load(), for instance after
    // clear(), which sets m_loaded without creating the directory.
    throwIf(ensurePrivateDirectory(m_directory));
    throwIf(replaceFileAtomically(filePath(), encodeDownloadsDocument(records), Durability::Flushed));
}

// Reverses the stored order by prepending: a, b, c comes out as c, b, a.
QList<DownloadedTrack> DownloadRegistry::all() const
{
    QList<DownloadedTrack> newestFirst;
    newestFirst.reserve(m_records.size());
    for (const auto &[id, record] : m_records)
        newestFirst.prepend(record);
    return newestFirst;
}

std::optional<DownloadedTrack> DownloadRegistry::get(const QString &trackId) const
{
    if (const DownloadedTrack *record = m_records.find(trackId))
        return *record;
    return std::nullopt;
}

Task<> DownloadRegistry::upsert(DownloadedTrack record)
{
    return m_chain.run([this, self = shared_from_this(), record = std::move(record)]() -> Task<> {
        const QString id = record.id;
        m_records.insertOrAssign(id, record);
        persist();
        co_return;
    });
}

Task<> DownloadRegistry::remove(QString trackId)
{
    return m_chain.run([this, self = shared_from_this(), trackId]() -> Task<> {
        // An unknown id changes nothing, so the file is not rewritten.
        if (m_records.erase(trackId))
            persist();
        co_return;
    });
}

Task<> DownloadRegistry::clear()
{
    return m_chain.run([this, self = shared_from_this()]() -> Task<> {
        m_records.clear();
        // Counts as loaded even if a deletion below fails, so a later load() cannot bring the
        // cleared records back from a file left behind.
        m_loaded = true;
        const auto fileFailure = deleteIfPresent(filePath());
        const auto tmpFailure = deleteIfPresent(tmpFilePath());
        // Thrown only after both deletions were tried, so a stuck main file does not keep the
        // temporary one. If both fail, the error of the main file is reported.
        throwIf(fileFailure ? fileFailure : tmpFailure);
        co_return;
    });
}

// Taken as a step of the chain, so that the records and the two file checks are not read in the
// middle of a queued change.
Task<DownloadRegistrySnapshot> DownloadRegistry::snapshot()
{
    return m_chain.run([this, self = shared_from_this()]() -> Task<DownloadRegistrySnapshot> {
        DownloadRegistrySnapshot snapshot;
        snapshot.records = all();
        snapshot.fileExists = QFileInfo::exists(filePath());
        snapshot.tmpFileExists = QFileInfo::exists(tmpFilePath());
        co_return snapshot;
    });
}

// Fills in a duration only for a finished download that has none, and only with a positive value.
// It never overwrites a known duration, and an empty result means that nothing was changed or
// written.
Task<std::optional<DownloadedTrack>> DownloadRegistry::fillMissingDuration(QString trackId, Duration duration)
{
    return m_chain.run(
        [this, self = shared_from_this(), trackId, duration]() -> Task<std::optional<DownloadedTrack>> {
            const DownloadedTrack *record = m_records.find(trackId);
            if (!record || record->status != DownloadStatus::done || record->duration != Duration::zero()
                || duration <= Duration::zero())
                co_return std::nullopt;
            DownloadedTrack::Changes changes;
            changes.duration = duration;
            // Works on a copy, since `record` points into the map that the next line changes.
            DownloadedTrack updated = record->copyWith(changes);
            m_records.insertOrAssign(trackId, updated);
            persist();
            co_return updated;
        });
}

} // namespace qavi
