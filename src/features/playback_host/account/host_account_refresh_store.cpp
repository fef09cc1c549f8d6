/*
 * Stores or removes the refresh token in the secure store and reports success only after a second
 * read confirms it. Storage errors and failed confirmations both surface as
 * HostAccountRefreshStoreException, so callers need one catch. The unavailable variant refuses
 * both operations.
 */
#include "features/playback_host/account/host_account_refresh_store.h"

#include "core/storage/secure_store.h"

#include <exception>
#include <optional>

namespace qavi {

HostAccountRefreshStoreException::HostAccountRefreshStoreException()
    : std::runtime_error("Host account refresh storage is unavailable.")
{
}

Task<> SecureHostAccountRefreshStore::write(QString refreshToken)
{
    std::optional<QString> readBack;
    try {
        co_await m_store.write(kItem, refreshToken);
        readBack = co_await m_store.read(kItem);
    } catch (const std::exception &) {
        throw HostAccountRefreshStoreException();
    }
    // A missing item reads back as nullopt, which is unequal to any token, so a write that was
    // silently lost fails here.
    if (readBack != refreshToken)
        throw HostAccountRefreshStoreException();
}

Task<> SecureHostAccountRefreshStore::clear()
{
    std::optional<QString> readBack;
    try {
        co_await m_store.remove(kItem);
        readBack = co_await m_store.read(kItem);
    } catch (const std::exception &) {
        throw HostAccountRefreshStoreException();
    }
    if (readBack)
        throw HostAccountRefreshStoreException();
}

Task<> UnavailableHostAccountRefreshStore::write(QString)
{
    throw HostAccountRefreshStoreException();
    // Unreachable, but it makes the function a coroutine, so the exception travels through the
    // task.
    co_return;
}

Task<> UnavailableHostAccountRefreshStore::clear()
{
    throw HostAccountRefreshStoreException();
    co_return;
}

} // namespace qavi
