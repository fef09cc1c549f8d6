#pragma once

#include "core/async/task.h"
#include "features/playback_host/domain/provisioning_identifiers.h"

#include <optional>
#include <stdexcept>

namespace qavi {

class SecureStore;

// "Provisioning operation state is unavailable."
class ProvisioningOperationStoreException : public std::runtime_error {
public:
    ProvisioningOperationStoreException();
};

// The one durable record of the provisioning operation under way, in the secure store under
// "qavi.playback_host.provisioning.operation." + a scope suffix given at construction. Every
// write is read back (operation id, phase and device id compared); a record of another operation
// is never deleted.
class SecureProvisioningOperationStore {
public:
    static inline const QString kItemPrefix = QStringLiteral("qavi.playback_host.provisioning.operation.");

    // Borrows the store, which outlives this object.
    SecureProvisioningOperationStore(SecureStore &store, QString scopeSuffix);

    const QString &item() const { return m_item; }

    // The stored record or none; ProvisioningOperationStoreException when it cannot be read or
    // does not decode.
    Task<std::optional<LocalProvisioningOperation>> read();
    Task<> write(LocalProvisioningOperation operation);
    // Deletes the record of `operationId`; nothing stored is success; a record of another
    // operation fails and stays.
    Task<> clear(RecoveryOperationId operationId);

private:
    SecureStore &m_store;
    QString m_item;
};

} // namespace qavi
