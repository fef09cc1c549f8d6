#pragma once

#include "core/storage/stored_value_controller.h"

#include <QString>

namespace qavi {

class SecureStore;

// Where the device token is kept: read (none when absent), write(token), clear.
using DeviceTokenStore = StoredValueStore<QString>;

// The device token in the keychain: item "qavi_device_token" of the account "Qavi BGM", the token
// text exactly as received. No state of its own.
class SecureDeviceTokenStore final : public DeviceTokenStore {
public:
    static inline const QString kItemKey = QStringLiteral("qavi_device_token");

    explicit SecureDeviceTokenStore(SecureStore &secureStore) : m_secureStore(secureStore) {}

    Task<std::optional<QString>> read() override;
    Task<> write(QString token) override;
    Task<> clear() override;

private:
    SecureStore &m_secureStore;
};

// What start-up read before anything else existed: the token (or none), or why the keychain
// could not be read. An unreadable keychain is not "unpaired": the controller reads it again.
struct SeedToken {
    std::optional<QString> token;
    std::optional<QString> readError;

    bool operator==(const SeedToken &) const = default;
};

// Reads the token before the scopes exist. A failure the store reports (SecureStoreError) gives a
// seed with readError set; programming errors pass through.
Task<SeedToken> readSeedToken(DeviceTokenStore &store);

} // namespace qavi
