#include "core/storage/device_token_store.h"

#include "core/storage/secure_store.h"

namespace qavi {

Task<std::optional<QString>> SecureDeviceTokenStore::read()
{
    co_return co_await m_secureStore.read(kItemKey);
}

Task<> SecureDeviceTokenStore::write(QString token)
{
    co_await m_secureStore.write(kItemKey, std::move(token));
}

Task<> SecureDeviceTokenStore::clear()
{
    co_await m_secureStore.remove(kItemKey);
}

Task<SeedToken> readSeedToken(DeviceTokenStore &store)
{
    try {
        co_return SeedToken{co_await store.read(), std::nullopt};
    } catch (const SecureStoreError &error) {
        // The controller built on this seed logs it and reads again.
        co_return SeedToken{std::nullopt, QString::fromUtf8(error.what())};
    }
}

} // namespace qavi
