#pragma once

// The identifiers of a provisioning operation and its durable record: canonical UUID texts and
// their 16 wire bytes, the operation id, and the record that says how far an operation has come.

#include "core/json/stored_json.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace qavi {

// The 16 bytes spelled by a canonical UUID text (36 characters, lower-case hexadecimal digits in
// groups of 8-4-4-4-12). Throws RecordFormatError("invalid UUID") for any other text.
QByteArray uuidBytes(const QString &text);
// uuidBytes, then RecordFormatError("invalid UUIDv4") unless version 4 and the RFC 4122 variant.
QByteArray uuidV4Bytes(const QString &text);
// The canonical text of 16 bytes; RecordFormatError("invalid UUID") for another length.
QString uuidText(QByteArrayView bytes);
// True when `text` is a canonical UUIDv4 text.
bool isCanonicalUuidV4(const QString &text);

// The random UUIDv4 that names one provisioning operation.
class RecoveryOperationId {
public:
    // Fills the buffer with cryptographically secure random bytes.
    using RandomSource = std::function<void(QByteArray &buffer)>;

    // A new id from 16 random bytes (the secure random source unless one is given).
    static RecoveryOperationId generate(const RandomSource &random = {});
    // A canonical UUIDv4 text; RecordFormatError as uuidV4Bytes.
    static RecoveryOperationId parse(const QString &text);
    // 16 wire bytes of a UUIDv4; RecordFormatError("invalid provisioning operation identifier").
    static RecoveryOperationId fromWire(QByteArrayView bytes);

    const QString &text() const { return m_text; }
    // A new copy of the 16 bytes for each call.
    QByteArray wireBytes() const { return QByteArray(m_bytes.constData(), m_bytes.size()); }

    bool operator==(const RecoveryOperationId &other) const { return m_text == other.m_text; }

private:
    RecoveryOperationId(QString text, QByteArray bytes) : m_text(std::move(text)), m_bytes(std::move(bytes)) {}

    QString m_text;
    QByteArray m_bytes;
};

enum class LocalProvisioningKind { registration, pairing };
enum class LocalProvisioningPhase { prepared, pairingStarting, dispatching, uncommitted, committed, acknowledged };

QString provisioningKindName(LocalProvisioningKind kind);
QString provisioningPhaseName(LocalProvisioningPhase phase);
// Exactly one of the names above (case matters), else none.
std::optional<LocalProvisioningKind> provisioningKindFromName(const QString &name);
std::optional<LocalProvisioningPhase> provisioningPhaseFromName(const QString &name);

// The durable record of one provisioning operation.
struct LocalProvisioningOperation {
    RecoveryOperationId operationId;
    LocalProvisioningKind kind;
    LocalProvisioningPhase phase;
    QString platform;
    QString appVersion;
    std::optional<QString> zoneId;     // registration only
    std::optional<QString> deviceName; // registration only
    std::optional<QString> deviceId;   // once the service committed the player

    // Members "operationId", "kind", "phase", "platform", "appVersion", then "zoneId",
    // "deviceName" and "deviceId" when present, in this order.
    Json toJson() const;
    // The record of a decoded object; RecordFormatError (empty message) when a rule fails.
    // Members not listed above are ignored.
    static LocalProvisioningOperation fromJson(const Json &object);

    // A copy in `phase`; the device id is replaced only when one is given.
    LocalProvisioningOperation copyWith(LocalProvisioningPhase newPhase,
                                        std::optional<QString> newDeviceId = std::nullopt) const;
};

} // namespace qavi
