/*
 * Keeps the cancelled flag and the pending callbacks in one state, which token copies share and
 * registrations reach through a weak pointer. Resetting a registration takes its callback out of
 * the map, while cancel() empties the whole map and runs what was in it.
 */
#include "core/async/cancellation.h"

#include <utility>
#include <vector>

namespace qavi {

struct CancellationToken::Registration::State {
    bool cancelled = false;
    // Ids start at 1, so the 0 of an empty registration matches no callback.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancellationToken::Registration::Registration(Registration &&other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0))
{
}

CancellationToken::Registration &CancellationToken::Registration::operator=(Registration &&other) noexcept
{
    if (this != &other) {
        // Without this, the callback held so far would stay registered with nothing left to remove
        // it.
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancellationToken::Registration::~Registration()
{
    reset();
}

void CancellationToken::Registration::reset()
{
    if (auto state = m_state.lock())
        state->callbacks.erase(m_id);
    m_state.reset();
    m_id = 0;
}

CancellationToken::CancellationToken() : m_state(std::make_shared<Registration::State>()) {}

void CancellationToken::cancel() const
{
    if (m_state->cancelled)
        return;
    // Set before the callbacks run, so a nested cancel() returns at once and a nested onCancel()
    // calls its callback directly.
    m_state->cancelled = true;
    // Moved out first, so callbacks that reset registrations do not change the map being iterated.
    auto callbacks = std::exchange(m_state->callbacks, {});
    for (auto &[id, callback] : callbacks)
        callback();
}

bool CancellationToken::isCancelled() const
{
    return m_state->cancelled;
}

void CancellationToken::throwIfCancelled() const
{
    if (m_state->cancelled)
        throw OperationCancelled();
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) const
{
    if (m_state->cancelled) {
        callback();
        return {};
    }
    const auto id = m_state->nextId++;
    m_state->callbacks.emplace(id, std::move(callback));
    return Registration(m_state, id);
}

} // namespace qavi
