#pragma once

// Where the host keeps the refresh token of the staff account that signed in on it. Only write
// and clear exist: nothing reads the token back to sign in again without the staff member.

#include "core/async/task.h"

#include <QString>

#include <stdexcept>

namespace qavi {

class SecureStore;

// "Host account refresh storage is unavailable."
class HostAccountRefreshStoreException : public std::runtime_error {
public:
    HostAccountRefreshStoreException();
};

class HostAccountRefreshStore {
public:
    virtual ~HostAccountRefreshStore() = default;
    // Both fail only with HostAccountRefreshStoreException.
    virtual Task<> write(QString refreshToken) = 0;
    virtual Task<> clear() = 0;
};

// The token as one item of the secure store (the desktop keyring), never in preferences or a
// file. Every write and every clear is read back: a write counts only when the item then holds
// the token, a clear only when the item is then gone.
class SecureHostAccountRefreshStore final : public HostAccountRefreshStore {
public:
    static inline const QString kItem = QStringLiteral("qavi.playback_host.account.refresh_token");

    // Borrows the store, which outlives this object.
    explicit SecureHostAccountRefreshStore(SecureStore &store) : m_store(store) {}

    Task<> write(QString refreshToken) override;
    Task<> clear() override;

private:
    SecureStore &m_store;
};

// The store behind a pairing approval, which has no refresh token: every operation fails.
class UnavailableHostAccountRefreshStore final : public HostAccountRefreshStore {
public:
    Task<> write(QString refreshToken) override;
    Task<> clear() override;
};

} // namespace qavi
