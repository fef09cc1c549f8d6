/*
 * Runs health probes one at a time and turns their outcomes into one HealthDiagnosticRun with a
 * result for each listed kind. run() starts sequentialPass as a shared task, waits for it under a
 * deadline and, after a timeout, failure or cancel, cancels the token and drains for a short
 * bound. The pass writes each outcome into a results map that both coroutines hold, so run() can
 * still report what was finished when it stops waiting.
 */
#include "features/health/data/health_runner.h"

#include "core/async/shared_task.h"
#include "core/async/with_timeout.h"
#include "core/platform/platform_identity.h"

#include <QNetworkAccessManager>

namespace qavi {

// Defaulted here and not in the header, where QNetworkAccessManager is only forward-declared:
// unique_ptr needs the complete type to delete it.
HealthHttpClient::~HealthHttpClient() = default;

// The end time is read from the clock at the call, so build the result right when the step ends.
// context.clock must not be null.
HealthProbeResult probeResult(const HealthProbeContext &context, HealthProbeKind kind, HealthReasonCode reason,
                              UtcTime startedAt, HealthProbeStatus status, std::optional<int> httpStatus,
                              std::optional<qint64> bytesRead, const QString &endpointHostname)
{
    return HealthProbeResult::make(kind, status, reason, startedAt, context.clock->now(), httpStatus, bytesRead,
                                   endpointHostname);
}

// A cancel counts as skipped, not as a failure of the probe.
HealthProbeResult cancelledProbeResult(const HealthProbeContext &context, HealthProbeKind kind, UtcTime startedAt,
                                       const QString &endpointHostname)
{
    return probeResult(context, kind, HealthReasonCode::cancelled, startedAt, HealthProbeStatus::skipped, std::nullopt,
                       std::nullopt, endpointHostname);
}

HealthDiagnosticsRunner::HealthDiagnosticsRunner(std::vector<std::shared_ptr<HealthProbe>> probes,
                                                 std::optional<ScopedAppLogger> logger)
    : m_logger(std::move(logger))
{
    // Null probes are dropped, and of two probes with the same kind the later one wins. std::move
    // is only a cast, so kind() can still be called through the pointer in the same statement.
    for (auto &probe : probes)
        if (probe)
            m_probes[probe->kind()] = std::move(probe);
}

namespace {

using Results = std::map<HealthProbeKind, HealthProbeResult>;

QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// A probe abandoned at the cancellation race or the run's bound keeps running until it notices; its
// frame holds the probe and the context it reads, so neither goes before it ends.
Task<HealthProbeResult> runHoldingContext(std::shared_ptr<HealthProbe> probe,
                                          std::shared_ptr<const HealthProbeContext> context,
                                          HealthCancellationToken token)
{
    auto running = probe->run(*context, token);
    co_return co_await std::move(running);
}

// Takes everything by value because the pass can outlive run() when the drain bound passes first.
// Each outcome is stored before the next probe starts, so a reader of the map sees the finished
// kinds even while a later probe hangs.
Task<> sequentialPass(std::map<HealthProbeKind, std::shared_ptr<HealthProbe>> probes,
                      std::shared_ptr<const HealthProbeContext> context, HealthCancellationToken token,
                      std::shared_ptr<Results> results, std::optional<ScopedAppLogger> logger)
{
    for (const auto kind : kHealthProbeKinds) {
        const UtcTime startedAt = context->clock->now();
        HealthProbeResult result;
        const auto probe = probes.find(kind);
        // Tested before the lookup, so after a cancel the remaining kinds are recorded as
        // cancelled, including those with no probe.
        if (token.isCancelled()) {
            result = cancelledProbeResult(*context, kind, startedAt);
        } else if (probe == probes.end()) {
            result = probeResult(*context, kind, HealthReasonCode::notApplicable, startedAt, HealthProbeStatus::skipped);
        } else {
            std::exception_ptr failure;
            try {
                // Tracked before the race, so that drainProbes() can still wait for a probe the
                // race has left behind.
                auto running = token.trackProbe(runHoldingContext(probe->second, context, token));
                auto raced = raceHealthCancellation(std::move(running), token);
                result = co_await std::move(raced);
                // A probe that answers for another kind would put a wrong result under this key,
                // so its answer is replaced by an internal error.
                if (result.kind != kind)
                    result = HealthProbeResult::make(kind, HealthProbeStatus::fail, HealthReasonCode::probeInternalError,
                                                     startedAt, context->clock->now());
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const HealthOperationCancelled &) {
                    result = cancelledProbeResult(*context, kind, startedAt);
                } catch (const TimeoutError &) {
                    result = probeResult(*context, kind, HealthReasonCode::timedOut, startedAt, HealthProbeStatus::fail);
                    // One probe's timeout ends the whole pass: if the second kind times out, it is
                    // recorded as failed with timedOut, and the third onwards as skipped with
                    // cancelled.
                    token.cancel();
                } catch (...) {
                    result = probeResult(*context, kind, HealthReasonCode::probeInternalError, startedAt,
                                         HealthProbeStatus::fail);
                    if (logger)
                        logger->warn(QStringLiteral("reporting.health"),
                                     u"health probe failed (" + healthProbeLogLabel(kind) + u")", errorText(failure));
                }
            }
        }
        (*results)[kind] = result;
    }
}

Task<> awaitShared(SharedTask<> task)
{
    co_await task;
}

// Each wait has its own try, so an error in one does not skip the ones after it.
Task<> drainAll(HealthCancellationToken token, SharedTask<> pass)
{
    try {
        co_await token.drain();
    } catch (...) {
    }
    try {
        co_await pass;
    } catch (...) {
    }
    try {
        co_await token.drainProbes();
    } catch (...) {
    }
}

} // namespace

Task<HealthDiagnosticRun> HealthDiagnosticsRunner::run(std::shared_ptr<const HealthProbeContext> context,
                                                        HealthCancellationToken token, HealthConsentBasis consentBasis,
                                                        QString runId, HealthDiagnosticTrigger trigger)
{
    // Falls back to the system scheduler when the context names none; the clock has no such
    // fallback.
    Scheduler &scheduler = context->scheduler ? *context->scheduler : Scheduler::system();
    const UtcTime runStartedAt = context->clock->now();
    auto results = std::make_shared<Results>();
    const SharedTask<> pass(sequentialPass(m_probes, context, token, results, m_logger));

    bool timedOut = false;
    bool drained = false;
    // Runs at most once per run, guarded by the drained flag. Work that outlasts the bound is left
    // to finish by itself, and the drain's own timeout is swallowed.
    const auto boundedDrain = [&]() -> Task<> {
        if (drained)
            co_return;
        drained = true;
        token.cancel();
        try {
            co_await withTimeout(drainAll(token, pass), kDrainBound, scheduler);
        } catch (...) {
        }
    };

    // Carries the failure out of the handlers, since co_await is not allowed inside a catch block.
    bool failed = false;
    try {
        co_await withTimeout(awaitShared(pass), kDeadline, scheduler);
    } catch (const TimeoutError &) {
        timedOut = true;
        failed = true;
    } catch (...) {
        failed = true;
    }
    if (failed)
        co_await boundedDrain();
    // Also covers a pass that ended normally on a cancelled token: a probe abandoned at the race
    // may still be running.
    if (token.isCancelled())
        co_await boundedDrain();

    // A copy, because a pass that outlived the drain can still write to the shared map.
    const auto snapshot = *results;
    HealthDiagnosticRun run;
    run.runId = runId;
    run.trigger = trigger;
    run.consentBasis = consentBasis;
    run.appVersion = QString::fromLatin1(platform::kAppVersion);
    run.platform = context->platform;
    run.startedAt = runStartedAt;
    for (const auto kind : kHealthProbeKinds) {
        const auto it = snapshot.find(kind);
        // The pass never recorded this kind, for example because it was still stuck in a probe
        // when the drain gave up.
        if (it == snapshot.end()) {
            run.probeResults.push_back(probeResult(*context, kind,
                                                   timedOut ? HealthReasonCode::timedOut : HealthReasonCode::cancelled,
                                                   runStartedAt, HealthProbeStatus::skipped));
            run.probeResults.back().startedAt = runStartedAt;
            continue;
        }
        auto result = it->second;
        // The drain after the deadline cancels the token itself, so what it cut short is reported
        // as timedOut. With a deadline hit during the third probe, the first two keep their
        // results and the cancelled rest are relabelled; a caller's cancel before the deadline
        // stays cancelled.
        if (timedOut && result.status == HealthProbeStatus::skipped && result.reason == HealthReasonCode::cancelled)
            result = result.copyWith(HealthReasonCode::timedOut);
        run.probeResults.push_back(result);
    }
    run.completedAt = context->clock->now();
    co_return run;
}

} // namespace qavi
