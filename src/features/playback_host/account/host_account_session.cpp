/*
 * Holds an account's tokens, renews them on request and puts changes to the stored refresh token
 * in order. A refresh calls the service, checks the answer, persists the new refresh token, makes
 * a transport and only then replaces the session's fields. Work that suspends asks its currency
 * test again afterwards, because another sign-in may have taken over meanwhile. A pairing approval
 * uses the same class with functions and a store that refuse everything.
 */
#include "features/playback_host/account/host_account_session.h"

#include "features/playback_host/account/host_account_refresh_store.h"
#include "features/playback_host/data/recovery_receipt.h"
#include "features/playback_host/domain/device_provisioning_values.h"

#include <exception>

namespace qavi {

namespace {

// No test given counts as current, so unconditional callers share the same code path.
bool passes(const AccountCurrencyTest &isCurrent)
{
    return !isCurrent || isCurrent();
}

AccountRefreshRejected rejected(const QString &message)
{
    return AccountRefreshRejected(ConnectError(ConnectCode::unauthenticated, message));
}

} // namespace

bool isAccountBearerProof(const QString &accessToken)
{
    return !accessToken.isEmpty() && accessToken.trimmed() == accessToken
        && !accessToken.startsWith(deviceTokenPrefix());
}

AccountRefreshRejected::AccountRefreshRejected(ConnectError error)
    : std::runtime_error("Account refresh was rejected"), m_error(std::move(error))
{
}

StaleAccountAttempt::StaleAccountAttempt() : std::runtime_error("The account attempt is no longer current") {}

Task<> HostAccountRefreshPersistence::write(QString refreshToken, AccountCurrencyTest isCurrent)
{
    // The token and the test are copied into the queued step, which may start only after earlier
    // writes and clears have finished.
    Task<> queued = m_chain.run([this, refreshToken, isCurrent] { return writeNow(refreshToken, isCurrent); });
    co_await std::move(queued);
}

Task<> HostAccountRefreshPersistence::clear(AccountCurrencyTest isCurrent)
{
    Task<> queued = m_chain.run([this, isCurrent] { return clearNow(isCurrent); });
    co_await std::move(queued);
}

Task<> HostAccountRefreshPersistence::writeNow(QString refreshToken, AccountCurrencyTest isCurrent)
{
    if (!passes(isCurrent))
        throw StaleAccountAttempt();
    co_await m_store.write(refreshToken);
    // The attempt can be overtaken while the store is writing. The undo goes straight to the
    // store, inside the same queued step: going through clear() would queue behind this very step
    // and wait for itself.
    if (!passes(isCurrent)) {
        co_await m_store.clear();
        throw StaleAccountAttempt();
    }
}

Task<> HostAccountRefreshPersistence::clearNow(AccountCurrencyTest isCurrent)
{
    if (!passes(isCurrent))
        throw StaleAccountAttempt();
    co_await m_store.clear();
}

HostAccountSession::HostAccountSession(Fields fields) : m_fields(std::move(fields)) {}

std::shared_ptr<HostAccountSession> HostAccountSession::pairingApproval(const ProvisioningAuthorizationMetadata &metadata,
                                                                        QString authorizationId)
{
    static const QString kUnavailable = QStringLiteral("Account refresh unavailable");
    // One store for every approval: it holds nothing and refuses everything.
    static UnavailableHostAccountRefreshStore unavailableStore;
    Fields fields;
    fields.customerId = metadata.customerId;
    fields.customerName = metadata.customerName;
    fields.refresh = [](QString) -> Task<music::v1::RefreshResponse> {
        // The throw always happens; the co_return below it makes the lambda a coroutine, so the
        // refusal arrives through the task like that of a real refresh call.
        throw rejected(kUnavailable);
        co_return music::v1::RefreshResponse();
    };
    fields.transportFactory = [](const QString &) -> std::shared_ptr<ApiTransport> { throw rejected(kUnavailable); };
    // A persistence of its own keeps the approval's operations out of the queue that account
    // sessions share.
    fields.persistence = std::make_shared<HostAccountRefreshPersistence>(unavailableStore);
    fields.authorizationId = std::move(authorizationId);
    fields.fixedLocationId = metadata.zoneId;
    fields.fixedDeviceName = metadata.deviceName;
    return std::make_shared<HostAccountSession>(std::move(fields));
}

Task<> HostAccountSession::refresh(AccountCurrencyTest isCurrent)
{
    if (!passes(isCurrent))
        throw StaleAccountAttempt();
    // Keeps the session alive for the shared run, even if the caller that started it lets go of
    // its pointer.
    auto self = shared_from_this();
    // The run uses the test of the caller that started it. A caller that joins has its own test
    // asked only before joining, so it must ask again once the refresh is done.
    Task<> joined = m_inFlight.run([self, isCurrent] { return refreshOnce(self, isCurrent); });
    co_await std::move(joined);
}

Task<> HostAccountSession::refreshOnce(std::shared_ptr<HostAccountSession> self, AccountCurrencyTest isCurrent)
{
    // Noted before the call, to recognise at the end whether another refresh was applied in
    // between.
    const std::uint64_t noted = self->m_refreshGeneration;
    std::optional<music::v1::RefreshResponse> response;
    try {
        response = co_await self->m_fields.refresh(self->m_fields.refreshToken);
    } catch (const ConnectError &error) {
        // Only these two codes mean that the service refused the account. Other errors, such as a
        // lost connection, pass unchanged and leave the session's tokens as they were.
        if (error.code() == ConnectCode::unauthenticated || error.code() == ConnectCode::permissionDenied)
            throw AccountRefreshRejected(error);
        throw;
    }
    if (!passes(isCurrent))
        throw StaleAccountAttempt();
    const QString accessToken = QString::fromStdString(response->access_token());
    const QString refreshToken = QString::fromStdString(response->refresh_token());
    if (!isAccountBearerProof(accessToken) || refreshToken.isEmpty())
        throw rejected(QStringLiteral("Account refresh was rejected"));
    if (!passes(isCurrent))
        throw StaleAccountAttempt();
    bool kept = true;
    try {
        co_await self->m_fields.persistence->write(refreshToken);
    } catch (const HostAccountRefreshStoreException &) {
        // Only the store's own exception counts as "not kept"; the session's fields are still
        // untouched at this point.
        kept = false;
    }
    if (!kept)
        throw rejected(QStringLiteral("Account refresh could not persist"));
    if (!passes(isCurrent))
        throw StaleAccountAttempt();
    // Made before any field changes: if the factory throws, the old tokens and the old transport
    // still belong together.
    std::shared_ptr<ApiTransport> transport = self->m_fields.transportFactory(accessToken);
    // With noted 0 and a generation that is now 1, newer tokens are already in place and this
    // result is dropped.
    if (self->m_refreshGeneration != noted)
        co_return;
    // Nothing suspends between these assignments, so resumed code finds tokens, transport and
    // generation changed together.
    self->m_fields.accessToken = accessToken;
    self->m_fields.refreshToken = refreshToken;
    self->m_fields.transport = std::move(transport);
    ++self->m_refreshGeneration;
}

} // namespace qavi
