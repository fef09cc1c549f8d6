#pragma once

// One signed-in staff account or one pairing approval, as the host acts with it: its tokens, the
// setup transports that carry the access token, and the one token refresh that every caller who
// met an expired token shares. Also the ordered persistence of the account's refresh token.

#include "core/async/serial_chain.h"
#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "core/network/connect_error.h"
#include "qavi/music/v1/auth.pb.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qavi {

class ApiTransport;
class HostAccountRefreshStore;
struct ProvisioningAuthorizationMetadata;

// Whether the work that asks still counts (its sign-in attempt or its session is still the
// current one). An empty test means "no test given".
using AccountCurrencyTest = std::function<bool()>;

// True for a token that can serve as an account's bearer proof: non-empty, without surrounding
// whitespace, and not a device token (which begins with the service's device-token prefix).
bool isAccountBearerProof(const QString &accessToken);

// A refresh of the account's tokens ended the session: the service refused it, or its result
// could not be used or kept. Carries the service error that the caller is to see.
class AccountRefreshRejected : public std::runtime_error {
public:
    explicit AccountRefreshRejected(ConnectError error);
    const ConnectError &error() const { return m_error; }

private:
    ConnectError m_error;
};

// The session or the sign-in attempt that asked is no longer the current one.
class StaleAccountAttempt : public std::runtime_error {
public:
    StaleAccountAttempt();
};

// Writes and clears of the refresh token, one at a time in call order: each waits for the one
// before (whatever its outcome), and a failure reaches only its own caller.
class HostAccountRefreshPersistence {
public:
    // Borrows the store, which outlives this object.
    explicit HostAccountRefreshPersistence(HostAccountRefreshStore &store) : m_store(store) {}

    // With a test: fails with StaleAccountAttempt when the test fails first; when it fails once
    // the token is written, clears the store again and fails with StaleAccountAttempt.
    Task<> write(QString refreshToken, AccountCurrencyTest isCurrent = {});
    // With a test: fails with StaleAccountAttempt when the test fails, before anything is cleared.
    Task<> clear(AccountCurrencyTest isCurrent = {});

private:
    Task<> writeNow(QString refreshToken, AccountCurrencyTest isCurrent);
    Task<> clearNow(AccountCurrencyTest isCurrent);

    HostAccountRefreshStore &m_store;
    SerialChain m_chain;
};

class HostAccountSession : public std::enable_shared_from_this<HostAccountSession> {
public:
    using RefreshFunction = std::function<Task<music::v1::RefreshResponse>(QString refreshToken)>;
    // A setup transport carrying the access token as its bearer proof.
    using TransportFactory = std::function<std::shared_ptr<ApiTransport>(const QString &accessToken)>;

    struct Fields {
        QString accessToken;
        QString refreshToken;
        QString customerId;
        QString customerName;
        // The transport (one object, shared by the three roles) of a signed-in account; none for a
        // pairing approval.
        std::shared_ptr<ApiTransport> transport;
        RefreshFunction refresh;
        TransportFactory transportFactory;
        // Shared by every session of one gateway (and the gateway itself); a pairing approval
        // has its own.
        std::shared_ptr<HostAccountRefreshPersistence> persistence;
        QString authorizationId; // "account-<µs>" or "pairing-<µs>"
        std::optional<QString> fixedLocationId;
        std::optional<QString> fixedDeviceName;
    };

    explicit HostAccountSession(Fields fields);

    // The session of a dashboard approval: no tokens and no transports; every refresh and every
    // transport it would make fails with AccountRefreshRejected (unauthenticated, "Account refresh
    // unavailable"), and its refresh persistence stores nothing. `authorizationId` is
    // "pairing-<µs>".
    static std::shared_ptr<HostAccountSession> pairingApproval(const ProvisioningAuthorizationMetadata &metadata,
                                                               QString authorizationId);

    const QString &accessToken() const { return m_fields.accessToken; }
    const QString &refreshToken() const { return m_fields.refreshToken; }
    const QString &customerId() const { return m_fields.customerId; }
    const QString &customerName() const { return m_fields.customerName; }
    const QString &authorizationId() const { return m_fields.authorizationId; }
    const std::optional<QString> &fixedLocationId() const { return m_fields.fixedLocationId; }
    const std::optional<QString> &fixedDeviceName() const { return m_fields.fixedDeviceName; }
    // The setup transports. A call keeps the one it uses (a refresh replaces them).
    const std::shared_ptr<ApiTransport> &branchTransport() const { return m_fields.transport; }
    const std::shared_ptr<ApiTransport> &zoneTransport() const { return m_fields.transport; }
    const std::shared_ptr<ApiTransport> &deviceTransport() const { return m_fields.transport; }
    HostAccountRefreshPersistence &refreshPersistence() const { return *m_fields.persistence; }
    // 0 at first; goes up by one with each refresh that is applied.
    std::uint64_t refreshGeneration() const { return m_refreshGeneration; }

    // Refreshes the tokens once; callers who come while a refresh runs join it. Fails with
    // StaleAccountAttempt when `isCurrent` fails (first or on the way), AccountRefreshRejected
    // when the service refuses, the answer is unusable or the new refresh token cannot be kept;
    // other errors of the call pass. A result computed for an older generation is dropped.
    Task<> refresh(AccountCurrencyTest isCurrent);

private:
    static Task<> refreshOnce(std::shared_ptr<HostAccountSession> self, AccountCurrencyTest isCurrent);

    Fields m_fields;
    std::uint64_t m_refreshGeneration = 0;
    SingleFlight<> m_inFlight;
};

} // namespace qavi
