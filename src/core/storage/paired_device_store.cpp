/*
 * Stores the paired-device record as JSON text in one keychain item and offers it in two ways: a
 * controller that reads it for the running program, and a start-up read that also fills in a
 * missing pairing time.
 */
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

Task<std::optional<PairedDeviceInfo>> readSeedPairedDevice(PairedDeviceStore &store, const Clock &clock)
{
    std::optional<PairedDeviceInfo> record;
    try {
        // A record that does not decode lands in the handler too, so start-up goes on without a
        // record and leaves the stored text untouched.
        record = co_await store.read();
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    // A time already present is never replaced, so it stays the same across restarts.
    if (!record || record->pairedAt)
        co_return record;
    PairedDeviceInfo completed = record->copyWith(clock.utcNow());
    try {
        co_await store.write(completed);
    } catch (const std::exception &) {
        // The next start-up completes it again.
    }
    co_return completed;
}

} // namespace qavi
