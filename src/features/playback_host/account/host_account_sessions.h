#pragma once

// The host's account side: the signed-in staff account and its authorization, the pairing codes
// in flight, and the services the other host operations use to act for a customer (the session
// of an authorization id, a call with one token refresh, the location options). Owned by the host
// coordinator, which forwards its account operations here one for one.

#include "core/async/task.h"
#include "core/network/connect_error.h"
#include "features/playback_host/account/host_account_session.h"
#include "features/playback_host/presentation/models/host_setup_models.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qavi {

class Clock;
class DeviceProvisioningCoordinator;
class HostAccountGateway;
struct HostPairingSession;

// Makes a provisioning coordinator whose account calls carry the access token, or none (pairing,
// recovery, acknowledgement). The pointer keeps alive whatever the coordinator runs over.
using HostProvisioningFactory =
    std::function<std::shared_ptr<DeviceProvisioningCoordinator>(std::optional<QString> accessToken)>;

// What the account side needs of the coordinator that owns it.
struct HostAccountHooks {
    // Throws HostPresentationFailure(customerMismatch) when the host belongs to another customer.
    std::function<void(const QString &customerId)> requireCustomerContext;
    // Publishes a fresh snapshot of the host.
    std::function<void()> publish;
};

class HostAccountSessions : public QObject {
    Q_OBJECT
public:
    // Borrows the gateway and the clock, which outlive this object.
    HostAccountSessions(HostAccountGateway &gateway, HostProvisioningFactory provisioning, QString computerName,
                        const Clock &clock, HostAccountHooks hooks, QObject *parent = nullptr);
    ~HostAccountSessions() override;

    // Signs a staff account in, reads its location options and keeps its refresh token; the
    // session and its authorization then become the current ones and a snapshot is published.
    // Fails only with HostPresentationFailure: unknown when a newer sign-in overtook this one
    // (nothing of it becomes current, and a refresh token it wrote is cleared again).
    Task<HostAuthorization> authenticate(QString email, QString password);
    // Starts a pairing code; its lifetime runs on the monotonic clock.
    Task<HostPairingChallenge> beginPairing();
    // Waiting, approved (with the approval's one location and device name) or expired. A code
    // polled after its lifetime is wiped and forgotten without asking the service.
    Task<HostPairingPollResult> pollPairing(QString challengeId);
    // Every pairing session is wiped, then all are forgotten.
    void clearTransientSetup();

    // The session of an authorization id: the approved session of that pairing challenge, or the
    // current account session. HostPresentationFailure(authenticationDenied) when there is none
    // with that id.
    std::shared_ptr<HostAccountSession> accountFor(const QString &authorizationId,
                                                   const std::optional<QString> &challengeId = std::nullopt) const;

    // Runs `call` (which reads the session's transports or tokens when it starts) and, when the
    // service answers "unauthenticated", refreshes the session once (shared with every other caller
    // meeting the same expiry) and runs it once more. Without `isCurrent` the test is "the session
    // is the current account session". A refused refresh clears the stored refresh token, forgets
    // the current account when it is this session, and fails with ConnectError(unauthenticated).
    // StaleAccountAttempt when the session or the attempt stopped being current on the way.
    template<typename T>
    Task<T> withAccountRefresh(std::shared_ptr<HostAccountSession> session, std::function<Task<T>()> call,
                               AccountCurrencyTest isCurrent = {});

    // The zones where the session's customer may register players, in the service's order.
    // HostPresentationFailure(authenticationDenied) for a session without transports.
    static Task<QList<HostLocationOption>> locationsFor(std::shared_ptr<HostAccountSession> session);

    std::shared_ptr<HostAccountSession> currentSession() const { return m_session; }
    const std::optional<HostAuthorization> &currentAuthorization() const { return m_authorization; }
    // Replaces the current authorization (zone quota refreshes and count adjustments); ignored
    // without a current authorization.
    void replaceAuthorization(HostAuthorization authorization);
    // The pairing session of a challenge, or null.
    std::shared_ptr<HostPairingSession> pairingSession(const QString &challengeId) const;

private:
    // Between the unauthenticated answer and the second call: returns when the call is to be made
    // again, throws otherwise.
    static Task<> recoverFromUnauthenticated(QPointer<HostAccountSessions> self,
                                             std::shared_ptr<HostAccountSession> session, std::uint64_t noted,
                                             AccountCurrencyTest explicitTest);
    Task<HostAuthorization> authenticateSteps(QString email, QString password, AccountCurrencyTest isCurrent);
    Task<HostPairingPollResult> pollSteps(std::shared_ptr<HostPairingSession> pairing);
    QString authorizationIdOf(QStringView prefix) const;

    HostAccountGateway &m_gateway;
    HostProvisioningFactory m_provisioning;
    QString m_computerName;
    const Clock &m_clock;
    HostAccountHooks m_hooks;
    std::shared_ptr<HostAccountSession> m_session;
    std::optional<HostAuthorization> m_authorization;
    std::uint64_t m_accountAttempts = 0;
    // Shared with the poll that is reading one while the map changes.
    std::map<QString, std::shared_ptr<HostPairingSession>> m_pairings;
};

template<typename T>
Task<T> HostAccountSessions::withAccountRefresh(std::shared_ptr<HostAccountSession> session,
                                                std::function<Task<T>()> call, AccountCurrencyTest isCurrent)
{
    const QPointer<HostAccountSessions> self(this);
    const std::uint64_t noted = session->refreshGeneration();
    try {
        co_return co_await call();
    } catch (const ConnectError &error) {
        if (error.code() != ConnectCode::unauthenticated)
            throw;
    }
    // Arguments are bound to a named task first: GCC 12 mishandles some temporaries inside co_await.
    Task<> recovered = recoverFromUnauthenticated(self, session, noted, isCurrent);
    co_await std::move(recovered);
    co_return co_await call();
}

} // namespace qavi
