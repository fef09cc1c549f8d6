#pragma once

#include "core/async/task.h"
#include "features/playback_host/domain/provisioning_identifiers.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace qavi {

class SecureStore;

// "Provisioning operation state is unavailable."
class ProvisioningOperationStoreException : public std::runtime_error {
public:
    ProvisioningOperationStoreException();
};

// A record moved out of the way of later setups.
struct ProvisioningOperationSetAside {
    // The secure-store item it is kept under.
    QString item;
    // The record as it decodes; none when it does not.
    std::optional<LocalProvisioningOperation> operation;
    // Where a list found there that did not decode was moved, as it was, before a new list was
    // started; none when the list read.
    std::optional<QString> unreadableListKeptAs;
};

// The one durable record of the provisioning operation under way, in the secure store under
// "qavi.playback_host.provisioning.operation." + a scope suffix given at construction. Every
// write is read back (operation id, phase and device id compared); a record of another operation
// is never deleted.
//
// A record whose setup staff gave up on is set aside rather than deleted: it is kept, as it was
// stored, in a second item (the record's item + ".set-aside") that lists every record set aside,
// oldest first, as a JSON array of {"setAsideAt": <ms since the epoch>, "record": "<stored text>"}.
// Support reads it there, and a later registration for the same zone and name takes it back: a
// copy is stored as the record while its operation is resumed, and it leaves the list only once
// that operation is acknowledged. A resume cut short puts the copy back in the list as it then
// stands, so that what it learned (the player's device id) is kept.
class SecureProvisioningOperationStore {
public:
    static inline const QString kItemPrefix = QStringLiteral("qavi.playback_host.provisioning.operation.");

    // Borrows the store, which outlives this object.
    SecureProvisioningOperationStore(SecureStore &store, QString scopeSuffix);

    const QString &item() const { return m_item; }
    const QString &setAsideItem() const { return m_setAsideItem; }

    // The stored record or none; ProvisioningOperationStoreException when it cannot be read or
    // does not decode.
    Task<std::optional<LocalProvisioningOperation>> read();
    Task<> write(LocalProvisioningOperation operation);
    // Deletes the record of `operationId`; nothing stored is success; a record of another
    // operation fails and stays.
    Task<> clear(RecoveryOperationId operationId);

    // Moves the stored record, as stored (also one that does not decode), to the end of the
    // set-aside list; the record's own item is removed only once the list reads back with it.
    // A list there that does not decode is first moved, as it was, to an item of its own (the
    // list's item + ".unreadable-" + `setAsideAtMs`), and a new list is started: a damaged list
    // never keeps a record from being set aside. None when nothing is stored.
    // ProvisioningOperationStoreException when it cannot be moved (the record then stays where it
    // was).
    Task<std::optional<ProvisioningOperationSetAside>> setAside(std::int64_t setAsideAtMs);
    // The records set aside that decode, oldest first; none when nothing was set aside.
    // ProvisioningOperationStoreException when the list cannot be read or does not decode.
    Task<std::vector<LocalProvisioningOperation>> readSetAside();
    // Stores a copy of the record of `operationId` set aside as the stored record, so that its
    // operation can be resumed; the list keeps it until forgetSetAside.
    // ProvisioningOperationStoreException when another record is stored or none of that operation
    // was set aside (nothing changes then).
    Task<> takeBackSetAside(RecoveryOperationId operationId);
    // Puts the copy taken back for `operationId` back: the list's newest entry of that operation
    // takes the copy as it now stands (its time of setting aside is kept), then the copy is
    // deleted. Nothing stored is success. ProvisioningOperationStoreException when another record
    // is stored or none of that operation is set aside (nothing changes then), or when a step
    // fails.
    Task<> putBackSetAside(RecoveryOperationId operationId);
    // Removes the records of `operationId` from the set-aside list (its operation was finished).
    // Nothing set aside under that id is success.
    Task<> forgetSetAside(RecoveryOperationId operationId);

private:
    SecureStore &m_store;
    QString m_item;
    QString m_setAsideItem;
};

// One entry of the set-aside list.
struct ProvisioningOperationSetAsideEntry {
    std::int64_t setAsideAtMs = 0;
    // The record's text as it was stored.
    QString record;

    bool operator==(const ProvisioningOperationSetAsideEntry &) const = default;
};

// The set-aside list's text and back. RecordFormatError for a text that is not such a list (an
// entry's record text itself is not checked).
QByteArray provisioningSetAsideListText(const std::vector<ProvisioningOperationSetAsideEntry> &entries);
std::vector<ProvisioningOperationSetAsideEntry> parseProvisioningSetAsideList(QByteArrayView text);

} // namespace qavi
