#pragma once

#include "core/async/serial_chain.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace qavi {

class DeviceScope;
class DeviceTokenSource;

// Keeps one DeviceScope for as long as the device has a token: a token appearing builds a
// scope, a different token is handed to it (it restarts its live connection and plays on), a
// cleared token ends it (unpairing). While the token is loading or
// could not be read, the current scope stays. Ending a scope waits for the next turn of the
// event loop (so that whatever reacts to the token change at once, such as the router, has
// reacted, and nothing of the scope is on the call stack), announces it (aboutToEnd: drop every
// reference into it), awaits its shutdown, then destroys it. Transitions run one after another
// and each one follows the token state of the moment it runs, so a burst of changes settles on
// the last.
class DeviceScopeHost : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<DeviceScope>(const QString &deviceToken)>;

    // Borrows `tokens`, which outlives the host. Builds the first scope at once when there is a token.
    DeviceScopeHost(DeviceTokenSource &tokens, Factory factory, QObject *parent = nullptr);
    ~DeviceScopeHost() override;

    // The current scope, or null.
    DeviceScope *current() const { return m_current.get(); }

    // The process is ending: after the transitions already queued, ends the current scope with its
    // asynchronous shutdown; no scope is built afterwards, whatever the token does. Idempotent.
    Task<> shutdown();

    // Completes when no transition is pending.
    Task<> whenSettled() const { return m_transitions.whenIdle(); }

Q_SIGNALS:
    // The scope is about to shut down and be destroyed: drop every reference into it.
    void aboutToEnd(qavi::DeviceScope *scope);
    // A scope was built or ended; current() tells which.
    void currentChanged();

private:
    void onTokenChanged();
    static Task<> transitionOf(QPointer<DeviceScopeHost> self);
    static Task<> closingOf(QPointer<DeviceScopeHost> self);
    Task<> endCurrent();
    static Task<> nextEventLoopTurn(QObject *context);
    Task<> transition();

    DeviceTokenSource &m_tokens;
    Factory m_factory;
    std::unique_ptr<DeviceScope> m_current;
    SerialChain m_transitions;
    bool m_closed = false;
};

} // namespace qavi
