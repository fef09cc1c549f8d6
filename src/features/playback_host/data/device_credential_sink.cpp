/*
 * Keeps each device's token, metadata and generation together as one versioned JSON item in the
 * secure store. Reads look for that item first and turn to the older three separate items only
 * when it is absent, rewriting them in the new form on the way. Writes reuse the stored generation
 * and are then read back and compared. Store and parsing errors are translated into the
 * DeviceCredentialStoreException family, so callers can tell "nothing stored" (an empty result)
 * from "could not tell" (an exception).
 */
#include "features/playback_host/data/device_credential_sink.h"

#include "core/json/stored_json.h"
#include "core/storage/secure_store.h"
#include "features/playback_host/data/host_secret_bytes.h"

namespace qavi {

namespace {

// These suffixes are part of the stored format: changing one would leave the items already saved
// under it unreachable.
const QString kRecord = QStringLiteral(".credential_record");
const QString kToken = QStringLiteral(".token");
const QString kMetadata = QStringLiteral(".metadata");
const QString kGeneration = QStringLiteral(".credential_generation");
const QString kStagedToken = QStringLiteral(".migration_staged_token");
const QString kStagedGeneration = QStringLiteral(".migration_staged_credential_generation");

// The keys written here must match those metadataFrom requires, because a single missing key makes
// the whole record count as damaged on the next read.
Json metadataJson(const DeviceProvisioningMetadata &metadata)
{
    Json object = Json::object();
    object["deviceId"] = toStdString(metadata.deviceId());
    object["zoneId"] = toStdString(metadata.zoneId());
    object["zoneName"] = toStdString(metadata.zoneName());
    object["branchId"] = toStdString(metadata.branchId());
    object["branchName"] = toStdString(metadata.branchName());
    object["name"] = toStdString(metadata.name());
    object["platform"] = toStdString(metadata.platform());
    object["status"] = toStdString(metadata.status());
    object["customerId"] = toStdString(metadata.customerId());
    object["customerName"] = toStdString(metadata.customerName());
    object["maxDevices"] = metadata.maxDevices();
    return object;
}

// The metadata of a decoded object, for `deviceId`; DeviceCredentialRecordDamaged otherwise.
DeviceProvisioningMetadata metadataFrom(const Json &object, const QString &deviceId)
{
    if (!object.is_object())
        throw DeviceCredentialRecordDamaged();
    // The order matters: texts are passed on by position to the constructor below, and texts[0]
    // must stay the device id for the comparison with the requested one.
    static const char *const kTexts[] = {"deviceId", "zoneId",   "zoneName", "branchId",   "branchName",
                                         "name",     "platform", "status",   "customerId", "customerName"};
    QStringList texts;
    for (const char *key : kTexts) {
        const auto value = jsonString(object, key);
        if (!value)
            throw DeviceCredentialRecordDamaged();
        texts.append(*value);
    }
    const auto maxDevices = jsonInt64(object, "maxDevices");
    // The upper bound protects the cast to int: 2147483648 is refused here instead of being
    // narrowed. The id comparison rejects metadata that sits under another device's key.
    if (!maxDevices || *maxDevices <= 0 || *maxDevices > std::numeric_limits<int>::max() || texts[0] != deviceId)
        throw DeviceCredentialRecordDamaged();
    try {
        return DeviceProvisioningMetadata(texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6],
                                          texts[7], texts[8], texts[9], int(*maxDevices));
    } catch (const std::exception &) {
        throw DeviceCredentialRecordDamaged();
    }
}

} // namespace

// The messages in this family are fixed texts, so logging what() reveals neither a device id nor a
// token.
DeviceCredentialStoreException::DeviceCredentialStoreException()
    : std::runtime_error("Device credential storage is unavailable.")
{
}

DeviceCredentialRecordDamaged::DeviceCredentialRecordDamaged()
    : DeviceCredentialStoreException("Device credential record is damaged.")
{
}

DeviceCredentialStoreUnreadable::DeviceCredentialStoreUnreadable()
    : DeviceCredentialStoreException("Device credential storage could not be read.")
{
}

QString SecureDeviceCredentialSink::deviceKey(const QString &deviceId)
{
    const QByteArray utf8 = deviceId.toUtf8();
    // The limit counts UTF-8 bytes, not characters: 128 two-byte letters make 256 bytes and pass,
    // 129 make 258 and are refused.
    if (utf8.isEmpty() || utf8.size() > 256)
        throw DeviceCredentialStoreException();
    return QStringLiteral("qavi.playback_host.device.v1.") + base64UrlUnpadded(utf8);
}

Task<std::optional<SecureDeviceCredentialSink::Record>> SecureDeviceCredentialSink::readCurrent(const QString &deviceId)
{
    // Built outside the try, so that an invalid id keeps its own exception instead of being
    // reported as an unreadable store.
    const QString key = deviceKey(deviceId);
    std::optional<QString> stored;
    try {
        stored = co_await m_store.read(key + kRecord);
    } catch (const std::exception &) {
        throw DeviceCredentialStoreUnreadable();
    }
    // An empty result means strictly that no record exists, which is what lets readCommitted go on
    // to the legacy items. A damaged record throws instead, so older data never silently replaces
    // it.
    if (!stored)
        co_return std::nullopt;
    try {
        QByteArray utf8 = stored->toUtf8();
        wipeText(*stored);
        const auto document = parseJson(utf8);
        // Wiped ahead of the checks, so the exit for a damaged document passes through it too.
        wipeBytes(utf8);
        if (!document || !document->is_object())
            throw DeviceCredentialRecordDamaged();
        const auto version = jsonInt64(*document, "version");
        const auto generation = jsonInt64(*document, "generation");
        const auto token = jsonString(*document, "token");
        const auto metadata = document->find("metadata");
        if (!version || *version != 1 || !generation || *generation <= 0 || !token || token->isEmpty()
            || metadata == document->end() || !metadata->is_object())
            throw DeviceCredentialRecordDamaged();
        co_return Record{DeviceScopedCredential{metadataFrom(*metadata, deviceId), *token}, *generation};
    } catch (const DeviceCredentialStoreException &) {
        // This handler has to come first: the family derives from std::exception, and the next one
        // would turn a damaged record into an unreadable store.
        throw;
    } catch (const std::exception &) {
        throw DeviceCredentialStoreUnreadable();
    }
}

// Expects the finished key prefix, not a device id. Each removal has its own try, so one failure
// neither skips the remaining items nor fails the migration that called it.
Task<> SecureDeviceCredentialSink::discardLegacy(const QString &key)
{
    for (const QString &suffix : {kToken, kMetadata, kGeneration}) {
        try {
            co_await m_store.remove(key + suffix);
        } catch (const std::exception &) {
            // Leftovers are tried again on the next read.
        }
    }
}

Task<std::optional<SecureDeviceCredentialSink::Record>> SecureDeviceCredentialSink::migrateLegacy(const QString &deviceId)
{
    const QString key = deviceKey(deviceId);
    try {
        std::optional<QString> token = co_await m_store.read(key + kToken);
        std::optional<QString> metadataText = co_await m_store.read(key + kMetadata);
        std::optional<QString> generationText = co_await m_store.read(key + kGeneration);
        if (!token && !metadataText && !generationText)
            co_return std::nullopt;
        // A partial set cannot yield a credential with its generation, so it is dropped and the
        // device counts as having none.
        if (!token || !metadataText || !generationText) {
            co_await discardLegacy(key);
            co_return std::nullopt;
        }
        bool ok = false;
        const qint64 generation = generationText->toLongLong(&ok);
        // Text such as "abc" or a number beyond 64 bits clears ok; "0" and "-3" parse but fail the
        // range test.
        if (!ok || generation <= 0 || token->isEmpty()) {
            co_await discardLegacy(key);
            co_return std::nullopt;
        }
        const auto document = parseJson(metadataText->toUtf8());
        // Unparsable text throws and leaves the items in place, as does metadata that metadataFrom
        // refuses; valid JSON that is not an object is discarded instead.
        if (!document)
            throw DeviceCredentialRecordDamaged();
        if (!document->is_object()) {
            co_await discardLegacy(key);
            co_return std::nullopt;
        }
        DeviceScopedCredential credential{metadataFrom(*document, deviceId), *token};
        wipeText(*token);
        // The verified write must precede the removal. If it fails, the old items are still there
        // for another attempt; if the process stops between the two steps, the next read finds the
        // new record first.
        co_await writeRecord(credential, generation);
        co_await discardLegacy(key);
        co_return Record{std::move(credential), generation};
    } catch (const DeviceCredentialStoreException &) {
        throw;
    } catch (const std::exception &) {
        throw DeviceCredentialStoreUnreadable();
    }
}

// Both public reads pass through here, so even asking for a generation may write to the store by
// migrating.
Task<std::optional<SecureDeviceCredentialSink::Record>> SecureDeviceCredentialSink::readCommitted(const QString &deviceId)
{
    std::optional<Record> current = co_await readCurrent(deviceId);
    if (current)
        co_return current;
    co_return co_await migrateLegacy(deviceId);
}

Task<std::optional<DeviceScopedCredential>> SecureDeviceCredentialSink::read(QString deviceId)
{
    std::optional<Record> record = co_await readCommitted(deviceId);
    if (!record)
        co_return std::nullopt;
    co_return std::move(record->credential);
}

Task<std::optional<std::int64_t>> SecureDeviceCredentialSink::readCredentialGeneration(QString deviceId)
{
    const std::optional<Record> record = co_await readCommitted(deviceId);
    if (!record)
        co_return std::nullopt;
    co_return record->generation;
}

// Holds the credential by reference across suspensions, so the caller must keep it alive until
// this task finishes.
Task<> SecureDeviceCredentialSink::writeRecord(const DeviceScopedCredential &credential, std::int64_t generation)
{
    try {
        if (generation < 1)
            throw DeviceCredentialStoreException();
        const QString &deviceId = credential.metadata.deviceId();
        const QString key = deviceKey(deviceId);
        Json object = Json::object();
        object["version"] = 1;
        object["generation"] = generation;
        object["token"] = toStdString(credential.token);
        object["metadata"] = metadataJson(credential.metadata);
        QByteArray text = toCompactJson(object);
        object["token"] = std::string();
        QString value = QString::fromUtf8(text);
        wipeBytes(text);
        try {
            co_await m_store.write(key + kRecord, value);
        } catch (...) {
            // The text contains the token, so it is wiped on failure as well as on success before
            // the error travels on.
            wipeText(value);
            throw;
        }
        wipeText(value);
        // Uses readCurrent, not readCommitted: legacy items must not satisfy the check, and
        // migrateLegacy itself calls this method.
        const std::optional<Record> readBack = co_await readCurrent(deviceId);
        if (!readBack || readBack->generation != generation || !readBack->credential.sameAs(credential))
            throw DeviceCredentialStoreException();
    } catch (const DeviceCredentialStoreException &) {
        throw;
    } catch (const std::exception &) {
        throw DeviceCredentialStoreException();
    }
}

Task<> SecureDeviceCredentialSink::write(DeviceScopedCredential credential)
{
    try {
        // A stored generation of 4 is written again as 4; with nothing stored it becomes 1. If the
        // existing record is damaged or unreadable, this throws before anything is overwritten.
        const std::optional<std::int64_t> existing =
            co_await readCredentialGeneration(credential.metadata.deviceId());
        co_await writeRecord(credential, existing.value_or(1));
    } catch (const DeviceCredentialStoreException &) {
        throw;
    } catch (const std::exception &) {
        throw DeviceCredentialStoreException();
    }
}

Task<> SecureDeviceCredentialSink::clear(QString deviceId)
{
    try {
        const QString key = deviceKey(deviceId);
        // Removal happens without reading first, so a damaged record can be cleared too. Unlike
        // discardLegacy, the first failure ends the loop and reaches the caller. Once the record
        // and token are gone, remaining items can no longer be migrated into a credential.
        for (const QString &suffix : {kRecord, kToken, kMetadata, kStagedToken, kStagedGeneration, kGeneration})
            co_await m_store.remove(key + suffix);
        // Goes through the normal read, so a credential surviving in either the current or the
        // legacy form makes the clear fail.
        const std::optional<DeviceScopedCredential> left = co_await read(deviceId);
        if (left)
            throw DeviceCredentialStoreException();
    } catch (const DeviceCredentialStoreException &) {
        throw;
    } catch (const std::exception &) {
        throw DeviceCredentialStoreException();
    }
}

} // namespace qavi
