#include "core/storage/device_token_store.h"

#include "core/logging/app_logger.h"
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
        const QString text = QString::fromUtf8(error.what());
        Log::warn(QStringLiteral("app.startup"), QStringLiteral("Device token unreadable at start; reading it again later"),
                  text);
        co_return SeedToken{std::nullopt, text};
    }
}

} // namespace qavi
