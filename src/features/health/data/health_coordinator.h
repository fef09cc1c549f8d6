/*
 * Declares the coordinator that decides whether a health run may start, together with the two
 * seams it leans on: a signal source for gateway snapshots and a store for counters kept per
 * device. What the coordinator works with arrives in one Inputs value, largely as plain pointers,
 * which do not keep their targets alive. A request is answered with an admission that may carry a
 * future, so being admitted and being finished are separate moments for the caller. Operations
 * that may have to wait return tasks, while starting, binding and reopening are ordinary calls.
 */
#pragma once

#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/shared_task.h"
#include "core/async/single_flight.h"
#include "core/logging/app_logger.h"
#include "features/gateway/domain/gateway_connection_snapshot.h"
#include "features/health/data/health_bundle.h"
#include "features/health/data/health_runner.h"
#include "features/health/data/playback_failure_monitor.h"

#include <QMetaObject>
#include <QObject>

#include <memory>
#include <set>

namespace qavi {

class GatewayClient;
class PreferencesStore;

// The gateway's connection snapshots as the health code follows them.
class HealthGatewayFeed : public QObject {
    Q_OBJECT
public:
    // Gives a listener the present state, which it cannot get from published: a Qt signal reaches
    // only those connected when it is emitted.
    virtual GatewayConnectionSnapshot current() const = 0;
Q_SIGNALS:
    // The argument type carries its namespace because Qt's meta-object system records parameter
    // types as written, and string-based connections match on that text.
    void published(const qavi::GatewayConnectionSnapshot &snapshot);
};

// The feed of a live gateway client.
class GatewayClientHealthFeed final : public HealthGatewayFeed {
public:
    explicit GatewayClientHealthFeed(GatewayClient &client);
    GatewayConnectionSnapshot current() const override;

private:
    // A plain pointer does not extend the client's life, so the client has to remain for as long
    // as the feed uses it.
    GatewayClient *m_client;
};

// Ids and counters are passed by value because these are tasks: a reference parameter could dangle
// if the caller's temporary ended while the task was suspended.
class HealthDiagnosticCounterStore {
public:
    virtual ~HealthDiagnosticCounterStore() = default;
    virtual Task<HealthDiagnosticCounters> load(QString deviceId) = 0;
    virtual Task<> save(QString deviceId, HealthDiagnosticCounters counters) = 0;
    virtual Task<> clear(QString deviceId) = 0;
};

// "health_diagnostics.<device id>.automatic_runs" / ".last_automatic_ms" / ".automatic_day".
class PreferencesHealthDiagnosticCounterStore final : public HealthDiagnosticCounterStore {
public:
    explicit PreferencesHealthDiagnosticCounterStore(PreferencesStore &preferences) : m_preferences(&preferences) {}
    Task<HealthDiagnosticCounters> load(QString deviceId) override;
    Task<> save(QString deviceId, HealthDiagnosticCounters counters) override;
    Task<> clear(QString deviceId) override;

    // Static, so a key can be built without a store at hand.
    static QString key(const QString &deviceId, const char *suffix);

private:
    PreferencesStore *m_preferences;
};

using HealthCompletionFuture = Future<std::optional<HealthRunCompletion>>;

// A default-built admission reads as denied, with no run id and nothing to wait for, so a path
// that leaves it unfilled refuses the run.
struct HealthRunAdmission {
    HealthRunAdmissionStatus status = HealthRunAdmissionStatus::denied;
    std::optional<QString> runId;
    // Two layers can be empty: there may be no future at all, and the future may itself resolve to
    // no completion. Callers have to check both.
    std::optional<HealthCompletionFuture> completion;
};

// The session id and its expiry are independent optionals, so the type does not guarantee that one
// comes with the other.
struct HealthRequestOptions {
    std::optional<HealthConsentBasis> consentBasis;
    std::optional<QString> bundleNote;
    std::optional<QString> supportSessionId;
    std::optional<UtcTime> supportSessionExpiresAt;
};

// The single entry point for health runs on one paired device: admission, one run at a time with
// one pending request, hand-off to the queue or the bundle correlation, suspension and release.
class HealthDiagnosticsCoordinator {
public:
    static constexpr Duration kCooldown = std::chrono::seconds(900);
    static constexpr int kDailyCap = 3;
    // 21600 seconds are six hours, so a day holds four periods, one more than kDailyCap.
    static constexpr Duration kPeriodicInterval = std::chrono::seconds(21600);
    static constexpr Duration kStartupDelayMax = std::chrono::seconds(30);
    static constexpr Duration kGatewayGrace = std::chrono::seconds(15);
    // 2592000 seconds are 30 days of 86400 seconds.
    static constexpr Duration kDefaultExpiry = std::chrono::seconds(2592000);
    // Inline because a QString cannot be constexpr here, and the header may be included by several
    // source files without duplicate definitions.
    static inline const QString kUnpaired = QStringLiteral("unpaired");

    using ContextFactory = std::function<Task<std::shared_ptr<const HealthProbeContext>>()>;

    // Pointers default to null, and queue() dereferences its pointer unchecked, so at least the
    // queue must be set before that accessor is used.
    struct Inputs {
        HealthDiagnosticsRunner *runner = nullptr;
        // Yields a shared pointer to const, so whoever holds the context keeps it alive and cannot
        // change it through that pointer.
        ContextFactory contextFactory;
        HealthDiagnosticQueue *queue = nullptr;
        HealthDiagnosticQueueUploader *uploader = nullptr;
        HealthDiagnosticBundleCorrelationOperations *correlation = nullptr;
        HealthDiagnosticCounterStore *counterStore = nullptr;
        QString deviceId;
        // A function rather than a flag, so the answer can change after construction.
        std::function<bool()> standingConsent;
        std::function<UtcTime()> clock;
        Scheduler *scheduler = nullptr;
        // The computer's clock, for the playback failure monitor.
        const Clock *systemClock = nullptr;
        SecureRandomBytes random = systemSecureRandomBytes;
        std::optional<ScopedAppLogger> logger;
    };

    explicit HealthDiagnosticsCoordinator(Inputs inputs);
    ~HealthDiagnosticsCoordinator();
    // A copy would share m_alive yet keep its own running and pending slots, which would break the
    // rule of one run at a time.
    HealthDiagnosticsCoordinator(const HealthDiagnosticsCoordinator &) = delete;
    HealthDiagnosticsCoordinator &operator=(const HealthDiagnosticsCoordinator &) = delete;

    HealthDiagnosticQueue &queue() const { return *m_in.queue; }
    const QString &deviceId() const { return m_in.deviceId; }
    bool isAdmissionOpen() const { return m_admissionOpen; }
    bool periodicPolicy() const { return m_periodicPolicy; }
    bool hasPeriodicTimer() const { return m_periodicTimer.isActive(); }
    bool hasStartupTimer() const { return m_startupTimer.isActive(); }

    Task<HealthRunAdmission> request(HealthDiagnosticTrigger trigger, HealthRequestOptions options = {});
    Task<HealthRunAdmission> requestUser(std::optional<QString> note);
    Task<HealthRunAdmission> requestRemote();
    Task<HealthRunAdmission> requestTemporarySupport(QString sessionId, UtcTime expiresAt);
    Task<> purgeTemporarySupportSession(QString sessionId);

    void start();
    Task<> flushPending();
    void bindGateway(HealthGatewayFeed *feed);
    void setPeriodicPolicy(bool enabled);
    void bindPlayback(EventStream<PlaybackIncidentOutcome> outcomes, EventStream<Duration> positions);

    Task<HealthSuspensionResult> suspendAndDrain();
    void reopenAdmission();
    Task<> releasePairing();
    Task<> clearPairing();
    Task<> dispose();

private:
    // Declared only. A shared_ptr can be held to an incomplete type, so the layout can change
    // without touching this header.
    struct Request;
    std::shared_ptr<Request> makeRequest(HealthDiagnosticTrigger trigger, const HealthRequestOptions &options);
    Task<std::optional<HealthRunAdmissionStatus>> limitStatus();
    Task<> ensureCountersLoaded();
    Task<> recordAutomaticAcceptance();
    Task<> execute(std::shared_ptr<Request> request);
    Task<std::optional<HealthRunCompletion>> runAndHandOff(std::shared_ptr<Request> request);
    Task<> startRunning(std::shared_ptr<Request> request);
    Task<> promotePending();
    Task<> gatewayGrace(HealthCancellationToken token);
    void armPeriodicTimer();
    void startLateDrain(HealthCancellationToken token);
    Task<> waitLateDrains();
    Task<> runFlush();
    Task<HealthSuspensionResult> runSuspension();
    Task<> runRelease();
    Task<> runClear();
    Task<> runDispose();
    Task<> waitRunning(std::shared_ptr<Request> request);

    Inputs m_in;
    // Shared so that a callback holding a copy can still read the flag after the coordinator is
    // gone, which a plain member would not allow.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_admissionOpen = true;
    bool m_periodicPolicy = false;
    bool m_started = false;
    bool m_disposed = false;
    std::shared_ptr<Request> m_running;
    std::shared_ptr<Request> m_pending;
    Scheduler::Timer m_periodicTimer;
    Scheduler::Timer m_startupTimer;
    HealthGatewayFeed *m_gateway = nullptr;
    // Kept so that this one connection can be cut without disturbing other listeners of the feed.
    QMetaObject::Connection m_gatewayConnection;
    std::unique_ptr<PlaybackFailureHealthMonitor> m_monitor;
    HealthDiagnosticCounters m_counters;
    std::optional<SharedTask<>> m_countersLoad;
    std::set<QString> m_issuedRunIds;
    // Keyed by number, so one entry can be erased while the others stay in place.
    std::map<std::uint64_t, Future<void>> m_lateDrains;
    std::uint64_t m_nextDrain = 0;
    SingleFlight<> m_flush;
    SingleFlight<HealthSuspensionResult> m_suspension;
    std::optional<SharedTask<>> m_release;
    std::optional<SharedTask<>> m_clear;
    std::optional<SharedTask<>> m_dispose;
};

int healthTriggerPriority(HealthDiagnosticTrigger trigger);
HealthConsentBasis defaultHealthConsentBasis(HealthDiagnosticTrigger trigger);

} // namespace qavi
