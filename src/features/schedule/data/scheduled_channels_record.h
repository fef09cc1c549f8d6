#pragma once

#include "features/player/domain/playback_context.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>
#include <variant>

namespace qavi {

class PreferencesStore;
class ScopedAppLogger;

// The stored playback contexts of the scheduled channels, so that a scheduled channel can start
// without a call to the channel service:
// {"schemaVersion":1,"channels":{"<channelId>":{"channelId","channelName","description",
// "artworkUrl","tracks":[{"id","title","artist","playlistName","channelId","cover","durationMs",
// "artworkUrl"}…]}…}} in this member order.
namespace ScheduledChannelsRecord {

inline constexpr int kSchemaVersion = 1;
inline constexpr const char *kKeyBase = "qavi_schedule_channel_cache_v1";

using Contexts = QMap<QString, PlaybackContext>;

// The record's key: the bare base in the single-device mode, "<base>.<namespace>" in a runtime.
QString storageKey(const std::optional<QString> &runtimeNamespace);

QByteArray encode(const Contexts &contexts);

// A record that cannot be trusted at all: not JSON, or a description or artwork that is present
// but not text. Worth a warning; the whole record reads as empty.
struct Corrupt {
    QString error;
};
using DecodeResult = std::variant<Contexts, Corrupt>;

// No text, another schema version or another shape read as an empty map; a context without tracks,
// or with a track that does not decode (unknown cover, missing fields), is skipped alone. Every
// context and track read back is not live. A pure function of the bytes.
DecodeResult decode(QByteArrayView stored);

// The whole record under `key`: empty when absent or corrupt (the latter with the warning
// "schedule: prefetch cache corrupt, treating as empty", tag "schedule.prefetcher").
Contexts readAll(const PreferencesStore &preferences, const QString &key, const ScopedAppLogger &logger);
// Replaces the whole record; a failed write throws. Not ordered by itself: callers run it on
// their own chain.
void writeAll(PreferencesStore &preferences, const QString &key, const Contexts &contexts);

} // namespace ScheduledChannelsRecord

} // namespace qavi
