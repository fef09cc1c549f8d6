#pragma once

#include "core/logging/app_logger.h"
#include "features/player/data/persistence/persisted_queue.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace qavi {

class PreferencesStore;

// Keeps the queue of the current selection ("qavi.player.queue") and the playhead
// ("qavi.player.playhead"), each with ".<namespace>" inside a device runtime. Nothing here
// fails towards its caller: a failed write or read is a warning, and a stored document that does
// not decode counts as absent (it is neither deleted nor repaired).
class PlaybackQueueSnapshotStore {
public:
    // Borrows the preferences, which outlive the store.
    PlaybackQueueSnapshotStore(PreferencesStore &preferences, ScopedAppLogger logger,
                               std::optional<QString> storageNamespace);

    void saveQueue(const PersistedQueue &queue);
    void savePlayhead(const QString &trackId, Duration position);
    // Removes the queue, then the playhead.
    void clear();
    std::optional<PlaybackQueueSnapshot> read() const;

    // The two keys of a namespace, for removing a device's data.
    static QStringList storageKeys(const std::optional<QString> &storageNamespace);

private:
    void guarded(const QString &label, const std::function<void()> &action);

    PreferencesStore &m_preferences;
    ScopedAppLogger m_logger;
    QString m_queueKey;
    QString m_playheadKey;
};

// The last channel and track ids ("qavi.player.lastChannelId", "qavi.player.lastTrackId").
struct ResumePoint {
    QString channelId;
    QString trackId;

    bool operator==(const ResumePoint &) const = default;
};

class PlaybackResumeStore {
public:
    PlaybackResumeStore(PreferencesStore &preferences, ScopedAppLogger logger, std::optional<QString> storageNamespace);

    // Only a point with both ids: a selection without channel keeps the previous point.
    void save(const ResumePoint &point);
    // Both keys must hold non-empty texts.
    std::optional<ResumePoint> read() const;
    void clear();

    // The two keys of a namespace, for removing a device's data.
    static QStringList storageKeys(const std::optional<QString> &storageNamespace);

private:
    PreferencesStore &m_preferences;
    ScopedAppLogger m_logger;
    QString m_channelKey;
    QString m_trackKey;
};

// Carries the restored position from the start-up selection to the first load: it applies only
// when that load is of the armed track, and only once.
class PendingPlayheadRestore {
public:
    // Remembers the pair when the position is above zero, else forgets any armed track.
    void arm(const QString &trackId, Duration position);
    // Always disarms; the position when `trackId` is the armed track.
    std::optional<Duration> take(const QString &trackId);

private:
    std::optional<QString> m_trackId;
    Duration m_position{0};
};

} // namespace qavi
