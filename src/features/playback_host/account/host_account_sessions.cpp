/*
 * Runs staff sign-in, the pairing-code flow and the recovery of calls that the service answered
 * with "unauthenticated". Sign-in passes from the gateway through the location query and the
 * token's persistence before session and authorization become current together. A pairing poll
 * instead attaches its approved session to the pairing entry and leaves the current account alone.
 * These flows suspend, so they check that this object or their attempt still counts before they
 * touch members again. The public sign-in and pairing operations turn errors into
 * HostPresentationFailure, while the recovery step throws ConnectError and StaleAccountAttempt for
 * its callers to handle.
 */
#include "features/playback_host/account/host_account_sessions.h"

#include "core/async/clock.h"
#include "core/logging/app_logger.h"
#include "features/playback_host/account/host_account_gateway.h"
#include "features/playback_host/account/host_account_refresh_store.h"
#include "features/playback_host/account/host_pairing_session.h"
#include "features/playback_host/application/host_failure_classifier.h"
#include "features/playback_host/data/device_provisioning_coordinator.h"
#include "gen/qavi/music/v1/branch_service_client.h"
#include "gen/qavi/music/v1/device_service_client.h"
#include "gen/qavi/music/v1/zone_service_client.h"

#include <QHash>

#include <chrono>
#include <exception>
#include <vector>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("playback_host.account");

HostPresentationFailure failureOfKind(HostPresentationFailureKind kind, std::exception_ptr cause = nullptr)
{
    return HostPresentationFailure(kind, std::move(cause));
}

// What the screens see of a failure: a HostPresentationFailure as it is, an overtaken attempt as
// unknown, anything else by its class.
[[noreturn]] void rethrowForScreens(const std::exception_ptr &failure)
{
    // Rethrown so that the catch clauses can sort it by type. Their order matters: the last clause
    // would otherwise also reclassify failures that are already in their final form.
    try {
        std::rethrow_exception(failure);
    } catch (const HostPresentationFailure &) {
        throw;
    } catch (const StaleAccountAttempt &) {
        throw failureOfKind(HostPresentationFailureKind::unknown, failure);
    } catch (...) {
        throw toHostPresentationFailure(failure);
    }
}

bool isBlank(const QString &text)
{
    return text.trimmed().isEmpty();
}

QString text(const std::string &utf8)
{
    return QString::fromStdString(utf8);
}

} // namespace

HostAccountSessions::HostAccountSessions(HostAccountGateway &gateway, HostProvisioningFactory provisioning,
                                         QString computerName, const Clock &clock, HostAccountHooks hooks,
                                         QObject *parent)
    : QObject(parent), m_gateway(gateway), m_provisioning(std::move(provisioning)),
      m_computerName(std::move(computerName)), m_clock(clock), m_hooks(std::move(hooks))
{
}

HostAccountSessions::~HostAccountSessions()
{
    clearTransientSetup();
}

QString HostAccountSessions::authorizationIdOf(QStringView prefix) const
{
    // The number is the clock's tick count since its epoch, so a count of 1700000000000000 with
    // the prefix "pairing-" gives "pairing-1700000000000000".
    return prefix + QString::number(m_clock.utcNow().time_since_epoch().count());
}

Task<HostAuthorization> HostAccountSessions::authenticate(QString email, QString password)
{
    // Each sign-in makes the earlier ones stale: the first notes 1, a second raises the counter to
    // 2, and the first one's test then compares 2 with 1 and fails.
    const std::uint64_t attempt = ++m_accountAttempts;
    const QPointer<HostAccountSessions> self(this);
    // The guarded pointer is asked first, so the test can still be called, and answers false,
    // after this object is destroyed.
    AccountCurrencyTest isCurrent = [self, attempt] { return self && self->m_accountAttempts == attempt; };
    std::exception_ptr failure;
    try {
        Task<HostAuthorization> steps = authenticateSteps(std::move(email), std::move(password), std::move(isCurrent));
        co_return co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    // A free function that uses no member, so it also works when the object went away during the
    // steps.
    rethrowForScreens(failure);
}

Task<HostAuthorization> HostAccountSessions::authenticateSteps(QString email, QString password,
                                                               AccountCurrencyTest isCurrent)
{
    const QPointer<HostAccountSessions> self(this);
    Task<std::shared_ptr<HostAccountSession>> signingIn = m_gateway.signIn(std::move(email), std::move(password));
    std::shared_ptr<HostAccountSession> session = co_await std::move(signingIn);
    // The object may have been destroyed during the sign-in call, and the next line reads a
    // member.
    if (!self)
        throw StaleAccountAttempt();
    // Comes before the token is stored or anything becomes current, so a customer mismatch leaves
    // the host's account state as it was. The hook is called without a check for an empty
    // function, so the owner must supply it, unlike publish.
    m_hooks.requireCustomerContext(session->customerId());

    // The sign-in's own test is passed because this session is not yet the current one; the
    // default test would fail for it as soon as a refresh was needed.
    Task<QList<HostLocationOption>> reading = withAccountRefresh<QList<HostLocationOption>>(
        session, [session] { return locationsFor(session); }, isCurrent);
    QList<HostLocationOption> locations = co_await std::move(reading);

    if (!isCurrent())
        throw StaleAccountAttempt();
    // The token is read from the session only now: the location query may have refreshed it, and
    // the one from the sign-in answer would then be outdated.
    Task<> persisted = session->refreshPersistence().write(session->refreshToken(), isCurrent);
    co_await std::move(persisted);
    // A true answer also proves that this object still exists, which the member assignments below
    // rely on.
    if (!isCurrent())
        throw StaleAccountAttempt();

    HostAuthorization authorization;
    authorization.authorizationId = session->authorizationId();
    authorization.customerName = session->customerName();
    authorization.locations = std::move(locations);
    // Both are set without a suspension between them and before publishing, so the snapshot never
    // pairs a new session with an old authorization.
    m_session = session;
    m_authorization = authorization;
    if (m_hooks.publish)
        m_hooks.publish();
    co_return authorization;
}

Task<QList<HostLocationOption>> HostAccountSessions::locationsFor(std::shared_ptr<HostAccountSession> session)
{
    // Kept for the calls below: a refresh meanwhile may replace the session's transports.
    const std::shared_ptr<ApiTransport> branchTransport = session->branchTransport();
    const std::shared_ptr<ApiTransport> zoneTransport = session->zoneTransport();
    const std::shared_ptr<ApiTransport> deviceTransport = session->deviceTransport();
    // A pairing approval has no transports and ends here, before any request is sent.
    if (!branchTransport || !zoneTransport || !deviceTransport)
        throw failureOfKind(HostPresentationFailureKind::authenticationDenied);

    music::v1::ListBranchesRequest branchesRequest;
    branchesRequest.set_customer_id(session->customerId().toStdString());
    music::v1::ListZonesRequest zonesRequest;
    zonesRequest.set_customer_id(session->customerId().toStdString());
    // Both run together; both must succeed (the first failure is the one reported).
    auto branchesCall = music::v1::BranchServiceClient(*branchTransport).listBranches(branchesRequest);
    auto zonesCall = music::v1::ZoneServiceClient(*zoneTransport).listZones(zonesRequest);
    // The first failure is kept instead of thrown at once, so that the zones call is also awaited
    // to its end before the function leaves.
    std::exception_ptr failure;
    std::optional<music::v1::ListBranchesResponse> branches;
    std::optional<music::v1::ListZonesResponse> zones;
    try {
        branches = co_await std::move(branchesCall);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        zones = co_await std::move(zonesCall);
    } catch (...) {
        // If both calls fail, the error of the branches call stays the reported one.
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);

    // Branches without an id or a readable name are left out, which also drops their zones in the
    // filter further down.
    QHash<QString, QString> branchNames;
    for (const auto &branch : branches->branches()) {
        if (!branch.id().empty() && !isBlank(text(branch.name())))
            branchNames.insert(text(branch.id()), text(branch.name()));
    }

    // Every zone's devices, all together.
    std::vector<Task<music::v1::ListDevicesResponse>> deviceCalls;
    deviceCalls.reserve(size_t(zones->zones_size()));
    // Asks for every zone, even those filtered out later, so that calls, counts and zones share
    // one index.
    for (const auto &zone : zones->zones()) {
        music::v1::ListDevicesRequest request;
        request.set_zone_id(zone.id());
        deviceCalls.push_back(music::v1::DeviceServiceClient(*deviceTransport).listDevices(request));
    }
    std::vector<std::int64_t> deviceCounts;
    for (auto &call : deviceCalls) {
        try {
            const music::v1::ListDevicesResponse devices = co_await std::move(call);
            deviceCounts.push_back(devices.devices_size());
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
            // Keeps the counts aligned with the zones. The 0 never reaches an option, because the
            // stored failure is rethrown after the loop.
            deviceCounts.push_back(0);
        }
    }
    if (failure)
        std::rethrow_exception(failure);

    QList<HostLocationOption> options;
    // The index runs over the unfiltered zones. With counts 2, 0 and 5 and a nameless second zone,
    // the third zone still reads 5, although it becomes only the second option.
    for (int index = 0; index < zones->zones_size(); ++index) {
        const auto &zone = zones->zones(index);
        const QString branchId = text(zone.branch_id());
        // Drops zones that cannot be shown or that allow no devices. A full zone stays in the
        // list: 4 registered of 4 allowed passes this filter.
        if (zone.id().empty() || isBlank(text(zone.name())) || zone.max_devices() <= 0 || !branchNames.contains(branchId))
            continue;
        HostLocationOption option;
        option.locationId = text(zone.id());
        option.branchId = branchId;
        option.branchName = branchNames.value(branchId);
        option.zoneId = text(zone.id());
        option.zoneName = text(zone.name());
        option.registeredCount = deviceCounts[size_t(index)];
        option.allowedCount = zone.max_devices();
        options.append(option);
    }
    co_return options;
}

// Decides whether a call is repeated after an "unauthenticated" answer. Returning means "call
// again"; every other outcome is an exception. It is static and takes a guarded pointer because
// the owner can disappear while the refresh or the clearing is awaited, whereas the session is
// kept alive by its shared pointer.
Task<> HostAccountSessions::recoverFromUnauthenticated(QPointer<HostAccountSessions> self,
                                                       std::shared_ptr<HostAccountSession> session,
                                                       std::uint64_t noted, AccountCurrencyTest explicitTest)
{
    // Without a test from the caller, the session must still be the current account session. A
    // sign-in in progress brings its own test, as its session is not current yet.
    const AccountCurrencyTest isCurrent =
        explicitTest ? explicitTest : AccountCurrencyTest([self, session] { return self && self->m_session == session; });
    if (explicitTest && !explicitTest())
        throw StaleAccountAttempt();
    // Another caller refreshed meanwhile: the call is simply made again.
    if (session->refreshGeneration() != noted)
        co_return;
    if (!isCurrent())
        throw StaleAccountAttempt();

    // The refusal is carried out of the catch block because a handler may not contain co_await,
    // and the clearing below has to be awaited. Errors other than a refusal leave this function
    // directly and keep the session current.
    std::optional<ConnectError> refused;
    try {
        Task<> refreshed = session->refresh(isCurrent);
        co_await std::move(refreshed);
    } catch (const AccountRefreshRejected &rejected) {
        refused = rejected.error();
    }
    if (refused) {
        // The sessions of one gateway share the stored token. Clearing it for a session that has
        // been overtaken could delete the token of the account that replaced it.
        if (isCurrent()) {
            std::exception_ptr notCleared;
            try {
                Task<> clearing = session->refreshPersistence().clear();
                co_await std::move(clearing);
            } catch (const HostAccountRefreshStoreException &) {
                // A failed clear is only logged, so the caller still gets the refusal as the
                // reason.
                notCleared = std::current_exception();
            }
            // A pairing approval never has a stored token; only an account's failure is worth a line.
            if (notCleared && !session->refreshToken().isEmpty())
                Log::warn(kTag, QStringLiteral("Could not clear the host account refresh token"),
                          describeException(notCleared));
        }
        // Compared again because clearing suspends and a newer sign-in may have finished
        // meanwhile; its session must stay. A session that never became current leaves the current
        // account untouched too.
        if (self && self->m_session == session) {
            self->m_session.reset();
            self->m_authorization.reset();
            if (self->m_hooks.publish)
                self->m_hooks.publish();
        }
        // Carries the refusal's message under the code of the original answer, so callers handle
        // an ended session like any other unauthenticated call.
        throw ConnectError(ConnectCode::unauthenticated, refused->message());
    }
    // The refresh may have been started by another caller and run under that caller's test, so
    // this caller's own test is asked before the call is repeated.
    if ((explicitTest && !explicitTest()) || !isCurrent())
        throw StaleAccountAttempt();
}

std::shared_ptr<HostAccountSession> HostAccountSessions::accountFor(const QString &authorizationId,
                                                                    const std::optional<QString> &challengeId) const
{
    std::shared_ptr<HostAccountSession> session;
    // A given challenge id looks only among the pairings and never falls back to the signed-in
    // account. A pairing that is not yet approved has no session and is denied below.
    if (challengeId) {
        const auto it = m_pairings.find(*challengeId);
        if (it != m_pairings.end())
            session = it->second->approved;
    } else {
        session = m_session;
    }
    // The id must match as well: after a new sign-in gives "account-200", a request that still
    // holds "account-100" is denied instead of acting for the new account.
    if (!session || session->authorizationId() != authorizationId)
        throw failureOfKind(HostPresentationFailureKind::authenticationDenied);
    return session;
}

void HostAccountSessions::replaceAuthorization(HostAuthorization authorization)
{
    // Publishes nothing; a caller that wants the screens to see the change has to publish itself.
    if (m_authorization)
        m_authorization = std::move(authorization);
}

std::shared_ptr<HostPairingSession> HostAccountSessions::pairingSession(const QString &challengeId) const
{
    const auto it = m_pairings.find(challengeId);
    return it == m_pairings.end() ? nullptr : it->second;
}

Task<HostPairingChallenge> HostAccountSessions::beginPairing()
{
    const QPointer<HostAccountSessions> self(this);
    std::exception_ptr failure;
    try {
        // Pairing starts before any account is known, so the coordinator is made without an access
        // token.
        std::shared_ptr<DeviceProvisioningCoordinator> coordinator = m_provisioning(std::nullopt);
        ModernPairingSession modern = co_await coordinator->startPairing(m_computerName);
        // With this object gone there is no map left to own the new session, so it is wiped here
        // before the operation is cancelled.
        if (!self) {
            modern.wipe();
            throw OperationCancelled();
        }
        // The lifetime counts from the arrival of the answer: at monotonic second 1000 with 300
        // seconds to live, the code expires at 1300, whatever happens to the wall clock.
        const MonotonicTime expiresAt = m_clock.monotonicNow() + std::chrono::seconds(modern.expiresInSeconds());
        auto pairing = std::make_shared<HostPairingSession>(std::move(coordinator), std::move(modern), expiresAt);
        // Copied out first, because the pairing is moved into the map before the result is built.
        const QString challengeId = pairing->session.pairingSessionId();
        const QString code = pairing->session.code();
        // A new id creates an empty slot. If the id is already present, the old pairing is wiped
        // before it is replaced, since a running poll may still hold it.
        auto &slot = m_pairings[challengeId];
        if (slot)
            slot->wipe();
        slot = std::move(pairing);
        co_return HostPairingChallenge{challengeId, code};
    } catch (...) {
        failure = std::current_exception();
    }
    rethrowForScreens(failure);
}

Task<HostPairingPollResult> HostAccountSessions::pollPairing(QString challengeId)
{
    const auto it = m_pairings.find(challengeId);
    // An unknown challenge is reported as expired, not as an error; a code polled after
    // clearTransientSetup() ends up here.
    if (it == m_pairings.end())
        co_return HostPairingPollResult{HostPairingPollState::expired, std::nullopt};
    // The end of the lifetime is exclusive: a code that expires at 1300 is already expired when
    // the clock reads exactly 1300.
    if (!(it->second->expiresAt > m_clock.monotonicNow())) {
        it->second->wipe();
        m_pairings.erase(it);
        co_return HostPairingPollResult{HostPairingPollState::expired, std::nullopt};
    }
    std::exception_ptr failure;
    try {
        // The steps get their own shared pointer. The iterator must not be used after this point,
        // because the map can change while the service is being asked.
        Task<HostPairingPollResult> steps = pollSteps(it->second);
        co_return co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrowForScreens(failure);
}

Task<HostPairingPollResult> HostAccountSessions::pollSteps(std::shared_ptr<HostPairingSession> pairing)
{
    const QPointer<HostAccountSessions> self(this);
    Task<ProvisioningStatus> polled = pairing->coordinator->pollPairing(pairing->session);
    const ProvisioningStatus status = co_await std::move(polled);
    switch (status.state) {
    // The entry stays in the map, so the same challenge can be polled again.
    case ProvisioningOperationState::pendingAuthorization:
        co_return HostPairingPollResult{HostPairingPollState::waiting, std::nullopt};
    case ProvisioningOperationState::grantAuthorized:
        break;
    // These two states throw instead of returning a poll result, so the screens receive
    // recoveryRequired and not an approval or an expiry.
    case ProvisioningOperationState::committedUnacknowledged:
    case ProvisioningOperationState::acknowledged:
        throw failureOfKind(HostPresentationFailureKind::recoveryRequired);
    case ProvisioningOperationState::expired:
    case ProvisioningOperationState::cancelled:
    case ProvisioningOperationState::receiptExpired:
    case ProvisioningOperationState::revoked:
    case ProvisioningOperationState::unavailable:
        co_return HostPairingPollResult{HostPairingPollState::expired, std::nullopt};
    }
    // A grant without its metadata names no customer and no zone, so no approval can be built from
    // it.
    if (!status.authorization)
        throw failureOfKind(HostPresentationFailureKind::unknown);
    // Asked here because the hook and the id below need this object; the results above use no
    // member.
    if (!self)
        throw OperationCancelled();
    const ProvisioningAuthorizationMetadata &metadata = *status.authorization;
    // Checked before the approval is attached, so a grant for another customer gives this pairing
    // no new session.
    m_hooks.requireCustomerContext(metadata.customerId);
    // This is the session that accountFor() finds by challenge id. Another poll that sees the
    // grant again replaces it under a new id, and the earlier id is then denied.
    pairing->approved = HostAccountSession::pairingApproval(metadata, authorizationIdOf(u"pairing-"));

    HostLocationOption option;
    option.locationId = metadata.zoneId;
    option.branchId = metadata.branchId;
    option.branchName = metadata.branchName;
    option.zoneId = metadata.zoneId;
    option.zoneName = metadata.zoneName;
    // Not a measured count: this path does not ask for the zone's devices.
    option.registeredCount = 0;
    option.allowedCount = metadata.maxDevices;
    option.suggestedDeviceName = metadata.deviceName;
    // Handed to the caller only. The current authorization belongs to the signed-in account and is
    // not changed by a pairing.
    HostAuthorization authorization;
    authorization.authorizationId = pairing->approved->authorizationId();
    authorization.customerName = metadata.customerName;
    authorization.locations = {option};
    authorization.fixedLocationId = metadata.zoneId;
    authorization.fixedDeviceName = metadata.deviceName;
    co_return HostPairingPollResult{HostPairingPollState::approved,
                                    HostPairingApproval{authorization, metadata.zoneId, metadata.deviceName}};
}

void HostAccountSessions::clearTransientSetup()
{
    // Dropping the map entries would not be enough: a poll in progress shares ownership of its
    // pairing, so the contents are wiped explicitly first.
    for (auto &[challengeId, pairing] : m_pairings)
        pairing->wipe();
    m_pairings.clear();
}

} // namespace qavi
