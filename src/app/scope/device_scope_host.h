#pragma once

#include "core/async/promise.h"
#include "core/async/serial_chain.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace qavi {

class DeviceScope;
class DeviceTokenSource;
class PairingRecordsPurge;

// Keeps one DeviceScope for as long as the device has a token: a token appearing builds a
// scope, a different token is handed to it (it restarts its live connection and plays on), a
// cleared token ends it (unpairing). While the token is loading or
// could not be read, the current scope stays. Ending a scope waits for the next turn of the
// event loop (so that whatever reacts to the token change at once, such as the router, has
// reacted, and nothing of the scope is on the call stack), announces it (aboutToEnd: drop every
// reference into it), awaits its shutdown, then destroys it. Transitions run one after another
// and each one follows the token state of the moment it runs, so a burst of changes settles on
// the last.
//
// Work that must finish with the scope it started on (a sign-out discarding what the pairing
// queued) holds the end back: a cleared token then ends the scope only once every hold is gone.
//
// With a purge of the pairing's records, a cleared token marks the purge pending at once, and the
// records go once the scope has ended, or, when the process did not live to finish that, before
// the next scope is built.
class DeviceScopeHost : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<DeviceScope>(const QString &deviceToken)>;
    // Held while the current scope must not end yet; dropping the last one lets a waiting end go on.
    using EndHold = std::shared_ptr<void>;

    // Borrows `tokens` and `pairingRecords` (optional), which outlive the host. Builds the first
    // scope at once when there is a token.
    DeviceScopeHost(DeviceTokenSource &tokens, Factory factory, PairingRecordsPurge *pairingRecords = nullptr,
                    QObject *parent = nullptr);
    ~DeviceScopeHost() override;

    // The current scope, or null.
    DeviceScope *current() const { return m_current.get(); }

    // The process is ending: after the transitions already queued, ends the current scope with its
    // asynchronous shutdown; no scope is built afterwards, whatever the token does. Idempotent.
    Task<> shutdown();

    // Completes when no transition is pending.
    Task<> whenSettled() const { return m_transitions.whenIdle(); }

    // Keeps the current scope from ending (a cleared token waits) while the handle lives. A
    // replaced token does not wait (the scope stays), nor does the process's shutdown: work that
    // holds the end still checks that what it reaches is there. Safe to drop after the host.
    EndHold holdEnd();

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
    // Finishes a purge of an ended pairing's records that is pending; a failure is logged and the
    // mark stays for the next try.
    Task<> finishPairingPurge();
    void releaseHold();
    void wakeUnheld();
    // Completes once no hold is left, or the host is closing.
    Task<> whenUnheld();

    DeviceTokenSource &m_tokens;
    Factory m_factory;
    PairingRecordsPurge *m_pairingRecords = nullptr;
    std::unique_ptr<DeviceScope> m_current;
    SerialChain m_transitions;
    bool m_closed = false;
    bool m_destroying = false;
    int m_holds = 0;
    // Answered when the last hold goes or the host closes; the waiting end resumes on the next turn.
    std::shared_ptr<Promise<void>> m_unheld;
};

} // namespace qavi
