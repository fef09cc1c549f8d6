#pragma once

#include "core/async/errors.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace qavi {

// A cancellation token. Copies share one state: cancelling any copy cancels them all.
// Cancellation is one-way and runs the registered callbacks synchronously, once.
class CancellationToken {
public:
    // Removes its callback when destroyed; safe to outlive the token.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration &&other) noexcept;
        Registration &operator=(Registration &&other) noexcept;
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
        ~Registration();
        void reset();

    private:
        friend class CancellationToken;
        struct State;
        Registration(std::weak_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}
        std::weak_ptr<State> m_state;
        std::uint64_t m_id = 0;
    };

    CancellationToken();

    void cancel() const;
    bool isCancelled() const;
    void throwIfCancelled() const;

    // Runs `callback` when the token is cancelled; at once when it already is.
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

private:
    // Shared by every copy of the token; registrations hold it weakly.
    std::shared_ptr<Registration::State> m_state;
};

} // namespace qavi
