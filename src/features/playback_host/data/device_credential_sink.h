#pragma once

// One credential record per player of the host in the secure store: its device token with the
// verified facts about it and the credential generation. Items of the older three-item form are
// migrated on first read.

#include "core/async/task.h"
#include "features/playback_host/domain/device_provisioning_values.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace qavi {

class SecureStore;

// "Device credential storage is unavailable."
class DeviceCredentialStoreException : public std::runtime_error {
public:
    DeviceCredentialStoreException();

protected:
    explicit DeviceCredentialStoreException(const char *message) : std::runtime_error(message) {}
};

// "Device credential record is damaged."
class DeviceCredentialRecordDamaged : public DeviceCredentialStoreException {
public:
    DeviceCredentialRecordDamaged();
};

// "Device credential storage could not be read."
class DeviceCredentialStoreUnreadable : public DeviceCredentialStoreException {
public:
    DeviceCredentialStoreUnreadable();
};

// Items per player under "qavi.playback_host.device.v1." + unpadded base64url of the device id's
// UTF-8: ".credential_record" (JSON {"version":1,"generation","token","metadata":{…}}), and the
// legacy ".token", ".metadata", ".credential_generation" (plus migration leftovers, only ever
// deleted). A device id must have 1 to 256 UTF-8 bytes, else DeviceCredentialStoreException.
class SecureDeviceCredentialSink {
public:
    // Borrows the store, which outlives this object.
    explicit SecureDeviceCredentialSink(SecureStore &store) : m_store(store) {}
    virtual ~SecureDeviceCredentialSink() = default;

    // The item key prefix of a player ("qavi.playback_host.device.v1.<base64url>").
    static QString deviceKey(const QString &deviceId);

    // The committed credential of the player, or none.
    // Virtual, with write, so that a test can stand in a store that reads back something else.
    virtual Task<std::optional<DeviceScopedCredential>> read(QString deviceId);
    // The generation of the committed credential, or none.
    Task<std::optional<std::int64_t>> readCredentialGeneration(QString deviceId);
    // Stores the credential under its metadata's device id, keeping the player's generation (1 for
    // a first credential), and reads it back.
    virtual Task<> write(DeviceScopedCredential credential);
    // Removes every item of the player and proves nothing is left.
    Task<> clear(QString deviceId);

private:
    struct Record {
        DeviceScopedCredential credential;
        std::int64_t generation;
    };

    Task<std::optional<Record>> readCommitted(const QString &deviceId);
    Task<std::optional<Record>> readCurrent(const QString &deviceId);
    Task<std::optional<Record>> migrateLegacy(const QString &deviceId);
    Task<> writeRecord(const DeviceScopedCredential &credential, std::int64_t generation);
    Task<> discardLegacy(const QString &key);

    SecureStore &m_store;
};

} // namespace qavi
