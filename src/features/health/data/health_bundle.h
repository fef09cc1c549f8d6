#pragma once

// The compressed bundle of the device's log files that goes with an explicit run, and the
// correlation that queues the run, has the health uploader send it, then sends the bundle.

#include "core/logging/log_record.h"
#include "features/health/data/health_upload.h"

#include <functional>
#include <optional>
#include <vector>

namespace qavi {

class ApiTransport;

enum class DiagnosticsTrigger { remote, user };
// The text the bundle request's trigger field carries: "remote" or "user".
QString diagnosticsTriggerWireText(DiagnosticsTrigger trigger);

// gzip (level 6, window 15, memory level 8, default strategy) of the joined chunks (oldest
// first), dropping whole older chunks and then the older half of what is left until the result
// fits `maxBytes`. The newest chunk is never dropped whole.
QByteArray compressDiagnosticsBundle(const std::vector<QByteArray> &chunks, qsizetype maxBytes);
// The same, on a worker thread.
Task<QByteArray> compressDiagnosticsBundleInBackground(std::vector<QByteArray> chunks, qsizetype maxBytes);

class CorrelatedDiagnosticsUploader {
public:
    using Guard = std::function<bool()>;
    virtual ~CorrelatedDiagnosticsUploader() = default;
    // The bundle id the service assigned.
    virtual Task<QString> uploadCorrelated(DiagnosticsTrigger trigger, Guard guard, QString runId,
                                           std::optional<QString> note) = 0;
};

// Reads the device's log lines, compresses them and sends them (twice at most).
class DiagnosticsBundleUploader final : public CorrelatedDiagnosticsUploader {
public:
    static constexpr qsizetype kByteBudget = 8388608;
    // One UTF-8 chunk per log file, oldest first; none when on-disk logging is not running.
    using ChunkReader = std::function<Task<std::vector<QByteArray>>()>;

    // ArgumentError ("provenance") unless `provenance` is a device's.
    DiagnosticsBundleUploader(const LogProvenance &provenance, ApiTransport &transport, ChunkReader reader,
                              qsizetype byteBudget = kByteBudget);
    Task<QString> uploadCorrelated(DiagnosticsTrigger trigger, Guard guard, QString runId,
                                   std::optional<QString> note) override;

private:
    Task<QString> send(const QByteArray &gzip, DiagnosticsTrigger trigger, const Guard &guard, const QString &runId,
                       const std::optional<QString> &note);

    ApiTransport *m_transport;
    ChunkReader m_reader;
    qsizetype m_budget;
};

// Refuses a standing-consent run's bundle once the standing consent is off, and narrows the guard
// to "the run is still queued".
class StandingConsentBundleUploader final : public CorrelatedDiagnosticsUploader {
public:
    StandingConsentBundleUploader(HealthDiagnosticQueue &queue, CorrelatedDiagnosticsUploader &inner,
                                  std::function<bool()> standing)
        : m_queue(&queue), m_inner(&inner), m_standing(std::move(standing))
    {
    }
    Task<QString> uploadCorrelated(DiagnosticsTrigger trigger, Guard guard, QString runId,
                                   std::optional<QString> note) override;

private:
    HealthDiagnosticQueue *m_queue;
    CorrelatedDiagnosticsUploader *m_inner;
    std::function<bool()> m_standing;
};

enum class HealthBundleCorrelationStatus { bundleUploaded, bundleUploadedWaitingForHealth, retryScheduled, waitingForHealth, dropped };

struct HealthBundleCorrelationResult {
    HealthBundleCorrelationStatus status = HealthBundleCorrelationStatus::dropped;
    // Set when only the bundle was given up for a local reason without a cause ("on-disk logging
    // is not running", "no local logs to send"): the health run itself went its own way.
    std::optional<QString> localBundleDropReason;
    // With a local drop reason: how the health run itself stood when the bundle was given up.
    bool healthUploaded = false;
    bool healthTerminal = false;
};

class HealthDiagnosticBundleCorrelationOperations {
public:
    virtual ~HealthDiagnosticBundleCorrelationOperations() = default;
    virtual Task<HealthBundleCorrelationResult> submit(std::optional<QString> bundleNote, DiagnosticsTrigger trigger,
                                                       std::optional<UtcTime> expiresAt, HealthDiagnosticRun run,
                                                       std::optional<QString> supportSessionId) = 0;
    // The number of bundles uploaded in this pass.
    virtual Task<int> flushBundles() = 0;
};

class HealthDiagnosticBundleCorrelation final : public HealthDiagnosticBundleCorrelationOperations {
public:
    HealthDiagnosticBundleCorrelation(HealthDiagnosticQueue &queue, HealthDiagnosticQueueUploader &uploader,
                                      CorrelatedDiagnosticsUploader &bundleUploader);

    Task<HealthBundleCorrelationResult> submit(std::optional<QString> bundleNote, DiagnosticsTrigger trigger,
                                               std::optional<UtcTime> expiresAt, HealthDiagnosticRun run,
                                               std::optional<QString> supportSessionId) override;
    Task<int> flushBundles() override;

private:
    // A run's bundle is sent by one upload at a time: a caller that finds one under way for the
    // run waits for it and shares its outcome rather than sending the bundle a second time.
    Task<HealthBundleCorrelationResult> uploadBundle(QString runId, DiagnosticsTrigger trigger, std::optional<UtcTime> now);
    Task<HealthBundleCorrelationResult> sendBundle(QString runId, DiagnosticsTrigger trigger, std::optional<UtcTime> now);

    HealthDiagnosticQueue *m_queue;
    HealthDiagnosticQueueUploader *m_uploader;
    CorrelatedDiagnosticsUploader *m_bundleUploader;
    std::shared_ptr<HealthPairingFence> m_fence;
    KeyedSingleFlight<QString, HealthBundleCorrelationResult> m_bundleSends;
};

} // namespace qavi
