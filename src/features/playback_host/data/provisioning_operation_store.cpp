#include "features/playback_host/data/provisioning_operation_store.h"

#include "core/json/stored_json.h"
#include "core/storage/secure_store.h"
#include "features/playback_host/domain/host_json.h"

namespace qavi {

ProvisioningOperationStoreException::ProvisioningOperationStoreException()
    : std::runtime_error("Provisioning operation state is unavailable.")
{
}

SecureProvisioningOperationStore::SecureProvisioningOperationStore(SecureStore &store, QString scopeSuffix)
    : m_store(store), m_item(kItemPrefix + scopeSuffix)
{
}

Task<std::optional<LocalProvisioningOperation>> SecureProvisioningOperationStore::read()
{
    try {
        const std::optional<QString> stored = co_await m_store.read(m_item);
        if (!stored)
            co_return std::nullopt;
        const auto document = parseJson(stored->toUtf8());
        if (!document)
            throw ProvisioningOperationStoreException();
        co_return LocalProvisioningOperation::fromJson(
            host::requireJsonObject(*document, QStringLiteral("provisioning_operation")));
    } catch (const std::exception &) {
        throw ProvisioningOperationStoreException();
    }
}

Task<> SecureProvisioningOperationStore::write(LocalProvisioningOperation operation)
{
    try {
        co_await m_store.write(m_item, QString::fromUtf8(toCompactJson(operation.toJson())));
        const std::optional<LocalProvisioningOperation> readBack = co_await read();
        if (!readBack || !(readBack->operationId == operation.operationId) || readBack->phase != operation.phase
            || readBack->deviceId != operation.deviceId)
            throw ProvisioningOperationStoreException();
    } catch (const std::exception &) {
        throw ProvisioningOperationStoreException();
    }
}

Task<> SecureProvisioningOperationStore::clear(RecoveryOperationId operationId)
{
    const std::optional<LocalProvisioningOperation> stored = co_await read();
    if (!stored)
        co_return;
    if (!(stored->operationId == operationId))
        throw ProvisioningOperationStoreException();
    try {
        co_await m_store.remove(m_item);
    } catch (const std::exception &) {
        throw ProvisioningOperationStoreException();
    }
}

} // namespace qavi
