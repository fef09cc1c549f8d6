#pragma once

// The queue of finished health runs as it is stored: the entry record, the file's encoding and
// its strict reader. The reader is a pure function of the file's bytes.

#include "features/health/domain/health_model.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>
#include <vector>

namespace qavi {

enum class HealthQueuePurgePolicy { standingRevocation, temporarySessionEnd, unpair, expiry, uploaded };
QString healthName(HealthQueuePurgePolicy value);

// A bundle note passes unchanged when it has 1 to 256 UTF-16 units; otherwise ArgumentError
// ("bundleNote", "must be 1..256 characters").
std::optional<QString> validatedHealthBundleNote(const std::optional<QString> &note);

struct HealthDiagnosticQueueEntry {
    HealthDiagnosticRun run;
    UtcTime createdAt{};
    std::optional<QString> supportSessionId;
    std::optional<UtcTime> expiresAt;
    HealthQueuePurgePolicy purgePolicy = HealthQueuePurgePolicy::expiry;
    int attemptCount = 0;
    std::optional<UtcTime> nextAttemptAt;
    bool requiresBundle = false;
    bool healthUploaded = false;
    bool healthTerminal = false;
    bool bundleUploaded = false;
    bool bundleTerminal = false;
    int bundleAttemptCount = 0;
    std::optional<UtcTime> bundleNextAttemptAt;
    std::optional<QString> bundleNote;

    // Nothing is left to upload.
    bool isComplete() const
    {
        return (healthUploaded || healthTerminal) && (!requiresBundle || bundleUploaded || bundleTerminal);
    }
    bool isAutomatic() const { return isAutomaticHealthTrigger(run.trigger); }

    bool operator==(const HealthDiagnosticQueueEntry &) const = default;
};

// Every rule of the reader raises it; text form "HealthDiagnosticQueueCorruption(<message>)".
class HealthDiagnosticQueueCorruption : public std::runtime_error {
public:
    explicit HealthDiagnosticQueueCorruption(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

inline constexpr int kHealthQueueMaxEntries = 20;
inline constexpr qsizetype kHealthQueueMaxBytes = 262144;

// The queue file's bytes: compact JSON, keys in a fixed order, optional keys left out.
QByteArray encodeHealthDiagnosticQueue(const std::vector<HealthDiagnosticQueueEntry> &entries);
// The entries in file order, or HealthDiagnosticQueueCorruption.
std::vector<HealthDiagnosticQueueEntry> decodeHealthDiagnosticQueue(QByteArrayView bytes);

// At most 20 entries whose encoding has at most 262144 bytes.
bool healthQueueWithinBounds(const std::vector<HealthDiagnosticQueueEntry> &entries);

} // namespace qavi
