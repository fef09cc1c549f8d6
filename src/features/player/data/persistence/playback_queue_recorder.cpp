/*
 * Reduces what playback reports to the store writes that are needed. A selection decides whether
 * recording is on and which track later positions belong to; positions and lengths that arrive
 * while it is off are ignored. The last queue handed to the store is kept, to tell whether the
 * next one differs and has to be written.
 */
#include "features/player/data/persistence/playback_queue_recorder.h"

#include "features/player/data/persistence/playback_queue_snapshot_store.h"

namespace qavi {

QList<PlayerTrack> PlaybackQueueRecorder::withLearnedDurations(const QList<PlayerTrack> &tracks) const
{
    QList<PlayerTrack> folded;
    folded.reserve(tracks.size());
    for (const auto &track : tracks) {
        const auto learned = m_learnedDurations.constFind(track.id);
        // Only a zero length, meaning not known yet, is filled in; a length the track already
        // carries wins over a learned one.
        if (track.duration == Duration::zero() && learned != m_learnedDurations.constEnd()) {
            PlayerTrack updated = track;
            updated.duration = *learned;
            folded.push_back(std::move(updated));
        } else {
            folded.push_back(track);
        }
    }
    return folded;
}

void PlaybackQueueRecorder::recordSelection(const QString &channelId, bool isLive, const QString &trackId,
                                            const QList<PlayerTrack> &tracks)
{
    m_recording = !isLive && !tracks.isEmpty();
    if (!m_recording)
        return;
    auto queue = PersistedQueue::windowed(channelId, trackId, withLearnedDurations(tracks));
    // The learned lengths are folded in before this comparison; otherwise selecting the same
    // tracks again without lengths would differ from the stored queue and overwrite it.
    if (queue != m_lastQueue) {
        m_lastQueue = queue;
        m_store.saveQueue(queue);
    }
    m_trackId = trackId;
    m_lastSavedPosition = Duration::zero();
    m_store.savePlayhead(trackId, Duration::zero());
}

void PlaybackQueueRecorder::recordPosition(Duration position)
{
    if (!m_recording || !m_trackId)
        return;
    const Duration moved = position - m_lastSavedPosition;
    // Measured from the last saved position in both directions: after a save at 60 s, 64 s writes
    // nothing, while 65 s or a seek back to 55 s does.
    if (moved < kPlayheadStep && moved > -kPlayheadStep)
        return;
    m_lastSavedPosition = position;
    m_store.savePlayhead(*m_trackId, position);
}

void PlaybackQueueRecorder::recordDuration(const QString &trackId, Duration duration)
{
    if (!m_recording || !m_lastQueue || duration <= Duration::zero())
        return;
    m_learnedDurations.insert(trackId, duration);
    PersistedQueue queue{m_lastQueue->channelId, withLearnedDurations(m_lastQueue->tracks)};
    if (queue != m_lastQueue) {
        m_lastQueue = queue;
        m_store.saveQueue(queue);
    }
}

void PlaybackQueueRecorder::clear()
{
    m_recording = false;
    // Must be forgotten along with the stored copy, or selecting the same queue again would
    // compare equal and not be written.
    m_lastQueue.reset();
    m_trackId.reset();
    m_lastSavedPosition = Duration::zero();
    m_learnedDurations.clear();
    m_store.clear();
}

} // namespace qavi
