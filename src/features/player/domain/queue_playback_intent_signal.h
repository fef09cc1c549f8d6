#pragma once

#include "features/player/domain/effective_queue_projection.h"

#include <functional>
#include <memory>
#include <vector>

namespace qavi {

// Tells the queue's background workers when the player starts wanting to play: listeners run on
// each edge from not playing to playing, in the order they were added.
class QueuePlaybackIntentSignal {
public:
    using Listener = std::function<void()>;

    QueuePlaybackIntentSignal() = default;
    QueuePlaybackIntentSignal(const QueuePlaybackIntentSignal &) = delete;
    QueuePlaybackIntentSignal &operator=(const QueuePlaybackIntentSignal &) = delete;

    bool playing() const { return m_playing; }
    void set(PlaybackIntent intent);

    // Yields the action that removes the listener again (idempotent; harmless after the signal
    // is gone).
    [[nodiscard]] std::function<void()> addIntendedListener(Listener listener);

private:
    struct Entry {
        Listener listener;
        bool removed = false;
    };
    bool m_playing = false;
    // Shared with the removal actions, which may outlive the signal.
    std::shared_ptr<std::vector<std::shared_ptr<Entry>>> m_listeners =
        std::make_shared<std::vector<std::shared_ptr<Entry>>>();
};

} // namespace qavi
