#pragma once

#include "core/async/cancellation.h"
#include "core/async/clock.h"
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
class Scheduler;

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
// A cleared token ends the scope's pairing at once, although the scope may stand a while longer.
// Only that pairing's own token coming back before the scope began to end takes the end back; any
// other token is a new pairing's, which gets a scope of its own once the old one has ended.
//
// Work that must finish with the scope it started on (a sign-out discarding what the pairing
// queued) holds the end back: a cleared token then ends the scope only once every hold is gone.
//
// With a purge of the pairing's records, the end of a pairing marks the purge pending at once,
// naming the pairing, and the records go once the scope has ended, or, when the process did not
// live to finish that, before the next scope is built. No scope is built while the purge is owed:
// a failed save is tried again, with growing pauses, for as long as a token waits for a scope, so
// that a mark left on disk can never sweep away what a later pairing stored. The process's quit
// tries an owed purge once more. Each scope's token claims the records as the scope is built; a
// start that finds records claimed by another token (their pairing ended while nothing could be
// saved, mark included) owes their purge before it builds the new pairing's scope.
class DeviceScopeHost : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<DeviceScope>(const QString &deviceToken)>;
    // Held while the current scope must not end yet; dropping the last one lets a waiting end go on.
    using EndHold = std::shared_ptr<void>;

    // The pauses between the tries of a purge whose save failed: the first, doubled up to the last.
    static constexpr Duration kFirstPurgeRetry = std::chrono::seconds(2);
    static constexpr Duration kLastPurgeRetry = std::chrono::seconds(60);

    // Borrows `tokens`, `scheduler` (the purge's pauses) and `pairingRecords` (optional), which
    // outlive the host. Builds the first scope at once when there is a token.
    DeviceScopeHost(DeviceTokenSource &tokens, Factory factory, Scheduler &scheduler,
                    PairingRecordsPurge *pairingRecords = nullptr, QObject *parent = nullptr);
    ~DeviceScopeHost() override;

    // The current scope, or null.
    DeviceScope *current() const { return m_current.get(); }

    // The process is ending: after the transitions already queued, ends the current scope with its
    // asynchronous shutdown, then tries a purge still owed once more; no scope is built afterwards,
    // whatever the token does. Idempotent.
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
    // Where the current scope's pairing stands: its token is there (or replaced by another of the
    // same pairing); its token went (its own token may still come back); its scope began to end.
    enum class Pairing { standing, ended, ending };

    void onTokenChanged();
    // `token` arrived while the scope stands: true when it carries on the scope's pairing (the
    // pairing stands, or it ended and this is its own token back, which takes the end and its
    // mark back); false for a new pairing's token.
    bool carriesOnPairing(const QString &token);
    static Task<> transitionOf(QPointer<DeviceScopeHost> self);
    static Task<> closingOf(QPointer<DeviceScopeHost> self);
    Task<> endCurrent();
    static Task<> nextEventLoopTurn(QObject *context);
    Task<> transition();
    // Finishes a purge of an ended pairing's records that is pending. A failed save is logged and
    // tried again after a pause while a token waits for a scope; without one the purge stays owed
    // (and marked) for the next token or the next start.
    Task<> finishPairingPurge();
    // The last try of an owed purge as the process ends; a failure leaves it to the next start.
    Task<> finishPairingPurgeBeforeQuit();
    void releaseHold();
    void wakeUnheld();
    // Completes once no hold is left, or the host is closing.
    Task<> whenUnheld();

    DeviceTokenSource &m_tokens;
    Factory m_factory;
    Scheduler &m_scheduler;
    PairingRecordsPurge *m_pairingRecords = nullptr;
    std::unique_ptr<DeviceScope> m_current;
    Pairing m_pairing = Pairing::standing;
    // The newest token of the current scope's pairing, and the name its purge mark carries.
    QString m_pairingToken;
    QString m_pairingName;
    // Cancelled as the host closes or goes: ends a purge's pause.
    CancellationToken m_closing;
    SerialChain m_transitions;
    bool m_closed = false;
    bool m_destroying = false;
    int m_holds = 0;
    // Answered when the last hold goes or the host closes; the waiting end resumes on the next turn.
    std::shared_ptr<Promise<void>> m_unheld;
};

} // namespace qavi
