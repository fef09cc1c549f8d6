#pragma once

#include "features/health/data/health_coordinator.h"
#include "features/health/health_test_support.h"

namespace qavi::test {

// A probe whose answer the test scripts; by default it passes at once.
class ScriptedProbe final : public HealthProbe {
public:
    using Body = std::function<Task<HealthProbeResult>(const HealthProbeContext &, HealthCancellationToken)>;
    explicit ScriptedProbe(HealthProbeKind kind, Body body = {}) : m_kind(kind), m_body(std::move(body)) {}
    HealthProbeKind kind() const override { return m_kind; }
    Task<HealthProbeResult> run(const HealthProbeContext &context, HealthCancellationToken token) override
    {
        // Counted before the body is awaited, so a run that is still held, or that throws, already
        // shows in calls.
        ++calls;
        if (m_body)
            co_return co_await m_body(context, token);
        co_return probeResult(context, m_kind, HealthReasonCode::ok, context.clock->now(), HealthProbeStatus::pass);
    }
    int calls = 0;

private:
    HealthProbeKind m_kind;
    Body m_body;
};

// Held until the test releases it (or forever).
inline ScriptedProbe::Body heldBody(std::shared_ptr<Promise<void>> gate)
{
    // The gate lives in the closure, not in the coroutine frame, so the probe that owns this body
    // must outlive the call. The result always names apiTls, so the body suits only a probe of
    // that kind.
    return [gate](const HealthProbeContext &context, HealthCancellationToken) -> Task<HealthProbeResult> {
        // Taken before the wait: if the test advances the clock by 5 s and then opens the gate,
        // the result still carries the start from 5 s earlier.
        const auto startedAt = context.clock->now();
        co_await gate->future();
        co_return probeResult(context, HealthProbeKind::apiTls, HealthReasonCode::ok, startedAt, HealthProbeStatus::pass);
    };
}

// One probe for each kind, in the order of kHealthProbeKinds. Only the apiTls probe waits for the
// gate; with a null gate it passes at once like the others.
inline std::vector<std::shared_ptr<HealthProbe>> passingProbes(std::shared_ptr<Promise<void>> firstGate = nullptr)
{
    std::vector<std::shared_ptr<HealthProbe>> probes;
    for (const auto kind : kHealthProbeKinds)
        probes.push_back(std::make_shared<ScriptedProbe>(
            kind, kind == HealthProbeKind::apiTls && firstGate ? heldBody(firstGate) : ScriptedProbe::Body{}));
    return probes;
}

class AcknowledgingTransport final : public HealthDiagnosticUploadTransport {
public:
    Task<HealthDiagnosticUploadResponse> upload(HealthDiagnosticRun run) override
    {
        // Recorded before the failure check, so uploads lists failed attempts too, and a retried
        // run appears once per attempt.
        uploads.push_back(run.runId);
        if (failure)
            std::rethrow_exception(failure);
        co_return HealthDiagnosticUploadResponse{run.runId};
    }
    QStringList uploads;
    // Stays in force until the test resets it; every upload in between throws the same exception.
    std::exception_ptr failure;
};

class FakeCorrelation final : public HealthDiagnosticBundleCorrelationOperations {
public:
    struct Submitted {
        std::optional<QString> note;
        DiagnosticsTrigger trigger;
        std::optional<UtcTime> expiresAt;
        HealthDiagnosticRun run;
        std::optional<QString> sessionId;
    };
    Task<HealthBundleCorrelationResult> submit(std::optional<QString> note, DiagnosticsTrigger trigger,
                                               std::optional<UtcTime> expiresAt, HealthDiagnosticRun run,
                                               std::optional<QString> sessionId) override
    {
        submitted.push_back({note, trigger, expiresAt, run, sessionId});
        // The submission is already recorded here, so a test can hold submit() in this hook and
        // inspect submitted meanwhile.
        if (onSubmit)
            co_await onSubmit(run);
        // Read after the hook, which may therefore still change the answer for this very call.
        co_return answer;
    }
    Task<int> flushBundles() override
    {
        ++bundleFlushes;
        co_return 0;
    }
    std::vector<Submitted> submitted;
    std::function<Task<>(const HealthDiagnosticRun &)> onSubmit;
    HealthBundleCorrelationResult answer{HealthBundleCorrelationStatus::bundleUploaded, std::nullopt};
    int bundleFlushes = 0;
};

// Keeps a single set of counters and ignores the key, so every key reads and overwrites the same
// values.
class MemoryCounterStore final : public HealthDiagnosticCounterStore {
public:
    Task<HealthDiagnosticCounters> load(QString) override
    {
        if (failLoad)
            throw std::runtime_error("store unreadable");
        co_return counters;
    }
    Task<> save(QString, HealthDiagnosticCounters value) override
    {
        // Throws before anything changes: a failed save leaves the old counters in place and is
        // not counted in saves.
        if (failSave)
            throw std::runtime_error("store unwritable");
        counters = value;
        ++saves;
        co_return;
    }
    Task<> clear(QString) override
    {
        counters = {};
        ++clears;
        co_return;
    }
    HealthDiagnosticCounters counters;
    bool failLoad = false;
    bool failSave = false;
    int saves = 0;
    int clears = 0;
};

class ManualGatewayFeed final : public HealthGatewayFeed {
public:
    GatewayConnectionSnapshot current() const override { return snapshot; }
    void publish(GatewayConnectionSnapshot next)
    {
        // Stored before the signal, so a slot that calls current() already sees the new snapshot.
        snapshot = next;
        Q_EMIT published(snapshot);
    }
    GatewayConnectionSnapshot snapshot = GatewayConnectionSnapshot::initial(QStringLiteral("client-1"));
};

// A whole coordinator over fakes, on virtual time.
struct CoordinatorRig {
    explicit CoordinatorRig(QString deviceId = QStringLiteral("device-1"),
                            std::shared_ptr<Promise<void>> firstGate = nullptr,
                            SecureRandomBytes random = leadingByteRandom(0x80))
        : runner(passingProbes(firstGate))
    {
        HealthDiagnosticsCoordinator::Inputs inputs;
        inputs.runner = &runner;
        // Each call builds a fresh context and counts it; the context only borrows the clock and
        // scheduler of the rig.
        inputs.contextFactory = [this]() -> Task<std::shared_ptr<const HealthProbeContext>> {
            ++contexts;
            auto context = std::make_shared<HealthProbeContext>();
            context->clock = &clock;
            context->scheduler = &time;
            context->platform = QStringLiteral("Linux");
            co_return context;
        };
        inputs.queue = &queue;
        inputs.uploader = &uploader;
        inputs.correlation = &correlation;
        inputs.counterStore = &counters;
        inputs.deviceId = std::move(deviceId);
        inputs.standingConsent = [this] { return standing; };
        inputs.clock = [this] { return time.utcNow(); };
        inputs.scheduler = &time;
        inputs.systemClock = &time;
        // Reaches the coordinator only; the uploader has its own fixed source, whatever the caller
        // passes.
        inputs.random = std::move(random);
        coordinator = std::make_unique<HealthDiagnosticsCoordinator>(std::move(inputs));
    }

    // Member order matters from here on: clock refers to time, queue to clock, uploader to all of
    // them, and coordinator comes last so that it is destroyed before anything it points to.
    ManualTime time;
    ClockHealthClock clock{time};
    std::shared_ptr<MemoryQueueStorage::State> storage = std::make_shared<MemoryQueueStorage::State>();
    HealthDiagnosticQueue queue{clock, std::make_unique<MemoryQueueStorage>(storage)};
    AcknowledgingTransport transport;
    // Read at each call by both the coordinator and the authorizer, so flipping it midway changes
    // the consent both see.
    bool standing = true;
    ConsentHealthDiagnosticUploadAuthorizer authorizer{[this] { return standing; }, {}};
    HealthDiagnosticQueueUploader uploader{queue, transport, clock, authorizer, leadingByteRandom(0x80)};
    FakeCorrelation correlation;
    MemoryCounterStore counters;
    HealthDiagnosticsRunner runner;
    int contexts = 0;
    std::unique_ptr<HealthDiagnosticsCoordinator> coordinator;
};

// Whether a completion future has ended, and with what.
struct CompletionWatch {
    // Without a future nothing is started and done() stays false for good, just as for a future
    // that is still pending.
    explicit CompletionWatch(std::optional<HealthCompletionFuture> future) : state(std::make_shared<State>())
    {
        if (!future)
            return;
        // Future and state are passed as parameters, which the coroutine frame keeps; captures
        // would die with this temporary lambda. Sharing the state also lets the watch go away
        // before the future ends.
        [](HealthCompletionFuture f, std::shared_ptr<State> s) -> Task<> {
            try {
                s->value = co_await f;
            } catch (...) {
            }
            // Reached on failure as well: a future that throws gives done() true but hasRun()
            // false.
            s->done = true;
        }(*future, state);
    }
    struct State {
        bool done = false;
        std::optional<HealthRunCompletion> value;
    };
    bool done() const { return state->done; }
    bool hasRun() const { return state->done && state->value.has_value(); }
    std::shared_ptr<State> state;
};

} // namespace qavi::test
