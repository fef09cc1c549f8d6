// The host's records in the secure store, as found there. The first byte picks the record:
//  0: the provisioning operation record;
//  1: a player's credential record;
//  2: the installation identity;
//  3: a player's legacy metadata item (beside a legacy token and generation 4);
//  4: the list of provisioning records set aside;
// each read either gives a record or fails with its store's own exception, and a record that was
// read is written back and read again unchanged.

#include "fuzz_store_kit.h"
#include "fuzz_support.h"

#include "core/utils/argument_error.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/provisioning_operation_store.h"

using namespace qavi;

namespace {

// Serves both as the key the credential items are stored under and as the player id inside the
// sample metadata. The two must agree, since readCredential refuses a record whose metadata names
// another player.
const QString kDevice = QStringLiteral("device-1");
const QString kScope = QStringLiteral("fuzz");

// Source of the seeds for selectors 1 and 3. The non-ASCII names make the text take a real trip
// through UTF-8.
DeviceScopedCredential credential()
{
    return DeviceScopedCredential{
        DeviceProvisioningMetadata(kDevice, QStringLiteral("zone-1"), QStringLiteral("Sảnh"),
                                   QStringLiteral("1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9"), QStringLiteral("CN 1"),
                                   QStringLiteral("Quầy"), QStringLiteral("linux"), QStringLiteral("active"),
                                   QStringLiteral("2f1c6a3e-8b9d-4c1e-9a7b-6c5d4e3f2a1b"), QStringLiteral("Hạnh"), 5),
        QStringLiteral("qdv_token")};
}

// A key that is not in the store gives an empty array, since value() falls back to an empty
// string.
QByteArray itemOf(const fuzz::MemoryStore &store, const QString &key)
{
    return store.items.value(key).toUtf8();
}

// Plants the input directly as the stored item, bypassing the store's own write, so that read()
// meets text it did not produce. What it accepts then goes through write() and a second read().
void readOperation(const QByteArray &input)
{
    fuzz::MemoryStore memory;
    SecureProvisioningOperationStore store(memory, kScope);
    // The store holds strings, so bytes that are not valid UTF-8 arrive as replacement characters
    // and not as they were in the input.
    memory.items.insert(store.item(), QString::fromUtf8(input));
    std::optional<LocalProvisioningOperation> record;
    try {
        record = fuzz::finish(store.read());
    } catch (const ProvisioningOperationStoreException &) {
        return;
    }
    // The item was put in place above, even for empty input, so an empty result would mean a
    // stored record was passed off as missing.
    fuzz::check(bool(record), "a stored record read as none");
    fuzz::finish(store.write(*record));
    const auto again = fuzz::finish(store.read());
    fuzz::check(again && again->operationId == record->operationId && again->phase == record->phase
                    && again->kind == record->kind && again->deviceId == record->deviceId
                    && again->zoneId == record->zoneId && again->deviceName == record->deviceName,
                "a record changed on its way back");
}

// One check for both stored forms: the current one is a single item, the legacy one is three items
// under the same device key. After the first read both take the same path, so a legacy credential
// must also survive being written by the current sink.
void readCredential(const QByteArray &input, bool legacy)
{
    fuzz::MemoryStore memory;
    SecureDeviceCredentialSink sink(memory);
    const QString key = SecureDeviceCredentialSink::deviceKey(kDevice);
    // Only the metadata item comes from the input. Token and generation are fixed, so differences
    // in the outcome come from the metadata alone.
    if (legacy) {
        memory.items.insert(key + QStringLiteral(".token"), QStringLiteral("qdv_legacy"));
        memory.items.insert(key + QStringLiteral(".metadata"), QString::fromUtf8(input));
        memory.items.insert(key + QStringLiteral(".credential_generation"), QStringLiteral("4"));
    } else {
        memory.items.insert(key + QStringLiteral(".credential_record"), QString::fromUtf8(input));
    }
    std::optional<DeviceScopedCredential> read;
    try {
        read = fuzz::finish(sink.read(kDevice));
    } catch (const DeviceCredentialStoreException &) {
        return;
    }
    // Reading as none is tolerated for the legacy items only; a current record must either give a
    // credential or throw.
    if (!read) {
        fuzz::check(legacy, "a current record read as none");
        return;
    }
    // The metadata holds a device id of its own, apart from the key it is stored under, so the
    // input can name a different player.
    fuzz::check(read->metadata.deviceId() == kDevice, "a record of another player was read");
    // Taken before the write below, so that the last check can show that writing back an equal
    // credential leaves the generation where it was.
    const auto generation = fuzz::finish(sink.readCredentialGeneration(kDevice));
    fuzz::check(generation && *generation > 0, "a read record has no generation");
    fuzz::finish(sink.write(*read));
    const auto again = fuzz::finish(sink.read(kDevice));
    fuzz::check(again && again->sameAs(*read), "a credential changed on its way back");
    fuzz::check(fuzz::finish(sink.readCredentialGeneration(kDevice)) == generation, "the generation moved");
}

// The set-aside list: it reads or fails as a whole. One that reads takes one more record, keeps the
// ones it had, and lends each of its records back by id without changing; one that does not read is
// kept as it was under a name of its own, and a new list takes the record.
void readSetAside(const QByteArray &input)
{
    fuzz::MemoryStore memory;
    SecureProvisioningOperationStore store(memory, kScope);
    // Kept as the string the store was given, since the unreadable list is later compared with it
    // as text.
    const QString stored = QString::fromUtf8(input);
    memory.items.insert(store.setAsideItem(), stored);
    std::vector<LocalProvisioningOperation> records;
    bool readable = true;
    try {
        records = fuzz::finish(store.readSetAside());
    } catch (const ProvisioningOperationStoreException &) {
        // Records stays empty here, so the size checks below expect a new list: 1 record after the
        // set-aside and 0 after it is forgotten. A readable list of 3 must go to 4 and back to 3.
        readable = false;
    }
    // Gets a fresh id, by which it is recognised in the list, and leaves the optional members
    // empty.
    const LocalProvisioningOperation added{RecoveryOperationId::generate(), LocalProvisioningKind::pairing,
                                           LocalProvisioningPhase::uncommitted, QStringLiteral("linux"),
                                           QStringLiteral("0.15.1"), std::nullopt, std::nullopt, std::nullopt};
    // The set-aside moves the record in the store's current item, so one has to be written there
    // first.
    fuzz::finish(store.write(added));
    const auto moved = fuzz::finish(store.setAside(5));
    fuzz::check(moved && moved->operation && moved->operation->operationId == added.operationId,
                "the record set aside was not the one stored");
    // Holds in both directions: a kept copy is reported if the list could not be read, and none is
    // reported if it could.
    fuzz::check(moved->unreadableListKeptAs.has_value() == !readable, "an unreadable list was not told apart");
    if (moved->unreadableListKeptAs)
        fuzz::check(memory.items.value(*moved->unreadableListKeptAs) == stored, "the unreadable list was not kept");
    fuzz::check(!fuzz::finish(store.read()), "a record set aside is still stored");
    const std::vector<LocalProvisioningOperation> after = fuzz::finish(store.readSetAside());
    // The new record must come last, behind those that were already listed.
    fuzz::check(after.size() == records.size() + 1 && after.back().operationId == added.operationId,
                "the list lost a record");
    // Taken before the loop so that the list can be compared as text afterwards; a changed order
    // or member would show, not just a lost record.
    const QString list = memory.items.value(store.setAsideItem());
    for (const LocalProvisioningOperation &record : after) {
        // Taking back puts the record in the current item and leaves it in the list. The clear at
        // the end of each round empties that item again before the next id is lent.
        fuzz::finish(store.takeBackSetAside(record.operationId));
        const auto lent = fuzz::finish(store.read());
        fuzz::check(lent && lent->operationId == record.operationId, "another record was taken back");
        fuzz::finish(store.clear(record.operationId));
    }
    fuzz::check(memory.items.value(store.setAsideItem()) == list, "a take-back changed the list");
    // Unlike clearing the current item, this takes the record off the list, so the count returns
    // to what it was before the set-aside.
    fuzz::finish(store.forgetSetAside(added.operationId));
    fuzz::check(fuzz::finish(store.readSetAside()).size() == records.size(), "the finished record is still listed");
}

// The identity as an optional: the runner needs a result it can make empty.
Task<std::optional<HostInstallationIdentity>> readOrCreate(SecureHostInstallationIdentityStore &store, QString name)
{
    // The name is a by-value parameter, so it lives in the coroutine frame across suspension. The
    // store is only referenced and must outlive the task; the callers here finish the task at
    // once.
    co_return co_await store.readOrCreate(std::move(name));
}

// Whatever identity is accepted must have the fixed sizes, and asking the store to read or create
// one must return it and not replace it with a new one.
void readIdentity(const QByteArray &input)
{
    fuzz::MemoryStore memory;
    SecureHostInstallationIdentityStore store(memory);
    memory.items.insert(SecureHostInstallationIdentityStore::kItem, QString::fromUtf8(input));
    std::optional<HostInstallationIdentity> identity;
    try {
        identity = fuzz::finish(store.read());
    } catch (const HostInstallationIdentityException &) {
        return;
    } catch (const ArgumentError &) {
        return; // a stored name of the wrong length
    }
    // An empty optional fails here too: the item was stored, so it cannot count as missing.
    fuzz::check(identity && identity->secret().size() == 32 && identity->wireId().size() == 16,
                "an identity of the wrong form was read");
    const auto same = fuzz::finish(readOrCreate(store, identity->name()));
    fuzz::check(same && same->id() == identity->id() && same->secret() == identity->secret(), "the identity changed");
}

} // namespace

// Each seed is a selector byte followed by an item that the real store wrote, so the fuzzer starts
// from accepted records and mutates from there.
std::vector<QByteArray> qaviFuzzSeeds()
{
    fuzz::ensureApplication();
    std::vector<QByteArray> seeds;
    {
        fuzz::MemoryStore memory;
        SecureProvisioningOperationStore store(memory, kScope);
        fuzz::finish(store.write(LocalProvisioningOperation{
            RecoveryOperationId::generate(), LocalProvisioningKind::registration, LocalProvisioningPhase::committed,
            QStringLiteral("linux"), QStringLiteral("0.15.1"), QStringLiteral("zone-1"), QStringLiteral("Quầy"),
            QStringLiteral("device-1")}));
        // Has to be copied before the set-aside below, which takes the record out of this item.
        seeds.push_back(QByteArray(1, '\0') + itemOf(memory, store.item()));
        fuzz::finish(store.setAside(1767225600000));
        seeds.push_back(QByteArray(1, '\4') + itemOf(memory, store.setAsideItem()));
    }
    {
        fuzz::MemoryStore memory;
        SecureDeviceCredentialSink sink(memory);
        fuzz::finish(sink.write(credential()));
        const QString key = SecureDeviceCredentialSink::deviceKey(kDevice);
        const QByteArray record = itemOf(memory, key + QStringLiteral(".credential_record"));
        seeds.push_back(QByteArray(1, '\1') + record);
        // The metadata member alone is the legacy metadata item's form.
        const auto start = record.indexOf("\"metadata\":") + 11;
        // Cuts out the metadata value by position: 11 is the length of the quoted name with its
        // colon, and the final 1 drops the outer closing brace. In {"v":1,"metadata":{"a":2}}, 26
        // bytes long, start is 7 + 11 = 18 and 26 - 18 - 1 = 7 bytes remain: {"a":2}. This works
        // only while metadata is the last member and the text is compact.
        seeds.push_back(QByteArray(1, '\3') + record.mid(start, record.size() - start - 1));
    }
    {
        fuzz::MemoryStore memory;
        SecureHostInstallationIdentityStore store(memory);
        // The store is empty, so this call creates the identity and stores the item the seed is
        // made of.
        fuzz::finish(readOrCreate(store, QStringLiteral("Quầy thu ngân")));
        seeds.push_back(QByteArray(1, '\2') + itemOf(memory, SecureHostInstallationIdentityStore::kItem));
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::ensureApplication();
    const QByteArray input = fuzz::bytesOf(data + 1, size - 1);
    // The remainder makes every first byte valid: 7 picks the identity, just as 2 does. A new
    // record kind needs a larger divisor, which also remaps bytes of existing inputs from 5 up.
    switch (data[0] % 5) {
    case 0:
        readOperation(input);
        break;
    case 1:
        readCredential(input, false);
        break;
    case 2:
        readIdentity(input);
        break;
    case 3:
        readCredential(input, true);
        break;
    // Reached only for remainder 4.
    default:
        readSetAside(input);
        break;
    }
    return 0;
}
