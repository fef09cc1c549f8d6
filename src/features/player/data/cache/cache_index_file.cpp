/*
 * Turns the cache's entries and retention owners into one compact JSON document and back again.
 * Encoding writes all four fields of an entry, while decoding lets two of them be absent. Decoding
 * narrows from the text to the document, then to the single entry, and gives up at the first wrong
 * shape it reads there. The retention part is more lenient and is restored before the entries, so
 * a false result can leave both outputs changed.
 */
#include "features/player/data/cache/cache_index_file.h"

#include "core/json/stored_json.h"
#include "features/player/data/cache/cache_retention_table.h"

#include <cmath>
#include <limits>
#include <optional>

namespace qavi {

namespace {

const QString kDefaultContentType = QStringLiteral("audio/mpeg");

// A JSON number truncated towards zero; none for anything else or out of range.
std::optional<qint64> truncatedNumber(const Json &value)
{
    if (value.is_number_integer()) {
        // The unsigned case is compared before the signed read below, because a value above 2^63 -
        // 1 would otherwise wrap to a negative number.
        const auto largest = std::uint64_t(std::numeric_limits<qint64>::max());
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > largest)
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // Truncation comes before the range checks, so 12.9 counts as 12, and -0.5 becomes 0 and
        // passes the caller's test for negative numbers.
        const double number = std::trunc(value.get<double>());
        // The bound lies just under 2^63 (about 9.22e18), which keeps the cast below defined; NaN
        // and infinity are refused first.
        if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18)
            return std::nullopt;
        return qint64(number);
    }
    return std::nullopt;
}

} // namespace

QByteArray encodeCacheIndex(const OrderedMap<CacheEntry> &entries, const CacheRetentionTable &retention)
{
    Json entriesJson = Json::object();
    for (const auto &[trackId, entry] : entries) {
        Json item = Json::object();
        item["bytes"] = entry.bytes;
        item["seq"] = entry.seq;
        item["contentType"] = toStdString(entry.contentType);
        item["pinned"] = entry.pinned;
        entriesJson[toStdString(trackId)] = std::move(item);
    }
    Json document = Json::object();
    document["entries"] = std::move(entriesJson);
    if (!retention.isEmpty())
        document["retention"] = retention.toJson();
    return toCompactJson(document);
}

bool decodeCacheIndex(QByteArrayView text, const std::function<bool(const QString &trackId)> &containerExists,
                      OrderedMap<CacheEntry> &entries, CacheRetentionTable &retention)
{
    const auto document = parseJson(text);
    if (!document || !document->is_object())
        return false;
    const auto entriesIt = document->find("entries");
    const bool hasEntries = entriesIt != document->end() && !entriesIt->is_null();
    if (hasEntries && !entriesIt->is_object())
        return false;

    const auto retentionIt = document->find("retention");
    // A missing member is passed on as a null value, which empties the table instead of keeping
    // its previous owners.
    retention.restore(retentionIt != document->end() ? *retentionIt : Json());

    entries.clear();
    if (!hasEntries)
        return true;
    for (const auto &[key, value] : entriesIt->items()) {
        if (!value.is_object())
            return false;
        const QString trackId = toQString(key);
        // Comes before the field checks, so bad fields of a track without a container do not fail
        // the whole document.
        if (!containerExists(trackId))
            continue;
        const auto bytes = value.find("bytes");
        const auto seq = value.find("seq");
        if (bytes == value.end() || seq == value.end())
            return false;
        const auto bytesValue = truncatedNumber(*bytes);
        const auto seqValue = truncatedNumber(*seq);
        // Both ends are allowed: 0 and 2^53 pass, -1 and 2^53 + 1 reject the index.
        if (!bytesValue || !seqValue || *bytesValue < 0 || *bytesValue > kMaxCacheIndexNumber || *seqValue < 0 ||
            *seqValue > kMaxCacheIndexNumber)
            return false;
        CacheEntry entry{*bytesValue, *seqValue, kDefaultContentType, false};
        if (const auto type = value.find("contentType"); type != value.end() && !type->is_null()) {
            if (!type->is_string())
                return false;
            entry.contentType = toQString(type->get<std::string>());
        }
        if (const auto pinned = value.find("pinned"); pinned != value.end() && !pinned->is_null()) {
            if (!pinned->is_boolean())
                return false;
            entry.pinned = pinned->get<bool>();
        }
        entries.insertOrAssign(trackId, std::move(entry));
    }
    return true;
}

} // namespace qavi
