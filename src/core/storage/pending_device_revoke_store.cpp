/*
 * Keeps the whole revoke queue as one JSON array in one keychain item, so a change means reading
 * the list, editing it in memory and writing it back. Both put and remove hand that cycle to a
 * mutation chain as a single operation, and share the same reading and writing helpers.
 */
#include "core/storage/pending_device_revoke_store.h"

#include "core/json/stored_json.h"
#include "core/logging/app_logger.h"
#include "core/storage/record_format_error.h"
#include "core/storage/secure_store.h"

namespace qavi {

namespace {

const QString kLogTag = QStringLiteral("device.revoke.queue");

// The records of the stored text; none when anything in it does not decode.
std::optional<QList<PendingDeviceRevoke>> decode(const QString &text)
{
    const auto document = parseJson(text.toUtf8());
    if (!document || !document->is_array())
        return std::nullopt;
    QList<PendingDeviceRevoke> records;
    try {
        for (const auto &element : *document) {
            if (!element.is_object())
                return std::nullopt;
            records.append(PendingDeviceRevoke::fromJson(element));
        }
    } catch (const RecordFormatError &) {
        // Only format errors become none here; other exceptions carry on to the caller.
        return std::nullopt;
    }
    return records;
}

} // namespace

SecurePendingDeviceRevokeStore::SecurePendingDeviceRevokeStore(SecureStore &secureStore)
    : SecurePendingDeviceRevokeStore(secureStore, processMutations())
{
}

SecurePendingDeviceRevokeStore::SecurePendingDeviceRevokeStore(SecureStore &secureStore,
                                                               SerializedStorageMutation &mutations)
    : m_secureStore(secureStore), m_mutations(mutations)
{
}

SerializedStorageMutation &SecurePendingDeviceRevokeStore::processMutations()
{
    // Created on first use and shared from then on. With separate chains, two stores could both
    // read [A], then write [A, B] and [A, C], and the later write would lose the other's record.
    static SerializedStorageMutation chain;
    return chain;
}

Task<QList<PendingDeviceRevoke>> SecurePendingDeviceRevokeStore::readAll()
{
    // Empty text returns before decoding, so it counts as an empty queue and the item is not
    // removed.
    const auto text = co_await m_secureStore.read(kItemKey);
    if (!text || text->isEmpty())
        co_return {};
    if (auto records = decode(*text))
        co_return std::move(*records);
    // Unreadable content is not reported: it goes, and the queue starts empty.
    co_await m_secureStore.remove(kItemKey);
    co_return {};
}

Task<> SecurePendingDeviceRevokeStore::put(PendingDeviceRevoke record)
{
    // Not a coroutine itself: the chain's task is the result (and holds the operation).
    return m_mutations.run([this, record]() -> Task<> {
        auto records = co_await readAll();
        // Taking out the old record before appending moves the device to the end: [A, B, C] with a
        // new A becomes [B, C, A]. It also means that replacing a record in a full queue pushes
        // nothing out.
        records.removeIf([&](const PendingDeviceRevoke &r) { return r.deviceId == record.deviceId; });
        records.append(record);
        // A loop, because the stored list may already be over the limit: 7 stored records plus a
        // new one lose the 3 oldest.
        while (records.size() > kCapacity) {
            // Logged before the removal, while the first record is still the one being dropped.
            Log::warn(kLogTag, QStringLiteral("Pending device revoke queue full; dropped the oldest ")
                                   + records.first().toString());
            records.removeFirst();
        }
        co_await writeList(std::move(records));
    });
}

Task<> SecurePendingDeviceRevokeStore::remove(QString deviceId)
{
    return m_mutations.run([this, deviceId]() -> Task<> {
        auto records = co_await readAll();
        const auto removed = records.removeIf([&](const PendingDeviceRevoke &r) { return r.deviceId == deviceId; });
        if (removed > 0)
            co_await writeList(std::move(records));
    });
}

Task<> SecurePendingDeviceRevokeStore::writeList(QList<PendingDeviceRevoke> records)
{
    // Returning here keeps "[]" from being written back after the item is removed.
    if (records.isEmpty()) {
        co_await m_secureStore.remove(kItemKey);
        co_return;
    }
    Json array = Json::array();
    for (const auto &record : records)
        array.push_back(record.toJson());
    co_await m_secureStore.write(kItemKey, QString::fromUtf8(toCompactJson(array)));
}

} // namespace qavi
