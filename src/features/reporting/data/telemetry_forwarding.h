#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/reporting/data/telemetry_log_sink.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class ReportingService;
class TelemetryConsentSource;

// The telemetry sink of one device, attached to the process logger for as long as this object
// lives: made with the consent as it is now, fed the device's buffered records that no earlier
// sink claimed, and kept in step with the consent (a withdrawn consent purges what waits and the
// outbox). The owner rebuilds it when the device's provenance, binding or reporting service
// changes, and awaits close() before destroying it.
class TelemetryLogForwarding : public QObject {
    Q_OBJECT
public:
    // None when no process logger is given (nothing is forwarded then). Throws the sink's
    // ArgumentError when the service's reporter serves another provenance or binding.
    static std::unique_ptr<TelemetryLogForwarding> start(AppLogger *logger, LogProvenance provenance,
                                                         std::optional<OwnedHostBinding> ownedHost,
                                                         const std::shared_ptr<ReportingService> &service,
                                                         TelemetryConsentSource &consent);
    ~TelemetryLogForwarding() override;

    const std::shared_ptr<TelemetryLogSink> &sink() const { return m_sink; }

    // Detaches the sink from the logger and closes it; completes when its last drain has ended.
    Task<> close();

private:
    TelemetryLogForwarding(AppLogger &logger, TelemetryConsentSource &consent, LogProvenance provenance,
                           std::optional<OwnedHostBinding> ownedHost);
    void followConsent();
    void detach();

    AppLogger &m_logger;
    LogProvenance m_provenance;
    std::optional<OwnedHostBinding> m_ownedHost;
    bool m_detached = false;
    QPointer<TelemetryConsentSource> m_consent;
    // Read by the sink's consent test; shared so the test stays valid whatever outlives what.
    std::shared_ptr<bool> m_granted = std::make_shared<bool>(false);
    std::shared_ptr<TelemetryLogSink> m_sink;
};

// Empties the client-log outbox whenever the standing consent turns from granted to anything
// else. The service is asked for when needed (it may still be building); failures are swallowed.
class TelemetryRevocationListener : public QObject {
    Q_OBJECT
public:
    using ServiceSource = std::function<Task<std::shared_ptr<ReportingService>>()>;

    TelemetryRevocationListener(TelemetryConsentSource &consent, ServiceSource service, QObject *parent = nullptr);

private:
    void followConsent();

    QPointer<TelemetryConsentSource> m_consent;
    ServiceSource m_service;
    bool m_granted = false;
};

} // namespace qavi
