/*
 * Keeps the player's resume state in the preferences: the queue with its playhead, and separately
 * the last channel and track ids. Both stores fix their keys at construction from an optional
 * namespace, and their reads and writes catch what is thrown and log a warning, so a caller sees
 * at most a missing result. A small one-shot holder passes a restored position on to the load it
 * belongs to.
 */
#include "features/player/data/persistence/playback_queue_snapshot_store.h"

#include "core/json/stored_json.h"
#include "core/storage/preferences_store.h"
#include "features/playback_host/runtime/device_runtime_scope.h"

namespace qavi {

namespace {
const QString kSnapshotTag = QStringLiteral("player.queueSnapshot");
const QString kResumeTag = QStringLiteral("player.resume");
const QString kQueueKey = QStringLiteral("qavi.player.queue");
const QString kPlayheadKey = QStringLiteral("qavi.player.playhead");
const QString kLastChannelKey = QStringLiteral("qavi.player.lastChannelId");
const QString kLastTrackKey = QStringLiteral("qavi.player.lastTrackId");
} // namespace

PlaybackQueueSnapshotStore::PlaybackQueueSnapshotStore(PreferencesStore &preferences, ScopedAppLogger logger,
                                                       std::optional<QString> storageNamespace)
    : m_preferences(preferences), m_logger(std::move(logger)),
      m_queueKey(deviceScopedPreferenceKey(kQueueKey, storageNamespace)),
      m_playheadKey(deviceScopedPreferenceKey(kPlayheadKey, storageNamespace))
{
}

// Builds the keys with the same helper and base names as the constructor, so that removing them
// hits what a store of that namespace wrote; the two places must change together.
QStringList PlaybackQueueSnapshotStore::storageKeys(const std::optional<QString> &storageNamespace)
{
    return {deviceScopedPreferenceKey(kQueueKey, storageNamespace),
            deviceScopedPreferenceKey(kPlayheadKey, storageNamespace)};
}

// Runs the action before returning, which is why the callers' lambdas may capture their arguments
// by reference. Encoding happens inside the action too, so its exceptions are caught like those of
// the write.
void PlaybackQueueSnapshotStore::guarded(const QString &label, const std::function<void()> &action)
{
    try {
        action();
    } catch (...) {
        m_logger.warn(kSnapshotTag, u"failed to " + label, describeException(std::current_exception()));
    }
}

void PlaybackQueueSnapshotStore::saveQueue(const PersistedQueue &queue)
{
    guarded(QStringLiteral("save queue"),
            [&] { m_preferences.setString(m_queueKey, QString::fromUtf8(queue.encode())); });
}

void PlaybackQueueSnapshotStore::savePlayhead(const QString &trackId, Duration position)
{
    guarded(QStringLiteral("save playhead"), [&] {
        m_preferences.setString(m_playheadKey, QString::fromUtf8(PersistedPlayhead{trackId, position}.encode()));
    });
}

void PlaybackQueueSnapshotStore::clear()
{
    guarded(QStringLiteral("clear"), [&] {
        m_preferences.remove(m_queueKey);
        m_preferences.remove(m_playheadKey);
    });
}

// Looks at both texts before deciding, and separates two kinds of bad input: text that is not JSON
// is thrown to the catch below and warned about, while JSON of the wrong shape counts as absent
// without a log record.
std::optional<PlaybackQueueSnapshot> PlaybackQueueSnapshotStore::read() const
{
    try {
        const auto queueText = m_preferences.string(m_queueKey);
        if (!queueText)
            return std::nullopt;
        const QByteArray queueBytes = queueText->toUtf8();
        const auto queue = PersistedQueue::tryDecode(queueBytes);
        const auto playheadText = m_preferences.string(m_playheadKey);
        std::optional<PersistedPlayhead> playhead;
        if (playheadText) {
            // Unparsable playhead text ends the whole read with none, even beside a good queue.
            // JSON of the wrong shape, such as {"trackId":"a"}, only leaves the playhead out, and
            // the snapshot starts at the first track.
            const QByteArray playheadBytes = playheadText->toUtf8();
            // Text that is not JSON at all is damage worth reporting, not just an absent playhead.
            if (!parseJson(playheadBytes).has_value())
                throw std::runtime_error("stored playhead is not JSON");
            playhead = PersistedPlayhead::tryDecode(playheadBytes);
        }
        if (!queue) {
            // This second parse runs only after a failed decode, to tell damaged text from a
            // well-formed document that is no usable queue, such as one with an empty track list.
            if (!parseJson(queueBytes).has_value())
                throw std::runtime_error("stored queue is not JSON");
            return std::nullopt;
        }
        return snapshotOf(*queue, playhead);
    } catch (...) {
        m_logger.warn(kSnapshotTag, QStringLiteral("failed to read queue snapshot"),
                      describeException(std::current_exception()));
        return std::nullopt;
    }
}

PlaybackResumeStore::PlaybackResumeStore(PreferencesStore &preferences, ScopedAppLogger logger,
                                         std::optional<QString> storageNamespace)
    : m_preferences(preferences), m_logger(std::move(logger)),
      m_channelKey(deviceScopedPreferenceKey(kLastChannelKey, storageNamespace)),
      m_trackKey(deviceScopedPreferenceKey(kLastTrackKey, storageNamespace))
{
}

QStringList PlaybackResumeStore::storageKeys(const std::optional<QString> &storageNamespace)
{
    return {deviceScopedPreferenceKey(kLastChannelKey, storageNamespace),
            deviceScopedPreferenceKey(kLastTrackKey, storageNamespace)};
}

void PlaybackResumeStore::save(const ResumePoint &point)
{
    if (point.channelId.isEmpty() || point.trackId.isEmpty())
        return;
    try {
        // Both ids in one save: never a channel of one point with the track of another.
        m_preferences.save(PreferencesStore::Changes()
                               .setString(m_channelKey, point.channelId)
                               .setString(m_trackKey, point.trackId));
    } catch (...) {
        m_logger.warn(kResumeTag, QStringLiteral("failed to save resume point"),
                      describeException(std::current_exception()));
    }
}

std::optional<ResumePoint> PlaybackResumeStore::read() const
{
    try {
        const auto channelId = m_preferences.string(m_channelKey);
        const auto trackId = m_preferences.string(m_trackKey);
        // The ids are of use only as a pair, so one missing or empty id voids the other.
        if (!channelId || !trackId || channelId->isEmpty() || trackId->isEmpty())
            return std::nullopt;
        return ResumePoint{*channelId, *trackId};
    } catch (...) {
        m_logger.warn(kResumeTag, QStringLiteral("failed to read resume point"),
                      describeException(std::current_exception()));
        return std::nullopt;
    }
}

void PlaybackResumeStore::clear()
{
    try {
        // Both removals go into one change set, like the two writes in save, so that the pair is
        // dropped together.
        m_preferences.save(PreferencesStore::Changes().remove(m_channelKey).remove(m_trackKey));
    } catch (...) {
        m_logger.warn(kResumeTag, QStringLiteral("failed to clear resume point"),
                      describeException(std::current_exception()));
    }
}

void PendingPlayheadRestore::arm(const QString &trackId, Duration position)
{
    if (position > Duration::zero()) {
        m_trackId = trackId;
        m_position = position;
    } else {
        // The old m_position may stay: take reads it only after a track id has matched, and arming
        // sets both.
        m_trackId.reset();
    }
}

std::optional<Duration> PendingPlayheadRestore::take(const QString &trackId)
{
    // Disarms before comparing, so a load of another track uses up the one chance: armed with "a"
    // at 90 s, take("b") gives none, and a later take("a") gives none too.
    const auto armed = std::exchange(m_trackId, std::nullopt);
    if (armed && *armed == trackId)
        return m_position;
    return std::nullopt;
}

} // namespace qavi
