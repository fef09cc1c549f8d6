/*
 * Counts exhausted playback failures and calls the trigger on the third distinct one inside the
 * window. m_keys recognises repeats and m_times does the counting; a recovery or a new highest
 * position empties both. A trigger clears only m_times, so failures already counted stay known and
 * are not counted again while their keys remain.
 */
#include "features/health/data/playback_failure_monitor.h"

namespace qavi {

PlaybackFailureHealthMonitor::PlaybackFailureHealthMonitor(std::function<void()> trigger,
                                                           EventStream<PlaybackIncidentOutcome> outcomes,
                                                           EventStream<Duration> positions, const Clock &clock)
    : m_trigger(std::move(trigger)), m_outcomes(std::move(outcomes)), m_positions(std::move(positions)), m_clock(&clock)
{
}

void PlaybackFailureHealthMonitor::start()
{
    // The isActive checks keep a repeated start() from subscribing twice.
    if (!m_outcomeSubscription.isActive())
        m_outcomeSubscription = m_outcomes.listen([this](const PlaybackIncidentOutcome &outcome) { onOutcome(outcome); });
    if (!m_positionSubscription.isActive())
        m_positionSubscription = m_positions.listen([this](const Duration &position) { onPosition(position); });
}

void PlaybackFailureHealthMonitor::reset()
{
    m_keys.clear();
    m_times.clear();
}

void PlaybackFailureHealthMonitor::dispose()
{
    m_outcomeSubscription.cancel();
    m_positionSubscription.cancel();
}

void PlaybackFailureHealthMonitor::onPosition(Duration position)
{
    if (position > m_mark) {
        m_mark = position;
        reset();
    }
}

void PlaybackFailureHealthMonitor::onOutcome(const PlaybackIncidentOutcome &outcome)
{
    if (outcome.disposition == PlaybackIncidentDisposition::recovered) {
        reset();
        return;
    }
    if (outcome.disposition != PlaybackIncidentDisposition::exhausted)
        return;
    const UtcTime now = m_clock->utcNow();
    // An entry exactly 300 s old is still kept; only older ones go.
    std::erase_if(m_keys, [&](const auto &key) { return key.second < now - kWindow; });
    std::erase_if(m_times, [&](UtcTime time) { return time < now - kWindow; });
    // Epoch 4, track "abc" and generation 2 give "4:abc:2"; a change in one part makes a distinct
    // failure.
    const QString key = QString::number(outcome.failure.selectionEpoch) + u':' + outcome.failure.trackId + u':'
        + QString::number(outcome.failure.sourceGeneration);
    for (const auto &known : m_keys)
        if (known.first == key)
            return;
    // Making room before the insertion keeps the list at 64 keys at most.
    if (int(m_keys.size()) >= kMaxKeys) {
        // The earliest time; among equal earliest times, the one inserted last.
        auto victim = m_keys.begin();
        for (auto it = m_keys.begin(); it != m_keys.end(); ++it)
            if (it->second <= victim->second)
                victim = it;
        m_keys.erase(victim);
    }
    m_keys.emplace_back(key, now);
    const auto before = m_times.size();
    m_times.push_back(now);
    // before excludes the failure just added, so 2 means this is the third. The next trigger needs
    // three new ones.
    if (before >= 2) {
        m_times.clear();
        if (m_trigger)
            m_trigger();
    }
}

} // namespace qavi
