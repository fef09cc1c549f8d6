/*
 * Stores a map from channel id to playback context as one JSON text in the preferences and reads
 * it back. Reading treats damage in three grades: unparsable text or a non-text optional member
 * makes the whole record corrupt, a wrong schema version or outer shape reads as empty, and a
 * context lacking a required part loses only its own channel. readAll logs corruption and goes on
 * with an empty map, so the cache can be rebuilt by the next write.
 */
#include "features/schedule/data/scheduled_channels_record.h"

#include "core/json/stored_json.h"
#include "features/player/domain/player_track_json.h"
#include "core/logging/app_logger.h"
#include "core/storage/preferences_store.h"

#include <algorithm>
#include <chrono>

namespace qavi::ScheduledChannelsRecord {

namespace {

// Durations beyond this many milliseconds cannot be real and would overflow microseconds.
constexpr std::int64_t kMaxDurationMs = std::int64_t(1) << 52;

// Thrown by optionalText and caught in decode, which lets it pass straight through the track and
// context decoders. It holds a bare pointer, so the key must outlive the throw; the callers here
// pass string literals.
struct CorruptMember {
    const char *member;
};

// Absent and null read as none; any other non-text is corruption, not a mismatch.
std::optional<QString> optionalText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw CorruptMember{key};
    return toQString(it->get<std::string>());
}

Json encodeContext(const PlaybackContext &context)
{
    Json object = Json::object();
    object["channelId"] = toStdString(context.channelId);
    object["channelName"] = toStdString(context.channelName);
    object["description"] = toStdString(context.description);
    // Missing artwork is written as an explicit null, which optionalText reads the same way as an
    // absent member.
    object["artworkUrl"] = context.artworkUrl ? Json(toStdString(*context.artworkUrl)) : Json(nullptr);
    Json tracks = Json::array();
    for (const auto &track : context.tracks)
        tracks.push_back(encodeStoredPlayerTrack(track));
    object["tracks"] = std::move(tracks);
    return object;
}

std::optional<PlayerTrack> decodeTrack(const Json &element)
{
    if (!element.is_object())
        return std::nullopt;
    const auto id = jsonString(element, "id");
    const auto title = jsonString(element, "title");
    const auto artist = jsonString(element, "artist");
    const auto playlistName = jsonString(element, "playlistName");
    const auto channelId = jsonString(element, "channelId");
    const auto coverName = jsonString(element, "cover");
    const auto durationMs = jsonInt64(element, "durationMs");
    // These test presence, not value, so a duration of 0 is accepted.
    if (!id || !title || !artist || !playlistName || !channelId || !coverName || !durationMs)
        return std::nullopt;
    // An unknown cover name rejects the track, and through decodeContext the whole channel.
    const auto cover = coverGradientFromName(*coverName);
    if (!cover)
        return std::nullopt;
    PlayerTrack track;
    track.id = *id;
    track.title = *title;
    track.artist = *artist;
    track.playlistName = *playlistName;
    track.channelId = *channelId;
    track.cover = *cover;
    // The upper bound keeps a later conversion to microseconds in range: 2^52 ms times 1000 is
    // about 4.5e18, below the 64-bit limit of about 9.2e18. A negative value such as -5 becomes 0.
    track.duration = std::chrono::milliseconds(std::clamp<std::int64_t>(*durationMs, 0, kMaxDurationMs));
    track.artworkUrl = optionalText(element, "artworkUrl");
    track.isLive = false;
    return track;
}

std::optional<PlaybackContext> decodeContext(const Json &element)
{
    if (!element.is_object())
        return std::nullopt;
    const auto channelId = jsonString(element, "channelId");
    const auto channelName = jsonString(element, "channelName");
    const auto tracks = element.find("tracks");
    // A context without tracks is rejected too, so one that was encoded with an empty list does
    // not come back.
    if (!channelId || !channelName || tracks == element.end() || !tracks->is_array() || tracks->empty())
        return std::nullopt;
    PlaybackContext context;
    context.channelId = *channelId;
    context.channelName = *channelName;
    context.description = optionalText(element, "description").value_or(QString());
    context.artworkUrl = optionalText(element, "artworkUrl");
    context.isLive = false;
    for (const auto &item : *tracks) {
        auto track = decodeTrack(item);
        // One unreadable track drops the channel instead of yielding a shortened track list.
        if (!track)
            return std::nullopt;
        context.tracks.push_back(std::move(*track));
    }
    return context;
}

} // namespace

QString storageKey(const std::optional<QString> &runtimeNamespace)
{
    const QString base = QString::fromLatin1(kKeyBase);
    if (!runtimeNamespace)
        return base;
    // Each namespace gets its own record: namespace "x" gives the base key followed by ".x".
    return base + u'.' + *runtimeNamespace;
}

QByteArray encode(const Contexts &contexts)
{
    Json channels = Json::object();
    // The channel id is written both as the key here and inside the context; decode files the
    // context under the key and does not compare the two.
    for (auto it = contexts.cbegin(); it != contexts.cend(); ++it)
        channels[toStdString(it.key())] = encodeContext(it.value());
    Json object = Json::object();
    object["schemaVersion"] = std::int64_t(kSchemaVersion);
    object["channels"] = std::move(channels);
    return toCompactJson(object);
}

DecodeResult decode(QByteArrayView stored)
{
    // Empty text counts as an empty record, not as corruption, so readAll logs no warning for it.
    if (stored.isEmpty())
        return Contexts{};
    QString parseError;
    const auto json = parseJson(stored, &parseError);
    if (!json)
        return Corrupt{parseError};
    // A missing version compares unequal as well, so it is handled like a foreign one. Both give
    // an empty map silently, and the next writeAll replaces the record.
    if (!json->is_object() || jsonInt64(*json, "schemaVersion") != std::optional<std::int64_t>(kSchemaVersion))
        return Contexts{};
    const auto channels = json->find("channels");
    if (channels == json->end() || !channels->is_object())
        return Contexts{};
    Contexts contexts;
    try {
        for (auto it = channels->begin(); it != channels->end(); ++it) {
            if (auto context = decodeContext(it.value()))
                contexts.insert(toQString(it.key()), std::move(*context));
        }
    } catch (const CorruptMember &corrupt) {
        // Contexts decoded before the bad member are discarded with it, because the result is
        // either a map or an error.
        return Corrupt{u"\"" + QString::fromLatin1(corrupt.member) + u"\" is present but not text"};
    }
    return contexts;
}

Contexts readAll(const PreferencesStore &preferences, const QString &key, const ScopedAppLogger &logger)
{
    const auto text = preferences.string(key);
    if (!text)
        return {};
    // Named so that the bytes stay alive while decode works on its view of them.
    const QByteArray bytes = text->toUtf8();
    auto decoded = decode(bytes);
    if (auto *contexts = std::get_if<Contexts>(&decoded))
        return std::move(*contexts);
    logger.warn(QStringLiteral("schedule.prefetcher"), QStringLiteral("schedule: prefetch cache corrupt, treating as empty"),
                std::get<Corrupt>(decoded).error);
    return {};
}

void writeAll(PreferencesStore &preferences, const QString &key, const Contexts &contexts)
{
    preferences.setString(key, QString::fromUtf8(encode(contexts)));
}

} // namespace qavi::ScheduledChannelsRecord
