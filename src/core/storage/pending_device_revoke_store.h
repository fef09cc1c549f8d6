#pragma once

#include "core/async/task.h"
#include "core/storage/pending_device_revoke.h"
#include "core/storage/serialized_storage_mutation.h"

#include <QList>

namespace qavi {

class SecureStore;

// The queue of revokes that still have to reach the service, oldest first.
class PendingDeviceRevokeStore {
public:
    virtual ~PendingDeviceRevokeStore() = default;
    // The queue, oldest first.
    virtual Task<QList<PendingDeviceRevoke>> readAll() = 0;
    // Inserts the record, or replaces the one of the same device (which moves to the newest place).
    virtual Task<> put(PendingDeviceRevoke record) = 0;
    // Removes that device's record, if there is one.
    virtual Task<> remove(QString deviceId) = 0;
};

// The queue in the keychain: item "qavi_pending_device_revokes" of the account "Qavi BGM", a JSON
// array of PendingDeviceRevoke::toJson, oldest first. At most 5 records, one per device; an empty
// queue is no item at all. put and remove run on one chain shared by every instance in the process
// (unless given their own), so a read-modify-write never interleaves with another.
class SecurePendingDeviceRevokeStore final : public PendingDeviceRevokeStore {
public:
    static inline const QString kItemKey = QStringLiteral("qavi_pending_device_revokes");
    static constexpr int kCapacity = 5;

    explicit SecurePendingDeviceRevokeStore(SecureStore &secureStore);
    SecurePendingDeviceRevokeStore(SecureStore &secureStore, SerializedStorageMutation &mutations);

    // The process-wide chain of put and remove.
    static SerializedStorageMutation &processMutations();

    // Content that does not decode (not JSON, not an array, a bad element) is deleted and reads as
    // an empty queue: one bad record discards the queue. Keychain failures reach the caller.
    Task<QList<PendingDeviceRevoke>> readAll() override;
    // Keeps the newest 5; a record pushed out is logged (device id and attempts, never the token).
    Task<> put(PendingDeviceRevoke record) override;
    // Writes only when a record was removed.
    Task<> remove(QString deviceId) override;

private:
    Task<> writeList(QList<PendingDeviceRevoke> records);

    SecureStore &m_secureStore;
    SerializedStorageMutation &m_mutations;
};

} // namespace qavi
