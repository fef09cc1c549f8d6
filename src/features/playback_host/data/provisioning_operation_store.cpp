/*
 * Keeps one provisioning record as JSON text in a secure-store item, and beside it a list of
 * records that were set aside. A record moves to the list through setAside, comes back as a copy
 * through takeBackSetAside, returns through putBackSetAside, and leaves the list through
 * forgetSetAside. Moves write the destination before the source is removed, so a step that fails
 * midway leaves a duplicate rather than a loss. The list keeps each record's raw text, so text
 * that does not decode survives too. Nothing here locks the two items across awaits, so callers
 * run these operations one after another.
 */
#include "features/playback_host/data/provisioning_operation_store.h"

#include "core/json/stored_json.h"
#include "core/storage/record_format_error.h"
#include "core/storage/secure_store.h"
#include "features/playback_host/domain/host_json.h"

#include <algorithm>

namespace qavi {

namespace {

// Throws different exception types depending on which stage refuses the text, so callers either
// fold them into the store's exception or go through decodedOrNone.
LocalProvisioningOperation decodeRecord(const QString &text)
{
    const auto document = parseJson(text.toUtf8());
    if (!document)
        throw ProvisioningOperationStoreException();
    return LocalProvisioningOperation::fromJson(host::requireJsonObject(*document, QStringLiteral("provisioning_operation")));
}

// For list entries and copies where one bad record must not stop the work on the others; the cause
// of the failure is lost.
std::optional<LocalProvisioningOperation> decodedOrNone(const QString &text)
{
    try {
        return decodeRecord(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

QByteArray provisioningSetAsideListText(const std::vector<ProvisioningOperationSetAsideEntry> &entries)
{
    // Starting from an explicit array makes an empty list come out as [], which the parser accepts
    // as a list without entries.
    Json list = Json::array();
    for (const ProvisioningOperationSetAsideEntry &entry : entries) {
        Json object = Json::object();
        object["setAsideAt"] = entry.setAsideAtMs;
        object["record"] = toStdString(entry.record);
        list.push_back(std::move(object));
    }
    return toCompactJson(list);
}

std::vector<ProvisioningOperationSetAsideEntry> parseProvisioningSetAsideList(QByteArrayView text)
{
    const std::optional<Json> document = parseJson(text);
    if (!document || !document->is_array())
        throw RecordFormatError(QStringLiteral("the set-aside provisioning records are not a list"));
    std::vector<ProvisioningOperationSetAsideEntry> entries;
    for (const Json &item : *document) {
        // The object test comes first, so that a list item such as a bare number is refused as
        // badly written instead of being searched for members.
        const std::optional<std::int64_t> at = item.is_object() ? jsonInt64(item, "setAsideAt") : std::nullopt;
        const std::optional<QString> record = item.is_object() ? jsonString(item, "record") : std::nullopt;
        // Exactly these two members are allowed. An entry with a third one is refused, and with it
        // the whole list, because rewriting the list would silently drop what the parser did not
        // take over.
        if (!at || !record || item.size() != 2)
            throw RecordFormatError(QStringLiteral("a set-aside provisioning record is not as written"));
        entries.push_back({*at, *record});
    }
    return entries;
}

ProvisioningOperationStoreException::ProvisioningOperationStoreException()
    : std::runtime_error("Provisioning operation state is unavailable.")
{
}

SecureProvisioningOperationStore::SecureProvisioningOperationStore(SecureStore &store, QString scopeSuffix)
    : m_store(store), m_item(kItemPrefix + scopeSuffix), m_setAsideItem(m_item + u".set-aside")
{
}

Task<std::optional<LocalProvisioningOperation>> SecureProvisioningOperationStore::read()
{
    // Store failures and decoding failures both end as the one exception type, so a caller can
    // tell only a missing record (none) from an unusable one (throws).
    try {
        const std::optional<QString> stored = co_await m_store.read(m_item);
        if (!stored)
            co_return std::nullopt;
        co_return decodeRecord(*stored);
    } catch (const std::exception &) {
        throw ProvisioningOperationStoreException();
    }
}

Task<> SecureProvisioningOperationStore::write(LocalProvisioningOperation operation)
{
    try {
        co_await m_store.write(m_item, QString::fromUtf8(toCompactJson(operation.toJson())));
        // Reading back goes through the full decode, so text that was stored but cannot be decoded
        // also fails the write. Only the id, phase and device id are compared; a failure here does
        // not restore the earlier record.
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
    // Uses the decoding read, so a record that does not decode makes clear throw and stays stored;
    // setAside is the way to move such a record off.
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

namespace {

// The text stored under `item` (the record, the set-aside list); none when nothing is. A failed
// read is the store's failure.
Task<std::optional<QString>> readStoredText(SecureStore &store, QString item)
{
    try {
        co_return co_await store.read(std::move(item));
    } catch (const std::exception &) {
        throw ProvisioningOperationStoreException();
    }
}

// Separates no list at all, which is an empty result, from a list that is there but does not
// parse, which throws. setAside relies on that: a throw from here means the text had a value.
std::vector<ProvisioningOperationSetAsideEntry> parsedOrUnavailable(const std::optional<QString> &text)
{
    if (!text)
        return {};
    try {
        return parseProvisioningSetAsideList(text->toUtf8());
    } catch (const std::exception &) {
        throw ProvisioningOperationStoreException();
    }
}

// The set-aside list as stored; empty when nothing was set aside.
Task<std::vector<ProvisioningOperationSetAsideEntry>> readSetAsideEntries(SecureStore &store, QString item)
{
    const std::optional<QString> text = co_await readStoredText(store, std::move(item));
    co_return parsedOrUnavailable(text);
}

// Writes the text and reads it back.
Task<> writeVerified(SecureStore &store, QString item, QString text)
{
    std::optional<QString> readBack;
    try {
        co_await store.write(item, text);
        readBack = co_await store.read(item);
    } catch (const std::exception &) {
        throw ProvisioningOperationStoreException();
    }
    // An item that reads back as missing compares unequal to the text as well, so it fails in the
    // same way as changed text.
    if (readBack != text)
        throw ProvisioningOperationStoreException();
}

// Writes the list and reads it back.
Task<> writeSetAsideEntries(SecureStore &store, QString item, std::vector<ProvisioningOperationSetAsideEntry> entries)
{
    co_await writeVerified(store, item, QString::fromUtf8(provisioningSetAsideListText(entries)));
}

// An entry that does not decode belongs to no operation, so searches pass over it and
// forgetSetAside leaves it in the list.
bool holdsOperation(const ProvisioningOperationSetAsideEntry &entry, const RecoveryOperationId &operationId)
{
    const std::optional<LocalProvisioningOperation> record = decodedOrNone(entry.record);
    return record && record->operationId == operationId;
}

} // namespace

Task<std::optional<ProvisioningOperationSetAside>> SecureProvisioningOperationStore::setAside(std::int64_t setAsideAtMs)
{
    // The raw text is read instead of calling read(), which would throw on a record that does not
    // decode and so keep it from being set aside.
    const std::optional<QString> stored = co_await readStoredText(m_store, m_item);
    if (!stored)
        co_return std::nullopt;
    // Read outside the try below, so a store that fails to read ends the whole call; only list
    // text that was read but does not parse leads to a new list.
    const std::optional<QString> listText = co_await readStoredText(m_store, m_setAsideItem);
    std::vector<ProvisioningOperationSetAsideEntry> entries;
    std::optional<QString> unreadableKeptAs;
    try {
        entries = parsedOrUnavailable(listText);
    } catch (const ProvisioningOperationStoreException &) {
        // What the list held is still support's, so it is kept as it was under a name of its own
        // before a new list takes its place.
        unreadableKeptAs = m_setAsideItem + u".unreadable-" + QString::number(setAsideAtMs);
    }
    // Done after the handler because co_await is not allowed inside a catch block. The list text
    // has a value whenever this name is set. With setAsideAtMs 1700000000000 the name ends in
    // ".unreadable-1700000000000". If this write fails, the damaged list has not been overwritten
    // yet.
    if (unreadableKeptAs)
        co_await writeVerified(m_store, *unreadableKeptAs, *listText);
    entries.push_back({setAsideAtMs, *stored});
    // The record's own item is removed only after the list has been read back with the new entry.
    // Should the removal fail, the record is in both places, and setting it aside again adds a
    // second entry for the same operation.
    co_await writeSetAsideEntries(m_store, m_setAsideItem, std::move(entries));
    try {
        co_await m_store.remove(m_item);
    } catch (const std::exception &) {
        throw ProvisioningOperationStoreException();
    }
    co_return ProvisioningOperationSetAside{m_setAsideItem, decodedOrNone(*stored), std::move(unreadableKeptAs)};
}

Task<std::vector<LocalProvisioningOperation>> SecureProvisioningOperationStore::readSetAside()
{
    const std::vector<ProvisioningOperationSetAsideEntry> entries = co_await readSetAsideEntries(m_store, m_setAsideItem);
    std::vector<LocalProvisioningOperation> records;
    // Entries that do not decode are skipped here but stay in the stored list.
    for (const ProvisioningOperationSetAsideEntry &entry : entries)
        if (std::optional<LocalProvisioningOperation> record = decodedOrNone(entry.record))
            records.push_back(std::move(*record));
    co_return records;
}

Task<> SecureProvisioningOperationStore::takeBackSetAside(RecoveryOperationId operationId)
{
    // Any stored record blocks the take-back, even one of the same operation, and one that does
    // not decode makes read() throw. The copy therefore never overwrites a record.
    const std::optional<LocalProvisioningOperation> stored = co_await read();
    if (stored)
        throw ProvisioningOperationStoreException();
    const std::vector<ProvisioningOperationSetAsideEntry> entries =
        co_await readSetAsideEntries(m_store, m_setAsideItem);
    // The newest of that operation, should it have been set aside twice.
    const auto found = std::find_if(entries.rbegin(), entries.rend(), [&](const ProvisioningOperationSetAsideEntry &entry) {
        return holdsOperation(entry, operationId);
    });
    if (found == entries.rend())
        throw ProvisioningOperationStoreException();
    // Only the record item is written; the list entry stays, so a resume that breaks off still has
    // its original there.
    co_await write(decodeRecord(found->record));
}

Task<> SecureProvisioningOperationStore::putBackSetAside(RecoveryOperationId operationId)
{
    // Read as raw text because this exact text replaces the entry below.
    const std::optional<QString> stored = co_await readStoredText(m_store, m_item);
    if (!stored)
        co_return;
    const std::optional<LocalProvisioningOperation> copy = decodedOrNone(*stored);
    if (!copy || !(copy->operationId == operationId))
        throw ProvisioningOperationStoreException();
    std::vector<ProvisioningOperationSetAsideEntry> entries = co_await readSetAsideEntries(m_store, m_setAsideItem);
    const auto found = std::find_if(entries.rbegin(), entries.rend(), [&](const ProvisioningOperationSetAsideEntry &entry) {
        return holdsOperation(entry, operationId);
    });
    if (found == entries.rend())
        throw ProvisioningOperationStoreException();
    // Rewritten only when the resume changed the record: an entry it left as it was keeps its text.
    const std::optional<LocalProvisioningOperation> listed = decodedOrNone(found->record);
    // Both sides are compared after decoding and encoding again, so a difference in spacing alone
    // does not count as a change. An entry's time is left as it was, since only its record text is
    // replaced.
    if (!listed || toCompactJson(listed->toJson()) != toCompactJson(copy->toJson())) {
        found->record = *stored;
        co_await writeSetAsideEntries(m_store, m_setAsideItem, std::move(entries));
    }
    // Comes last, so the list already holds the current state when the copy goes. If clearing
    // fails, a second call finds entry and copy equal, skips the rewrite and only clears.
    co_await clear(operationId);
}

Task<> SecureProvisioningOperationStore::forgetSetAside(RecoveryOperationId operationId)
{
    std::vector<ProvisioningOperationSetAsideEntry> entries = co_await readSetAsideEntries(m_store, m_setAsideItem);
    // Removes every entry of the operation, including repeated ones, and keeps the others in their
    // order, which the searches for the newest entry depend on. Removing the last entry leaves []
    // stored, not a missing item.
    const auto kept = std::remove_if(entries.begin(), entries.end(), [&](const ProvisioningOperationSetAsideEntry &entry) {
        return holdsOperation(entry, operationId);
    });
    if (kept == entries.end())
        co_return;
    entries.erase(kept, entries.end());
    co_await writeSetAsideEntries(m_store, m_setAsideItem, std::move(entries));
}

} // namespace qavi
