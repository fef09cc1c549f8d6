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
        // Awaited into a local first: GCC 12 destroys a co_await result that sits inside a braced
        // initialiser twice once the read really suspends (the keyring answers later), which freed
        // the token's string twice on every start of a paired player.
        std::optional<QString> token = co_await store.read();
        co_return SeedToken{std::move(token), std::nullopt};
    } catch (const SecureStoreError &error) {
        // The controller built on this seed logs it and reads again.
        co_return SeedToken{std::nullopt, QString::fromUtf8(error.what())};
    }
}

} // namespace qavi
