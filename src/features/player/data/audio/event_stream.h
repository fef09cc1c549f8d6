#pragma once

// Event streams of the audio engine: a broadcast source that any number of listeners can listen
// to, each with its own cancellable subscription. Delivery is synchronous, on the event loop.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace qavi {

// One listener's hold on a stream. Cancelling (or destroying) it stops delivery at once;
// cancelling twice is harmless. May outlive the stream.
class StreamSubscription {
public:
    StreamSubscription() = default;
    explicit StreamSubscription(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
    StreamSubscription(StreamSubscription &&other) noexcept : m_cancel(std::exchange(other.m_cancel, {})) {}
    StreamSubscription &operator=(StreamSubscription &&other) noexcept
    {
        if (this != &other) {
            cancel();
            m_cancel = std::exchange(other.m_cancel, {});
        }
        return *this;
    }
    StreamSubscription(const StreamSubscription &) = delete;
    StreamSubscription &operator=(const StreamSubscription &) = delete;
    ~StreamSubscription() { cancel(); }

    void cancel()
    {
        if (auto cancel = std::exchange(m_cancel, {}))
            cancel();
    }
    bool isActive() const { return static_cast<bool>(m_cancel); }

private:
    std::function<void()> m_cancel;
};

template<typename T>
struct StreamHandlers {
    std::function<void(const T &)> onData;
    std::function<void(const std::exception_ptr &)> onError;
    std::function<void()> onDone;
};

// A stream that can be listened to: data events, error events and an end.
template<typename T>
class EventStream {
public:
    using ListenFunction = std::function<StreamSubscription(StreamHandlers<T>)>;

    // A stream that never emits anything.
    EventStream() = default;
    explicit EventStream(ListenFunction listen) : m_listen(std::move(listen)) {}

    static EventStream empty() { return EventStream(); }

    [[nodiscard]] StreamSubscription listen(std::function<void(const T &)> onData,
                                            std::function<void(const std::exception_ptr &)> onError = {},
                                            std::function<void()> onDone = {}) const
    {
        return listen(StreamHandlers<T>{std::move(onData), std::move(onError), std::move(onDone)});
    }
    [[nodiscard]] StreamSubscription listen(StreamHandlers<T> handlers) const
    {
        if (!m_listen)
            return {};
        return m_listen(std::move(handlers));
    }

    // The same events, each data event converted by `convert`.
    template<typename Convert>
    auto map(Convert convert) const -> EventStream<std::decay_t<std::invoke_result_t<Convert, const T &>>>
    {
        using U = std::decay_t<std::invoke_result_t<Convert, const T &>>;
        auto source = m_listen;
        if (!source)
            return EventStream<U>();
        return EventStream<U>([source, convert](StreamHandlers<U> handlers) {
            auto onData = std::move(handlers.onData);
            return source(StreamHandlers<T>{
                [onData, convert](const T &value) {
                    if (onData)
                        onData(convert(value));
                },
                std::move(handlers.onError), std::move(handlers.onDone)});
        });
    }

private:
    ListenFunction m_listen;
};

// The producing side of a broadcast stream. Every event goes to every listener that listens at
// the moment it is added, in the order they started listening. Optional hooks run when the
// first listener arrives and when the last one leaves.
template<typename T>
class Broadcast {
public:
    Broadcast() : m_state(std::make_shared<State>()) {}
    Broadcast(const Broadcast &) = delete;
    Broadcast &operator=(const Broadcast &) = delete;
    // Going away ends delivery silently: owners that want listeners told use close() first.
    ~Broadcast()
    {
        m_state->closed = true;
        for (auto &listener : std::exchange(m_state->listeners, {}))
            listener->active = false;
    }

    EventStream<T> stream() const
    {
        std::weak_ptr<State> weak = m_state;
        return EventStream<T>([weak](StreamHandlers<T> handlers) { return subscribe(weak, std::move(handlers)); });
    }

    void add(const T &value)
    {
        deliver([&value](Listener &listener) {
            if (listener.handlers.onData)
                listener.handlers.onData(value);
        });
    }
    void addError(const std::exception_ptr &error)
    {
        deliver([&error](Listener &listener) {
            if (listener.handlers.onError)
                listener.handlers.onError(error);
        });
    }
    // Ends the stream: every listener gets its end, later listeners get it at once.
    void close()
    {
        if (m_state->closed)
            return;
        m_state->closed = true;
        auto listeners = std::exchange(m_state->listeners, {});
        for (auto &listener : listeners) {
            if (!listener->active)
                continue;
            listener->active = false;
            if (listener->handlers.onDone)
                listener->handlers.onDone();
        }
    }

    bool isClosed() const { return m_state->closed; }
    bool hasListener() const { return !m_state->listeners.empty(); }

    void setOnFirstListener(std::function<void()> hook) { m_state->onFirstListener = std::move(hook); }
    void setOnLastListenerGone(std::function<void()> hook) { m_state->onLastListenerGone = std::move(hook); }

private:
    struct Listener {
        StreamHandlers<T> handlers;
        bool active = true;
    };
    struct State {
        std::vector<std::shared_ptr<Listener>> listeners;
        bool closed = false;
        std::function<void()> onFirstListener;
        std::function<void()> onLastListenerGone;
    };

    static StreamSubscription subscribe(const std::weak_ptr<State> &weak, StreamHandlers<T> handlers)
    {
        auto state = weak.lock();
        if (!state)
            return {};
        if (state->closed) {
            if (handlers.onDone)
                handlers.onDone();
            return {};
        }
        auto listener = std::make_shared<Listener>(Listener{std::move(handlers)});
        state->listeners.push_back(listener);
        std::weak_ptr<Listener> weakListener = listener;
        StreamSubscription subscription([weak, weakListener] { unsubscribe(weak, weakListener); });
        if (state->listeners.size() == 1 && state->onFirstListener) {
            auto hook = state->onFirstListener;
            hook();
        }
        return subscription;
    }

    static void unsubscribe(const std::weak_ptr<State> &weak, const std::weak_ptr<Listener> &weakListener)
    {
        auto listener = weakListener.lock();
        if (!listener)
            return;
        listener->active = false;
        auto state = weak.lock();
        if (!state)
            return;
        auto &list = state->listeners;
        const auto before = list.size();
        std::erase(list, listener);
        if (before != list.size() && list.empty() && state->onLastListenerGone) {
            auto hook = state->onLastListenerGone;
            hook();
        }
    }

    template<typename Call>
    void deliver(Call call)
    {
        // Copies: listeners may join or leave, or the owner go away, while an event is delivered.
        const auto state = m_state;
        if (state->closed)
            return;
        auto listeners = state->listeners;
        for (auto &listener : listeners) {
            if (listener->active)
                call(*listener);
        }
    }

    // Shared with every stream view and subscription, which refer to it weakly.
    std::shared_ptr<State> m_state;
};

} // namespace qavi
