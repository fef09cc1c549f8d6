/*
 * Spreads one cancellation to the handlers of a run and keeps count of the work that still goes
 * on. Copies of a token share one State, so cancelling any copy cancels them all. Work is counted
 * by a Marker in one of three sets; its destructor takes the entry out and completes the promise
 * that waitEmpty awaits.
 */
#include "features/health/data/health_cancellation.h"

namespace qavi {

struct HealthCancellationToken::State {
    bool cancelled = false;
    Promise<void> signal;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Handler> handlers;
    // 0: operations, 1: probe runs, 2: handler runs. Each member completes when it ends.
    std::map<std::uint64_t, std::shared_ptr<Promise<void>>> sets[3];
};

HealthCancellationToken::HealthCancellationToken() : m_state(std::make_shared<State>()) {}

bool HealthCancellationToken::isCancelled() const
{
    return m_state->cancelled;
}

Future<void> HealthCancellationToken::whenCancelled() const
{
    return m_state->signal.future();
}

std::unique_ptr<HealthCancellationToken::Marker> HealthCancellationToken::addMarker(const std::shared_ptr<State> &state,
                                                                                   int set)
{
    // Handlers and markers draw from the same rising counter, which is why iterating the map gives
    // registration order.
    const auto id = state->nextId++;
    state->sets[set].emplace(id, std::make_shared<Promise<void>>());
    return std::unique_ptr<Marker>(new Marker{state, set, id});
}

HealthCancellationToken::Marker::~Marker()
{
    const auto it = state->sets[set].find(id);
    if (it == state->sets[set].end())
        return;
    // Erased before the promise completes, so a waiter that resumes finds the set already without
    // this entry.
    const auto promise = it->second;
    state->sets[set].erase(it);
    promise->setValue();
}

namespace {

Task<> runHandler(HealthCancellationToken::Handler handler)
{
    co_await handler();
}

} // namespace

void HealthCancellationToken::cancel() const
{
    const auto state = m_state;
    if (state->cancelled)
        return;
    // Set before anything is called: a nested cancel() returns at once, and a handler registered
    // from now on runs directly instead of joining the map.
    state->cancelled = true;
    state->signal.setValue();
    // The map is emptied first because a handler may dispose registrations while this loop runs.
    // Such a dispose no longer stops a later handler of the same loop.
    auto handlers = std::exchange(state->handlers, {});
    for (auto &[id, handler] : handlers) {
        // A handler run counts until it ends; a failure of it is never passed on.
        auto marker = std::shared_ptr<Marker>(addMarker(state, 2).release());
        // No captures: handler and marker are parameters, so the coroutine frame owns them and the
        // marker lasts as long as the run.
        [](Handler h, std::shared_ptr<Marker> keep) -> Task<> {
            try {
                co_await runHandler(std::move(h));
            } catch (...) {
            }
        }(std::move(handler), marker);
    }
}

HealthCancellationToken::Registration HealthCancellationToken::registerCancellationHandler(Handler handler) const
{
    if (m_state->cancelled) {
        auto marker = std::shared_ptr<Marker>(addMarker(m_state, 2).release());
        [](Handler h, std::shared_ptr<Marker> keep) -> Task<> {
            try {
                co_await runHandler(std::move(h));
            } catch (...) {
            }
        }(std::move(handler), marker);
        return {};
    }
    const auto id = m_state->nextId++;
    m_state->handlers.emplace(id, std::move(handler));
    return Registration(m_state, id);
}

void HealthCancellationToken::Registration::dispose()
{
    // The weak pointer keeps no state alive, and a second dispose finds it empty and does nothing.
    if (const auto state = m_state.lock())
        state->handlers.erase(m_id);
    m_state.reset();
}

Task<> HealthCancellationToken::waitEmpty(std::shared_ptr<State> state, int set)
{
    // New entries may join during the awaits, so the set is looked at again after each round, and
    // the futures are copied out because the map can change meanwhile.
    while (!state->sets[set].empty()) {
        std::vector<Future<void>> present;
        for (const auto &[id, promise] : state->sets[set])
            present.push_back(promise->future());
        for (const auto &future : present) {
            try {
                co_await future;
            } catch (...) {
            }
        }
    }
}

Task<> HealthCancellationToken::drain() const
{
    const auto state = m_state;
    cancel();
    co_await waitEmpty(state, 0);
    co_await waitEmpty(state, 2);
}

Task<> HealthCancellationToken::drainProbes() const
{
    co_await waitEmpty(m_state, 1);
}

bool HealthCancellationToken::hasRunningOperations() const
{
    return !m_state->sets[0].empty() || !m_state->sets[1].empty() || !m_state->sets[2].empty();
}

} // namespace qavi
