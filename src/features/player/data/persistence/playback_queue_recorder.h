#pragma once

#include "features/player/data/persistence/persisted_queue.h"

#include <QHash>

#include <optional>

namespace qavi {

class PlaybackQueueSnapshotStore;

// Decides when the snapshot store writes: the queue when its stored form changes (windowed to
// 500 tracks, with lengths learned while decoding folded in), the playhead at each selection and
// whenever playback moved 5 s or more. Live and empty selections are never recorded.
class PlaybackQueueRecorder {
public:
    static constexpr Duration kPlayheadStep = std::chrono::seconds(5);

    // Borrows the store, which outlives the recorder.
    explicit PlaybackQueueRecorder(PlaybackQueueSnapshotStore &store) : m_store(store) {}

    void recordSelection(const QString &channelId, bool isLive, const QString &trackId,
                         const QList<PlayerTrack> &tracks);
    void recordPosition(Duration position);
    void recordDuration(const QString &trackId, Duration duration);
    void clear();

    bool isRecording() const { return m_recording; }

private:
    QList<PlayerTrack> withLearnedDurations(const QList<PlayerTrack> &tracks) const;

    PlaybackQueueSnapshotStore &m_store;
    std::optional<PersistedQueue> m_lastQueue;
    std::optional<QString> m_trackId;
    Duration m_lastSavedPosition{0};
    bool m_recording = false;
    QHash<QString, Duration> m_learnedDurations;
};

} // namespace qavi
