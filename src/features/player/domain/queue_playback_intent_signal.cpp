/*
 * Remembers whether playing is wanted and calls the listeners directly from set; one added while
 * already playing waits for the next edge.
 */
#include "features/player/domain/queue_playback_intent_signal.h"

#include <algorithm>

namespace qavi {

void QueuePlaybackIntentSignal::set(PlaybackIntent intent)
{
    // Stored before the calls, so a listener sees playing() as true and a nested set to playing
    // notifies nobody.
    const bool wasPlaying = std::exchange(m_playing, intent == PlaybackIntent::playing);
    if (wasPlaying || !m_playing)
        return;
    // A copy: listeners may add or remove listeners while being called.
    const auto listeners = *m_listeners;
    // The flag skips a listener removed earlier in this round, which the copy still holds.
    for (const auto &entry : listeners) {
        if (!entry->removed)
            entry->listener();
    }
}

std::function<void()> QueuePlaybackIntentSignal::addIntendedListener(Listener listener)
{
    auto entry = std::make_shared<Entry>(Entry{std::move(listener), false});
    m_listeners->push_back(entry);
    std::weak_ptr<std::vector<std::shared_ptr<Entry>>> list = m_listeners;
    return [entry, list] {
        if (entry->removed)
            return;
        entry->removed = true;
        if (auto listeners = list.lock())
            std::erase(*listeners, entry);
    };
}

} // namespace qavi
