#pragma once

#include "core/async/task.h"
#include "features/player/data/audio/event_stream.h"

#include <cstdint>
#include <functional>

namespace qavi {

class PlayerDeck;

// An event stream that stays the same object for the engine's whole life and always carries the
// events of the deck it is bound to at that moment. It holds a subscription to the deck only
// while someone listens; after bind() to another deck the previous deck's events are dropped.
// Errors and the end of a deck's stream are not forwarded.
template<typename T>
class SelectedDeckRelay {
public:
    using Select = std::function<EventStream<T>(PlayerDeck &)>;

    explicit SelectedDeckRelay(Select select) : m_select(std::move(select))
    {
        m_out.setOnFirstListener([this] { attach(); });
        m_out.setOnLastListenerGone([this] { detach(); });
    }
    SelectedDeckRelay(const SelectedDeckRelay &) = delete;
    SelectedDeckRelay &operator=(const SelectedDeckRelay &) = delete;

    void bind(PlayerDeck &deck)
    {
        if (m_closed)
            return;
        m_deck = &deck;
        ++m_generation;
        if (m_out.hasListener())
            attach();
    }

    EventStream<T> output() const { return m_out.stream(); }

    // Ends the relay for good.
    Task<> close()
    {
        m_closed = true;
        ++m_generation;
        m_deckSubscription.cancel();
        m_out.close();
        co_return;
    }

    bool isAttached() const { return m_deckSubscription.isActive(); }
    PlayerDeck *boundDeck() const { return m_deck; }

private:
    void attach()
    {
        m_deckSubscription.cancel();
        if (!m_deck || m_closed)
            return;
        const std::uint64_t generation = m_generation;
        m_deckSubscription = m_select(*m_deck).listen([this, generation](const T &value) {
            if (generation == m_generation && !m_closed)
                m_out.add(value);
        });
    }

    void detach() { m_deckSubscription.cancel(); }

    Select m_select;
    PlayerDeck *m_deck = nullptr;
    std::uint64_t m_generation = 0;
    bool m_closed = false;
    StreamSubscription m_deckSubscription;
    // Last: its hooks reach the members above.
    Broadcast<T> m_out;
};

} // namespace qavi
