#include "core/storage/paired_device_store.h"

#include "core/json/stored_json.h"
#include "core/storage/record_format_error.h"
#include "core/storage/secure_store.h"

namespace qavi {

Task<std::optional<PairedDeviceInfo>> SecurePairedDeviceStore::read()
{
    const auto text = co_await m_secureStore.read(kItemKey);
    if (!text || text->isEmpty())
        co_return std::nullopt;
    const auto document = parseJson(text->toUtf8());
    if (!document)
        throw RecordFormatError(QStringLiteral("Paired device record is not valid JSON"));
    if (!document->is_object())
        co_return std::nullopt;
    co_return PairedDeviceInfo::fromJson(*document);
}

Task<> SecurePairedDeviceStore::write(PairedDeviceInfo info)
{
    co_await m_secureStore.write(kItemKey, QString::fromUtf8(toCompactJson(info.toJson())));
}

Task<> SecurePairedDeviceStore::clear()
{
    co_await m_secureStore.remove(kItemKey);
}

PairedDeviceController::PairedDeviceController(PairedDeviceStore &store, Scheduler &scheduler, QObject *parent)
    : StoredValueController<PairedDeviceInfo>(store, scheduler, QStringLiteral("app.credentials"),
                                              QStringLiteral("paired-device record"), parent)
{
    startHydrating();
}

} // namespace qavi
