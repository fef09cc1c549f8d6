#pragma once

#include "core/async/task.h"

#include <QTest>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace qavi::test {

// Watches a running task from a test body: whether it ended, its value or its failure. The task
// keeps running on its own; the probe only looks.
template<typename T = void>
class TaskProbe {
    struct Value {};
    using Stored = std::conditional_t<std::is_void_v<T>, Value, T>;

public:
    struct State {
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
    };

    TaskProbe() = default;
    explicit TaskProbe(Task<T> task) : m_state(std::make_shared<State>())
    {
        [](Task<T> work, std::shared_ptr<State> state) -> Task<> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await work;
                    state->value.emplace();
                } else {
                    state->value.emplace(co_await work);
                }
            } catch (...) {
                state->error = std::current_exception();
            }
            state->done = true;
        }(std::move(task), m_state);
    }

    bool done() const { return m_state && m_state->done; }
    bool succeeded() const { return done() && !m_state->error; }
    bool failed() const { return done() && m_state->error; }
    const std::exception_ptr &error() const { return m_state->error; }
    std::optional<Stored> &value() { return m_state->value; }

    // The failure's text; empty when it did not fail.
    QString errorText() const
    {
        if (!failed())
            return {};
        try {
            std::rethrow_exception(m_state->error);
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        } catch (...) {
            return QStringLiteral("unknown error");
        }
    }

    // Spins the event loop (real time) until the task ends or `timeout` passes.
    bool waitDone(std::chrono::milliseconds timeout) const
    {
        return QTest::qWaitFor([this] { return done(); }, int(timeout.count()));
    }

private:
    // Shared with the coroutine that watches the task.
    std::shared_ptr<State> m_state;
};

} // namespace qavi::test
