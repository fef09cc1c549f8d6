#pragma once

#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "core/logging/log_record.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace qavi {

class ApiTransport;
class Clock;
class DeviceReporting;
class Scheduler;
class TelemetryConsentSource;

// Keeps the device's reporting running: starts it, starts it again when the device's telemetry
// identity changes (the running instance is disposed first; its outbox files carry over to the
// next), and stops it in order at the end. Starts and the shutdown run one after another.
class DeviceReportingRunner : public QObject {
    Q_OBJECT
public:
    // Whose records the device's telemetry carries.
    struct Identity {
        LogProvenance provenance;                 // a device's provenance
        std::optional<OwnedHostBinding> ownedHost;
        bool operator==(const Identity &) const = default;
    };
    // All borrowed; each outlives the runner.
    struct Inputs {
        ApiTransport &transport;          // the device transport ("Device" credential)
        QString folder;                   // the device's "reporting" folder
        AppLogger &processLogger;         // where the telemetry sink attaches
        TelemetryConsentSource &consent;
        const Clock &clock;
        Scheduler &scheduler;
    };

    explicit DeviceReportingRunner(Inputs inputs, QObject *parent = nullptr);
    ~DeviceReportingRunner() override;

    // Runs reporting under `identity` once the queued work has ended; a running instance under
    // another identity is replaced, one under the same identity stays. Nothing after shutdown().
    void start(Identity identity);
    // The running instance; null before the first start completed, or when it failed (logged).
    DeviceReporting *current() const { return m_current.get(); }
    // Completes once every queued start has ended.
    Task<> whenSettled() const { return m_chain.whenIdle(); }
    // After the queued starts, awaits the running instance's shutdown (its outboxes are drained
    // for a bounded time, then written) and drops it. Idempotent.
    Task<> shutdown();

Q_SIGNALS:
    void currentChanged();

private:
    static Task<> startOf(QPointer<DeviceReportingRunner> self, Identity identity);
    static Task<> closingOf(QPointer<DeviceReportingRunner> self);

    Inputs m_inputs;
    std::unique_ptr<DeviceReporting> m_current;
    std::optional<Identity> m_identity;
    SerialChain m_chain;
    bool m_closed = false;
};

} // namespace qavi
