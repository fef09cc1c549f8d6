/*
 * Converts provisioning operation identifiers between text and 16 raw bytes, and stores the local
 * state of an operation as JSON. The three ways of making an identifier all end with a text and a
 * byte form that agree and carry the UUID version 4 bits. Reading an operation back goes through
 * the same strict parser and the name lookups, so malformed input ends in a RecordFormatError and
 * not in a partly filled object.
 */
#include "features/playback_host/domain/provisioning_identifiers.h"

#include "core/crypto/secure_random.h"
#include "core/storage/record_format_error.h"

#include <array>

namespace qavi {

namespace {

constexpr std::array<int, 4> kHyphens{8, 13, 18, 23};

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return -1; // upper-case digits are not canonical
}

// The size test comes first because it guards the two index reads. In text form the checks mean
// that the character at index 14 is 4 and the one at index 19 is 8, 9, a or b.
bool hasV4Bits(QByteArrayView bytes)
{
    return bytes.size() == 16 && (quint8(bytes[6]) >> 4) == 4 && (quint8(bytes[8]) & 0xC0) == 0x80;
}

[[noreturn]] void formatError(const char *message)
{
    throw RecordFormatError(QString::fromLatin1(message));
}

// A missing key and an explicit null both count as absent. A value of another type clears ok,
// which is never set back to true here, so one flag can collect the outcome of several calls.
std::optional<QString> optionalText(const Json &object, const char *key, bool &ok)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return toQString(it->get<std::string>());
}

} // namespace

QByteArray uuidBytes(const QString &text)
{
    if (text.size() != 36)
        formatError("invalid UUID");
    QByteArray bytes;
    bytes.reserve(16);
    // Holds the first digit of a pair until the second arrives; -1 means none is waiting. For
    // "4f", 4 is stored, then (4 << 4) | 15 appends 0x4F.
    int high = -1;
    for (int i = 0; i < 36; ++i) {
        // Hyphens are required at these positions and refused elsewhere, where hexValue returns
        // -1. They fall after 8, 12, 16 and 20 digits, all even counts, so no half-read byte spans
        // one.
        if (i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3]) {
            if (text[i] != QLatin1Char('-'))
                formatError("invalid UUID");
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0)
            formatError("invalid UUID");
        if (high < 0) {
            high = value;
        } else {
            bytes.append(char((high << 4) | value));
            high = -1;
        }
    }
    return bytes;
}

QByteArray uuidV4Bytes(const QString &text)
{
    QByteArray bytes = uuidBytes(text);
    if (!hasV4Bits(bytes))
        formatError("invalid UUIDv4");
    return bytes;
}

QString uuidText(QByteArrayView bytes)
{
    if (bytes.size() != 16)
        formatError("invalid UUID");
    static constexpr char kDigits[] = "0123456789abcdef";
    QString text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // These are byte indexes, not text positions: a hyphen goes in front of bytes 4, 6, 8 and
        // 10, giving groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.append(QLatin1Char('-'));
        const auto byte = quint8(bytes[i]);
        text.append(QLatin1Char(kDigits[byte >> 4]));
        text.append(QLatin1Char(kDigits[byte & 0x0F]));
    }
    return text;
}

bool isCanonicalUuidV4(const QString &text)
{
    try {
        uuidV4Bytes(text);
        return true;
    } catch (const RecordFormatError &) {
        return false;
    }
}

RecoveryOperationId RecoveryOperationId::generate(const RandomSource &random)
{
    QByteArray bytes(16, '\0');
    if (random) {
        random(bytes);
        // Brings the array back to 16 bytes if the source changed its length, since the index
        // writes below and uuidText depend on that size.
        if (bytes.size() != 16)
            bytes.resize(16, '\0');
    } else {
        fillSecureRandom(bytes.data(), 16);
    }
    // Overwrites the version and variant bits and keeps the rest: 0xAB becomes 0x4B here, and 0xFF
    // in byte 8 becomes 0xBF. Without this, hasV4Bits would refuse most generated values when they
    // are read back.
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    // Done as its own statement because the bytes are moved in the next one, and the order in
    // which function arguments are evaluated is not fixed.
    QString text = uuidText(bytes);
    return RecoveryOperationId(std::move(text), std::move(bytes));
}

RecoveryOperationId RecoveryOperationId::parse(const QString &text)
{
    QByteArray bytes = uuidV4Bytes(text);
    // The given text can be kept as it is: the parser accepts only lower-case digits with hyphens
    // in place, so it equals what uuidText would produce from these bytes.
    return RecoveryOperationId(text, std::move(bytes));
}

RecoveryOperationId RecoveryOperationId::fromWire(QByteArrayView bytes)
{
    if (!hasV4Bits(bytes))
        formatError("invalid provisioning operation identifier");
    QByteArray copy(bytes.data(), bytes.size());
    QString text = uuidText(copy);
    return RecoveryOperationId(std::move(text), std::move(copy));
}

QString provisioningKindName(LocalProvisioningKind kind)
{
    switch (kind) {
    case LocalProvisioningKind::registration:
        return QStringLiteral("registration");
    case LocalProvisioningKind::pairing:
        return QStringLiteral("pairing");
    }
    return {};
}

QString provisioningPhaseName(LocalProvisioningPhase phase)
{
    switch (phase) {
    case LocalProvisioningPhase::prepared:
        return QStringLiteral("prepared");
    case LocalProvisioningPhase::pairingStarting:
        return QStringLiteral("pairingStarting");
    case LocalProvisioningPhase::dispatching:
        return QStringLiteral("dispatching");
    case LocalProvisioningPhase::uncommitted:
        return QStringLiteral("uncommitted");
    case LocalProvisioningPhase::committed:
        return QStringLiteral("committed");
    case LocalProvisioningPhase::acknowledged:
        return QStringLiteral("acknowledged");
    }
    return {};
}

// Looks names up through provisioningKindName, so both directions share one spelling; a new kind
// must be added to this list to be readable.
std::optional<LocalProvisioningKind> provisioningKindFromName(const QString &name)
{
    for (const auto kind : {LocalProvisioningKind::registration, LocalProvisioningKind::pairing}) {
        if (provisioningKindName(kind) == name)
            return kind;
    }
    return std::nullopt;
}

std::optional<LocalProvisioningPhase> provisioningPhaseFromName(const QString &name)
{
    for (const auto phase : {LocalProvisioningPhase::prepared, LocalProvisioningPhase::pairingStarting,
                             LocalProvisioningPhase::dispatching, LocalProvisioningPhase::uncommitted,
                             LocalProvisioningPhase::committed, LocalProvisioningPhase::acknowledged}) {
        if (provisioningPhaseName(phase) == name)
            return phase;
    }
    return std::nullopt;
}

// Optional members are left out when empty, not written as null; fromJson accepts either form.
Json LocalProvisioningOperation::toJson() const
{
    Json object = Json::object();
    object["operationId"] = toStdString(operationId.text());
    object["kind"] = toStdString(provisioningKindName(kind));
    object["phase"] = toStdString(provisioningPhaseName(phase));
    object["platform"] = toStdString(platform);
    object["appVersion"] = toStdString(appVersion);
    if (zoneId)
        object["zoneId"] = toStdString(*zoneId);
    if (deviceName)
        object["deviceName"] = toStdString(*deviceName);
    if (deviceId)
        object["deviceId"] = toStdString(*deviceId);
    return object;
}

LocalProvisioningOperation LocalProvisioningOperation::fromJson(const Json &object)
{
    if (!object.is_object())
        throw RecordFormatError(QString());
    const auto operationIdText = jsonString(object, "operationId");
    const auto platform = jsonString(object, "platform");
    const auto appVersion = jsonString(object, "appVersion");
    const auto kindName = jsonString(object, "kind");
    const auto phaseName = jsonString(object, "phase");
    if (!operationIdText || !platform || !appVersion || !kindName || !phaseName)
        throw RecordFormatError(QString());
    const auto kind = provisioningKindFromName(*kindName);
    const auto phase = provisioningPhaseFromName(*phaseName);
    if (!kind || !phase)
        throw RecordFormatError(QString());
    bool ok = true;
    auto zoneId = optionalText(object, "zoneId", ok);
    auto deviceName = optionalText(object, "deviceName", ok);
    auto deviceId = optionalText(object, "deviceId", ok);
    if (!ok)
        throw RecordFormatError(QString());
    std::optional<RecoveryOperationId> id;
    // Catches the parser's error to replace its message, so a bad identifier is reported in the
    // same way as the other malformed members.
    try {
        id = RecoveryOperationId::parse(*operationIdText);
    } catch (const RecordFormatError &) {
        throw RecordFormatError(QString());
    }
    return LocalProvisioningOperation{*id, *kind, *phase, *platform, *appVersion,
                                      std::move(zoneId), std::move(deviceName), std::move(deviceId)};
}

// An omitted device id keeps the current one, so this call can set or replace an id but not clear
// it. The phase is taken as given, without a check that it follows the current one.
LocalProvisioningOperation LocalProvisioningOperation::copyWith(LocalProvisioningPhase newPhase,
                                                                std::optional<QString> newDeviceId) const
{
    LocalProvisioningOperation copy = *this;
    copy.phase = newPhase;
    if (newDeviceId)
        copy.deviceId = std::move(newDeviceId);
    return copy;
}

} // namespace qavi
