#pragma once

// Shared by the host account tests: the refresh-token store watched and, on request, held or
// failing, and the account side of a host over the fake service and the real keyring.

#include "core/async/promise.h"
#include "core/network/setup_connect_transport_factory.h"
#include "core/storage/qtkeychain_secure_store.h"
#include "features/playback_host/account/host_account_gateway.h"
#include "features/playback_host/account/host_account_refresh_store.h"
#include "features/playback_host/account/host_account_sessions.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/fake_connect_service_accounts.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QStringList>

#include <optional>

namespace qavi::test {

// Records every write and clear that reaches the real store ("write <token>", "clear"); a write
// can be held until the test lets it go, and either operation can be made to fail.
class WatchedRefreshStore final : public HostAccountRefreshStore {
public:
    explicit WatchedRefreshStore(HostAccountRefreshStore &inner) : m_inner(inner) {}

    Task<> write(QString refreshToken) override
    {
        log << u"write " + refreshToken;
        if (holdWrites) {
            const Future<void> release = m_release.future();
            ++heldWrites;
            co_await release;
        }
        if (failWrites)
            throw HostAccountRefreshStoreException();
        co_await m_inner.write(refreshToken);
    }
    Task<> clear() override
    {
        log << QStringLiteral("clear");
        if (failClears)
            throw HostAccountRefreshStoreException();
        co_await m_inner.clear();
    }

    // Lets every held write go on.
    void release()
    {
        holdWrites = false;
        m_release.setValue();
        m_release = Promise<void>();
    }

    QStringList log;
    bool holdWrites = false;
    int heldWrites = 0;
    bool failWrites = false;
    bool failClears = false;

private:
    HostAccountRefreshStore &m_inner;
    Promise<void> m_release;
};

// The account side of one host. The host belongs to `boundCustomer` when it is set.
struct AccountRig {
    FakeConnectService service;
    FakeAccountService accounts{service};
    ManualTime time;
    FakeApiTransport api{service.baseUrl()};
    QNetworkAccessManager network;
    SetupConnectTransportFactory transports{network, service.baseUrl()};
    // Its own keyring service per test program: tests run side by side in one keyring.
    QtKeychainSecureStore keyring{SecureStore::kAccount + u" / " + QCoreApplication::applicationName()};
    SecureHostAccountRefreshStore secureStore{keyring};
    WatchedRefreshStore store{secureStore};
    HostAccountGateway gateway{api, transports, store, time};
    std::optional<QString> boundCustomer;
    int publishes = 0;
    HostProvisioningFactory provisioning = [](std::optional<QString>) {
        return std::shared_ptr<DeviceProvisioningCoordinator>();
    };
    HostAccountSessions sessions{gateway, [this](std::optional<QString> token) { return provisioning(std::move(token)); },
                                 QStringLiteral("Quầy thu ngân"), time, hooks()};

    AccountRig() { await(keyring.remove(SecureHostAccountRefreshStore::kItem)); }
    ~AccountRig()
    {
        store.release();
        drainEvents();
        try {
            await(keyring.remove(SecureHostAccountRefreshStore::kItem));
        } catch (...) {
        }
    }

    HostAccountHooks hooks()
    {
        HostAccountHooks result;
        result.requireCustomerContext = [this](const QString &customerId) {
            if (boundCustomer && *boundCustomer != customerId)
                throw HostPresentationFailure(HostPresentationFailureKind::customerMismatch);
        };
        result.publish = [this] { ++publishes; };
        return result;
    }

    // The refresh token in the keyring, read straight from the Secret Service.
    std::optional<QString> storedToken() { return await(keyring.read(SecureHostAccountRefreshStore::kItem)); }
    size_t calls(const QString &path) const { return service.requestsTo(path).size(); }
};

// The kind of the HostPresentationFailure a task ends with; "none" when it succeeds, "other: …" for
// any other failure.
template<typename T>
QString failureKindOf(Task<T> &&task)
{
    try {
        await(std::move(task));
    } catch (const HostPresentationFailure &failure) {
        return hostPresentationFailureKindName(failure.kind());
    } catch (const std::exception &error) {
        return u"other: " + QString::fromUtf8(error.what());
    }
    return QStringLiteral("none");
}

} // namespace qavi::test
