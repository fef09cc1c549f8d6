/*
 * Keeps one JSON entry per track in the preferences and answers gain lookups from it. Reads go
 * straight to the preferences, while writes queue on a serial chain, where each compares its entry
 * with the stored one and replaces it only if it supersedes that. A stored text that can't be
 * decoded reads as absent, so the next record for that track overwrites it.
 */
#include "features/player/data/loudness/shared_prefs_track_gain_store.h"

#include "core/storage/preferences_store.h"

namespace qavi {

namespace {
const QString kTag = QStringLiteral("player.loudness");
} // namespace

SharedPrefsTrackGainStore::SharedPrefsTrackGainStore(PreferencesStore &preferences, ScopedAppLogger logger)
    : m_preferences(preferences), m_logger(std::move(logger))
{
}

QString SharedPrefsTrackGainStore::keyFor(const QString &trackId)
{
    return u"qavi_track_gain_v1:" + trackId;
}

std::optional<TrackGainEntry> SharedPrefsTrackGainStore::entryFor(const QString &trackId) const
{
    try {
        const auto text = m_preferences.string(keyFor(trackId));
        if (!text)
            return std::nullopt;
        const QByteArray bytes = text->toUtf8();
        const auto decoded = decodeTrackGainEntry(bytes);
        if (const auto *entry = std::get_if<TrackGainEntry>(&decoded))
            return *entry;
        // Thrown only to reach the handler below, which logs the warning. Any other decoding
        // result that is not an entry gives none without a log line.
        if (std::holds_alternative<TrackGainUndecodable>(decoded))
            throw std::runtime_error("stored gain is not JSON");
        return std::nullopt;
    } catch (...) {
        m_logger.warn(kTag, QStringLiteral("track gain store: failed to decode persisted JSON"),
                      describeException(std::current_exception()));
        return std::nullopt;
    }
}

std::optional<double> SharedPrefsTrackGainStore::gainDbFor(const QString &trackId) const
{
    const auto entry = entryFor(trackId);
    if (!entry)
        return std::nullopt;
    // Limited on reading; the stored entry keeps the gain as it was recorded.
    return clampTrackGainDb(entry->gainDb);
}

Task<> SharedPrefsTrackGainStore::record(QString trackId, TrackGainEntry entry)
{
    return m_writes.run([this, trackId, entry, life = std::weak_ptr<int>(m_life)]() -> Task<> {
        // Comes before any use of a member, since this may already dangle when a queued link
        // starts.
        if (life.expired())
            co_return;
        // Synchronous from here: the store is alive while its chain runs this link.
        const auto stored = entryFor(trackId);
        // Compared inside the chain, so two records for one track can't both judge themselves
        // against the same old entry.
        if (stored && !entry.supersedes(*stored))
            co_return;
        m_preferences.setString(keyFor(trackId), QString::fromUtf8(entry.toJson()));
        co_await m_preferences.saved();
    });
}

} // namespace qavi
