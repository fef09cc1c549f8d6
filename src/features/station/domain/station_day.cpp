/*
 * Turns a station day into its stored JSON record and back, and answers which block is on air.
 * Writing goes from stationDayToJson through blockToJson and trackToJson; reading goes from
 * decodeStationDay through decodeDay to decodeTrack and decodeBlock, and ends in isConsistent.
 * Decoding is all or nothing: one missing or mistyped member refuses the whole record. Writers and
 * decoders name the members separately, so a renamed member has to change in both.
 */
#include "features/station/domain/station_day.h"

#include "core/json/stored_json.h"
#include "core/time/iso8601.h"

#include <chrono>
#include <limits>

namespace qavi {

namespace {

// Compared for equality on reading, so raising it makes records already stored decode as corrupt;
// nothing here converts an older one.
constexpr std::int64_t kSchemaVersion = 2;

// The two lists run in parallel, so their lengths must agree. For a pool of 3, indexes 0 to 2 pass
// while 3 and -1 fail; a block with both lists empty passes.
bool blockIsConsistent(const StationDayBlock &block, qsizetype poolSize)
{
    if (block.trackIndexes.size() != block.trackSourceChannelIds.size())
        return false;
    for (const int index : block.trackIndexes) {
        if (index < 0 || index >= poolSize)
            return false;
    }
    return true;
}

std::string isoText(UtcTime instant)
{
    return toStdString(formatIsoUtc(instant));
}

Json trackToJson(const StationDayTrack &track)
{
    Json json = Json::object();
    json["id"] = toStdString(track.id);
    json["title"] = toStdString(track.title);
    json["artist"] = toStdString(track.artist);
    json["durationMs"] = std::int64_t(track.durationMs);
    json["artworkUrl"] = toStdString(track.artworkUrl);
    return json;
}

Json blockToJson(const StationDayBlock &block)
{
    Json json = Json::object();
    json["blockId"] = toStdString(block.blockId);
    json["name"] = toStdString(block.name);
    json["startMinute"] = std::int64_t(block.startMinute);
    json["dowMask"] = std::int64_t(block.dowMask);
    json["isShuffle"] = block.isShuffle;
    json["localDate"] = toStdString(block.localDate);
    json["startsAt"] = isoText(block.startsAt);
    json["validUntil"] = isoText(block.validUntil);
    Json indexes = Json::array();
    for (const int index : block.trackIndexes)
        indexes.push_back(std::int64_t(index));
    json["trackIndexes"] = std::move(indexes);
    Json sources = Json::array();
    for (const QString &channelId : block.trackSourceChannelIds)
        sources.push_back(toStdString(channelId));
    json["trackSourceChannelIds"] = std::move(sources);
    return json;
}

// Checks the range before narrowing, so 2147483648 gives none instead of a wrapped negative
// number.
std::optional<int> jsonInt(const Json &object, std::string_view key)
{
    const auto value = jsonInt64(object, key);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(*value);
}

std::optional<UtcTime> jsonInstant(const Json &object, std::string_view key)
{
    const auto text = jsonString(object, key);
    if (!text)
        return std::nullopt;
    return parseIsoInstant(*text);
}

std::optional<StationDayTrack> decodeTrack(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    const auto id = jsonString(json, "id");
    const auto title = jsonString(json, "title");
    const auto artist = jsonString(json, "artist");
    const auto artworkUrl = jsonString(json, "artworkUrl");
    const auto durationMs = jsonInt64(json, "durationMs");
    // Only the id must be non-empty; the other texts may be empty, but their members must exist.
    // Any duration is accepted, zero and negative included.
    if (!id || id->isEmpty() || !title || !artist || !artworkUrl || !durationMs)
        return std::nullopt;
    return StationDayTrack{*id, *title, *artist, *durationMs, *artworkUrl};
}

std::optional<StationDayBlock> decodeBlock(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    StationDayBlock block;
    const auto blockId = jsonString(json, "blockId");
    const auto name = jsonString(json, "name");
    const auto startMinute = jsonInt(json, "startMinute");
    const auto dowMask = jsonInt(json, "dowMask");
    const auto isShuffle = jsonBool(json, "isShuffle");
    const auto localDate = jsonString(json, "localDate");
    const auto startsAt = jsonInstant(json, "startsAt");
    const auto validUntil = jsonInstant(json, "validUntil");
    // The order of startsAt and validUntil is not tested: a block that ends at or before its start
    // decodes, but blockAt cannot match it.
    if (!blockId || blockId->isEmpty() || !name || !startMinute || !dowMask || !isShuffle || !localDate || !startsAt
        || !validUntil)
        return std::nullopt;
    const auto indexes = json.find("trackIndexes");
    const auto sources = json.find("trackSourceChannelIds");
    if (indexes == json.end() || !indexes->is_array() || sources == json.end() || !sources->is_array())
        return std::nullopt;
    for (const Json &index : *indexes) {
        if (!index.is_number_integer())
            return std::nullopt;
        // Values beyond an int become -1, which the consistency check that follows refuses.
        int value = -1;
        // The JSON library keeps parsed non-negative integers as unsigned and negative ones as
        // signed, so each is compared in its own type. 3000000000 takes the first branch and stays
        // -1; -5 takes the second and is kept until the later check refuses it.
        if (index.is_number_unsigned()) {
            const auto unsignedValue = index.get<std::uint64_t>();
            if (unsignedValue <= std::uint64_t(std::numeric_limits<int>::max()))
                value = int(unsignedValue);
        } else {
            const auto signedValue = index.get<std::int64_t>();
            if (signedValue >= std::numeric_limits<int>::min() && signedValue <= std::numeric_limits<int>::max())
                value = int(signedValue);
        }
        block.trackIndexes.push_back(value);
    }
    for (const Json &source : *sources) {
        if (!source.is_string())
            return std::nullopt;
        block.trackSourceChannelIds.push_back(toQString(source.get<std::string>()));
    }
    block.blockId = *blockId;
    block.name = *name;
    block.startMinute = *startMinute;
    block.dowMask = *dowMask;
    block.isShuffle = *isShuffle;
    block.localDate = *localDate;
    block.startsAt = *startsAt;
    block.validUntil = *validUntil;
    return block;
}

std::optional<StationDay> decodeDay(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    const auto schemaVersion = jsonInt64(json, "schemaVersion");
    if (!schemaVersion || *schemaVersion != kSchemaVersion)
        return std::nullopt;
    const auto stationId = jsonString(json, "stationId");
    const auto stationVersion = jsonInt64(json, "stationVersion");
    const auto timezone = jsonString(json, "timezone");
    const auto resolvedAt = jsonInstant(json, "resolvedAt");
    const auto chainLocalDate = jsonString(json, "chainLocalDate");
    const auto offsetMs = jsonInt64(json, "serverClockOffsetMs");
    if (!stationId || stationId->isEmpty() || !stationVersion || !timezone || !resolvedAt || !chainLocalDate
        || !offsetMs)
        return std::nullopt;
    // Offsets beyond what microseconds hold are not offsets of a working clock.
    constexpr std::int64_t kMaxOffsetMs = std::numeric_limits<std::int64_t>::max() / 1000;
    // Tested on the plain number, before it becomes a duration further down: converting to a finer
    // unit multiplies, and a signed overflow there would be undefined. The limit is
    // 9223372036854775 ms either way.
    if (*offsetMs > kMaxOffsetMs || *offsetMs < -kMaxOffsetMs)
        return std::nullopt;
    const auto tracks = json.find("tracks");
    const auto blocks = json.find("blocks");
    if (tracks == json.end() || !tracks->is_array() || blocks == json.end() || !blocks->is_array())
        return std::nullopt;
    StationDay day;
    // One bad track fails the day instead of being skipped: blocks refer to tracks by position, so
    // leaving out track 0 of 3 would shift the others and make index 2 point past the end.
    for (const Json &entry : *tracks) {
        auto track = decodeTrack(entry);
        if (!track)
            return std::nullopt;
        day.tracks.push_back(std::move(*track));
    }
    for (const Json &entry : *blocks) {
        auto block = decodeBlock(entry);
        if (!block)
            return std::nullopt;
        day.blocks.push_back(std::move(*block));
    }
    day.stationId = *stationId;
    day.stationVersion = *stationVersion;
    day.timezone = *timezone;
    day.resolvedAt = *resolvedAt;
    day.serverClockOffset = std::chrono::milliseconds(*offsetMs);
    day.chainLocalDate = *chainLocalDate;
    // Has to wait until both lists are filled, since indexes are measured against the size of the
    // pool.
    if (!day.isConsistent())
        return std::nullopt;
    return day;
}

} // namespace

bool StationDay::isConsistent() const
{
    for (const StationDayBlock &block : blocks) {
        if (!blockIsConsistent(block, tracks.size()))
            return false;
    }
    return true;
}

// Where one block ends at the instant the next starts, the next is returned; in a gap there is
// none. The instant is on the station clock, so a device time goes through stationClockAt first.
std::optional<StationDayBlock> StationDay::blockAt(UtcTime instant) const
{
    for (const StationDayBlock &block : blocks) {
        if (block.startsAt <= instant && instant < block.validUntil)
            return block;
    }
    return std::nullopt;
}

// Compares id and start together, so entries with the same id but different starts are told apart.
// The successor is simply the next list entry, whatever its times. The loop stops short of the
// last entry and does not run for an empty chain.
std::optional<StationDayBlock> StationDay::blockAfter(const StationDayBlock &block) const
{
    for (qsizetype i = 0; i + 1 < blocks.size(); ++i) {
        const StationDayBlock &candidate = blocks[i];
        if (candidate.blockId == block.blockId && candidate.startsAt == block.startsAt)
            return blocks[i + 1];
    }
    return std::nullopt;
}

// Adds up the UTF-16 units modulo 6, the number of entries in kOrder, so the two must change
// together. For "ab", 97 % 6 is 1 and (1 + 98) % 6 is 3, which picks dine; an empty id picks cafe.
// Reordering the entries would give stations other covers.
CoverGradient coverForStation(const QString &stationId)
{
    static constexpr CoverGradient kOrder[] = {CoverGradient::cafe, CoverGradient::night, CoverGradient::spa,
                                                CoverGradient::dine, CoverGradient::pool,  CoverGradient::gym};
    unsigned sum = 0;
    for (const QChar unit : stationId)
        sum = (sum + unit.unicode()) % 6;
    return kOrder[sum];
}

QString inconsistentStationDayMessage(const QString &stationId, qsizetype poolSize)
{
    return u"station playback for " + stationId + u" has block track indexes inconsistent with its "
           + QString::number(poolSize) + u"-track pool";
}

// Does not test the day: one that fails isConsistent is written as it is and comes back as
// corrupt. Fractions of a millisecond in the offset are lost, so -1.5 ms is read back as -1 ms.
QByteArray stationDayToJson(const StationDay &day)
{
    Json json = Json::object();
    json["schemaVersion"] = kSchemaVersion;
    json["stationId"] = toStdString(day.stationId);
    json["stationVersion"] = std::int64_t(day.stationVersion);
    json["timezone"] = toStdString(day.timezone);
    json["resolvedAt"] = isoText(day.resolvedAt);
    // duration_cast truncates toward zero, as the record wants.
    json["serverClockOffsetMs"] =
        std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(day.serverClockOffset).count());
    json["chainLocalDate"] = toStdString(day.chainLocalDate);
    Json tracks = Json::array();
    for (const StationDayTrack &track : day.tracks)
        tracks.push_back(trackToJson(track));
    json["tracks"] = std::move(tracks);
    Json blocks = Json::array();
    for (const StationDayBlock &block : day.blocks)
        blocks.push_back(blockToJson(block));
    json["blocks"] = std::move(blocks);
    return toCompactJson(json);
}

StationDayDecoded decodeStationDay(QByteArrayView utf8)
{
    if (utf8.isEmpty())
        return std::monostate{};
    const auto json = parseJson(utf8);
    if (!json)
        return StationDayUndecodable::notJson;
    auto day = decodeDay(*json);
    if (!day)
        return StationDayUndecodable::corrupt;
    return std::move(*day);
}

} // namespace qavi
