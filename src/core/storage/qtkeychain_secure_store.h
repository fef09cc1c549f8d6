#pragma once

#include "core/storage/secure_store.h"

namespace qavi {

// The SecureStore over the desktop keyring (QtKeychain, Secret Service on Linux). Every item lives
// under the service name SecureStore::kAccount with its key as the item's key; nothing falls back
// to an unencrypted file. "No such item" is absent; every other failure (no Secret Service, a
// locked or refused keyring) throws SecureStoreError. Holds no state: any number may exist.
class QtKeychainSecureStore final : public SecureStore {
public:
    explicit QtKeychainSecureStore(QString service = SecureStore::kAccount);

    Task<std::optional<QString>> read(QString key) override;
    Task<> write(QString key, QString value) override;
    Task<> remove(QString key) override;

private:
    QString m_service;
};

} // namespace qavi
