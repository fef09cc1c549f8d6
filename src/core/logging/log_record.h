#pragma once

#include "core/async/clock.h"

#include <QHashFunctions>
#include <QString>

#include <optional>

namespace qavi {

enum class LogLevel { debug, info, warn, error };

// "D", "I", "W", "E": the label that log lines print.
QChar logLevelLabel(LogLevel level);

enum class LogProvenanceKind { host, device };

// The owner of a record: the host process, or one device of it.
class LogProvenance {
public:
    static LogProvenance host(QString hostId);
    static LogProvenance device(QString hostId, QString deviceId);

    LogProvenanceKind kind() const { return m_kind; }
    const QString &hostId() const { return m_hostId; }
    // Set exactly for a device provenance.
    const std::optional<QString> &deviceId() const { return m_deviceId; }
    bool isHost() const { return m_kind == LogProvenanceKind::host; }

    // "LogProvenance.host(<hostId>)" or "LogProvenance.device(<hostId>, <deviceId>)".
    QString toString() const;

    bool operator==(const LogProvenance &) const = default;

private:
    LogProvenance(LogProvenanceKind kind, QString hostId, std::optional<QString> deviceId)
        : m_kind(kind), m_hostId(std::move(hostId)), m_deviceId(std::move(deviceId))
    {
    }

    LogProvenanceKind m_kind;
    QString m_hostId;
    std::optional<QString> m_deviceId;
};

size_t qHash(const LogProvenance &provenance, size_t seed = 0) noexcept;

// The host id of the single-device process.
inline constexpr auto kSingleDeviceHostId = u"legacy-singleton";

// The host provenance "legacy-singleton": the default provenance of the process logger.
LogProvenance singleDeviceProcessProvenance();
// The device provenance of the single-device process; device id "unpaired" when none or empty.
LogProvenance singleDeviceLogProvenance(const std::optional<QString> &deviceId);

// One log record. Made only by the logger, after redaction; immutable and cheap to copy.
struct LogRecord {
    UtcTime time;
    LogLevel level;
    LogProvenance provenance;
    QString tag;
    QString message;
    std::optional<QString> error;
    std::optional<QString> stackTrace;

    // The log line: "<ISO time> <label> <tag> <message>", then "\n  error: <error>" and one
    // "\n  <line>" per stack line.
    QString toLine() const;
};

// A statement that host records made since `ownedSince` belong to the device holding it.
class OwnedHostBinding {
public:
    // Throws ArgumentError("host") for a device provenance.
    OwnedHostBinding(LogProvenance provenance, UtcTime ownedSince);

    const LogProvenance &provenance() const { return m_provenance; }
    UtcTime ownedSince() const { return m_ownedSince; }
    bool ownsHostRecord(const LogProvenance &recordProvenance, UtcTime recordTime) const;

    bool operator==(const OwnedHostBinding &) const = default;

private:
    LogProvenance m_provenance;
    UtcTime m_ownedSince;
};

bool ownsLogProvenance(const LogProvenance &recordProvenance, UtcTime recordTime, const LogProvenance &owner,
                       const std::optional<OwnedHostBinding> &ownedHost);

} // namespace qavi
