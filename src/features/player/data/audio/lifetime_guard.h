#pragma once

#include <memory>

namespace qavi {

// Tells a suspended coroutine whether the object that started it still exists. The owner holds
// the guard as its last member (so it goes first); a coroutine copies watch() into its frame
// before its first co_await and checks alive() after every one.
class LifetimeGuard {
public:
    class Watch {
    public:
        Watch() = default;
        bool alive() const { return !m_token.expired(); }
        explicit operator bool() const { return alive(); }

    private:
        friend class LifetimeGuard;
        explicit Watch(std::weak_ptr<const char> token) : m_token(std::move(token)) {}
        std::weak_ptr<const char> m_token;
    };

    LifetimeGuard() : m_token(std::make_shared<const char>('\0')) {}
    LifetimeGuard(const LifetimeGuard &) = delete;
    LifetimeGuard &operator=(const LifetimeGuard &) = delete;

    Watch watch() const { return Watch(m_token); }
    // Ends the owner's life early (at the top of its destructor), before members go.
    void end() { m_token.reset(); }

private:
    // Only watches refer to it, weakly.
    std::shared_ptr<const char> m_token;
};

} // namespace qavi
