#pragma once

// What the pairing and sign-in tests share: the fake service on 127.0.0.1, the player's general
// transport over the real HTTP client on virtual time, and the stored credentials in a keychain
// that records the order of its writes and can hold a write until the test lets it go.

#include "core/async/promise.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/onboarding_session.h"
#include "core/network/timed_network_access.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"

#include <QStringList>

#include <optional>

namespace qavi::test {

// A keychain whose writes are recorded ("write <key>") and can be held per key.
class GatedSecureStore final : public SecureStore {
public:
    Task<std::optional<QString>> read(QString key) override { return inner.read(std::move(key)); }
    Task<> write(QString key, QString value) override
    {
        log << u"write " + key;
        if (holdKey == key) {
            hold.emplace();
            const auto released = hold->future();
            co_await released;
        }
        co_await inner.write(std::move(key), std::move(value));
    }
    Task<> remove(QString key) override { return inner.remove(std::move(key)); }

    void release()
    {
        holdKey.clear();
        if (hold)
            std::exchange(hold, std::nullopt)->setValue();
    }
    bool holding() const { return hold.has_value(); }

    InMemorySecureStore inner;
    QStringList log;
    QString holdKey;
    std::optional<Promise<void>> hold;
};

struct OnboardingFixture {
    ManualTime time;
    FakeConnectService service;
    GatedSecureStore secure;
    SecureDeviceTokenStore tokenStore{secure};
    SecurePairedDeviceStore pairedStore{secure};
    SeededDeviceTokenController tokens{tokenStore, time, SeedToken{}};
    PairedDeviceController pairedDevices{pairedStore, time};
    OnboardingSession session;
    TimedNetworkAccess network{time};
    std::unique_ptr<AuthorizedApiTransport> transport =
        createConnectTransport(service.baseUrl(), network, session, tokens);

    std::optional<QString> storedToken() const
    {
        const auto it = secure.inner.items.constFind(SecureDeviceTokenStore::kItemKey);
        return it == secure.inner.items.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    bool hasStoredRecord() const { return secure.inner.items.contains(SecurePairedDeviceStore::kItemKey); }
};

} // namespace qavi::test
