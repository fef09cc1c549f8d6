#pragma once

#include "core/async/clock.h"
#include "features/player/data/audio/event_stream.h"
#include "features/player/data/audio/playback_incident.h"

#include <functional>
#include <vector>

namespace qavi {

// Raises the playback-failure trigger when the engine gives up on three distinct failures within
// 300 s while playback makes no progress.
class PlaybackFailureHealthMonitor {
public:
    static constexpr Duration kWindow = std::chrono::seconds(300);
    static constexpr int kMaxKeys = 64;

    PlaybackFailureHealthMonitor(std::function<void()> trigger, EventStream<PlaybackIncidentOutcome> outcomes,
                                 EventStream<Duration> positions, const Clock &clock);

    void start();
    void reset();
    void dispose();

    int countedFailures() const { return int(m_times.size()); }
    int keyCount() const { return int(m_keys.size()); }

private:
    void onOutcome(const PlaybackIncidentOutcome &outcome);
    void onPosition(Duration position);

    std::function<void()> m_trigger;
    EventStream<PlaybackIncidentOutcome> m_outcomes;
    EventStream<Duration> m_positions;
    const Clock *m_clock;
    // Insertion order kept: (key, first counted at).
    std::vector<std::pair<QString, UtcTime>> m_keys;
    std::vector<UtcTime> m_times;
    Duration m_mark = Duration::zero();
    StreamSubscription m_outcomeSubscription;
    StreamSubscription m_positionSubscription;
};

} // namespace qavi
