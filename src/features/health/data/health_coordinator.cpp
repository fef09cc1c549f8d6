/*
 * Decides which health runs may start, runs one at a time and hands each finished run to the
 * bundle correlation or to the upload queue. A request takes the running slot or the single
 * pending slot; when a run ends, execute() frees the slot and promotePending() fills it again.
 * Timers, gateway snapshots and playback failures feed the same request() as people do, but
 * automatic triggers also need standing consent and room in the stored counters. Coroutines can
 * outlast the object, so many copy m_alive and look at it after an await before they use a member.
 * Suspending, releasing, clearing and disposing close admission and wait for the work that is
 * left.
 */
#include "features/health/data/health_coordinator.h"

#include "core/async/spawn.h"
#include "core/storage/preferences_store.h"
#include "core/time/iso8601.h"
#include "features/gateway/data/gateway_client.h"

#include <cmath>

namespace qavi {

// ---- Gateway feed ----

GatewayClientHealthFeed::GatewayClientHealthFeed(GatewayClient &client) : m_client(&client)
{
    // Signal to signal: each client snapshot is emitted again by the feed. The client is borrowed
    // and has to outlive calls to current().
    connect(&client, &GatewayClient::connectionSnapshotPublished, this, &HealthGatewayFeed::published);
}

GatewayConnectionSnapshot GatewayClientHealthFeed::current() const
{
    return m_client->connectionSnapshot();
}

// ---- Counter store ----

QString PreferencesHealthDiagnosticCounterStore::key(const QString &deviceId, const char *suffix)
{
    // The id is trimmed, so " ab " and "ab" share the key health_diagnostics.ab.automatic_runs.
    return u"health_diagnostics." + deviceId.trimmed() + u'.' + QLatin1String(suffix);
}

Task<HealthDiagnosticCounters> PreferencesHealthDiagnosticCounterStore::load(QString deviceId)
{
    HealthDiagnosticCounters counters;
    counters.automaticRuns = int(m_preferences->int64(key(deviceId, "automatic_runs")).value_or(0));
    // The fields are read independently. A missing count becomes 0, while a missing time or day
    // stays empty and so limits nothing.
    if (const auto ms = m_preferences->int64(key(deviceId, "last_automatic_ms")))
        counters.lastAutomaticAt = UtcTime(std::chrono::milliseconds(*ms));
    if (const auto day = m_preferences->string(key(deviceId, "automatic_day")))
        counters.automaticDay = parseIsoInstant(*day);
    co_return counters;
}

Task<> PreferencesHealthDiagnosticCounterStore::save(QString deviceId, HealthDiagnosticCounters counters)
{
    m_preferences->setInt64(key(deviceId, "automatic_runs"), counters.automaticRuns);
    // An empty time or day is not written and leaves the stored value as it was; clear() is what
    // removes the keys.
    if (counters.lastAutomaticAt) {
        // Rounds down for times before 1970 too: -1500 microseconds become -(1500 + 999) / 1000 =
        // -2 ms, where plain division would give -1.
        const auto micros = counters.lastAutomaticAt->time_since_epoch().count();
        const auto ms = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
        m_preferences->setInt64(key(deviceId, "last_automatic_ms"), ms);
    }
    if (counters.automaticDay) {
        const auto day = std::chrono::floor<std::chrono::milliseconds>(*counters.automaticDay);
        m_preferences->setString(key(deviceId, "automatic_day"), formatIsoUtc(day));
    }
    co_return;
}

Task<> PreferencesHealthDiagnosticCounterStore::clear(QString deviceId)
{
    // Has to name the same suffixes as load() and save(), or a cleared device would keep part of
    // its counters.
    for (const char *suffix : {"automatic_runs", "last_automatic_ms", "automatic_day"})
        m_preferences->remove(key(deviceId, suffix));
    co_return;
}

// ---- Coordinator ----

int healthTriggerPriority(HealthDiagnosticTrigger trigger)
{
    // Ranks requests for the pending slot only; a running one is never displaced. A user request
    // (5) replaces a waiting playback failure (2), but a second startup (1) does not replace the
    // first, since an equal rank keeps the one that waits.
    switch (trigger) {
    case HealthDiagnosticTrigger::userRequest: return 5;
    case HealthDiagnosticTrigger::remoteRequest: return 4;
    case HealthDiagnosticTrigger::temporarySupport: return 3;
    case HealthDiagnosticTrigger::playbackFailure: return 2;
    case HealthDiagnosticTrigger::startup: return 1;
    case HealthDiagnosticTrigger::periodic: return 0;
    }
    return 0;
}

HealthConsentBasis defaultHealthConsentBasis(HealthDiagnosticTrigger trigger)
{
    // Startup, periodic and playback failure runs fall to the default and rest on standing
    // consent.
    switch (trigger) {
    case HealthDiagnosticTrigger::temporarySupport: return HealthConsentBasis::temporarySupportSession;
    case HealthDiagnosticTrigger::remoteRequest:
    case HealthDiagnosticTrigger::userRequest: return HealthConsentBasis::oneShotDiagnostics;
    default: return HealthConsentBasis::standingTelemetry;
    }
}

// One admitted or waiting run. Each request has its own token, so cancelling the running one
// leaves the pending one alone. Completing with nullopt means that it ended without a run to
// report; the requester and waitRunning() both wait on this future, so a request that is dropped
// has to be completed.
struct HealthDiagnosticsCoordinator::Request {
    HealthDiagnosticTrigger trigger = HealthDiagnosticTrigger::periodic;
    HealthConsentBasis consentBasis = HealthConsentBasis::standingTelemetry;
    std::optional<QString> supportSessionId;
    std::optional<UtcTime> supportSessionExpiresAt;
    std::optional<QString> bundleNote;
    Promise<std::optional<HealthRunCompletion>> completer;
    QString runId;
    HealthCancellationToken token;

    void complete(std::optional<HealthRunCompletion> completion) { completer.setValue(std::move(completion)); }
    HealthCompletionFuture future() const { return completer.future(); }
};

HealthDiagnosticsCoordinator::HealthDiagnosticsCoordinator(Inputs inputs) : m_in(std::move(inputs))
{
    if (!m_in.scheduler)
        m_in.scheduler = &Scheduler::system();
    // Must be settled before the clock below, whose default captures this pointer.
    if (!m_in.systemClock)
        m_in.systemClock = &Clock::system();
    if (!m_in.clock)
        m_in.clock = [clock = m_in.systemClock] { return clock->utcNow(); };
}

// The flag is cleared first because cancelling can wake coroutines that would otherwise go on to
// use members. Nothing is awaited here; dispose() is the way to wait for the work.
HealthDiagnosticsCoordinator::~HealthDiagnosticsCoordinator()
{
    *m_alive = false;
    QObject::disconnect(m_gatewayConnection);
    if (m_monitor)
        m_monitor->dispose();
    if (m_running)
        m_running->token.cancel();
}

std::shared_ptr<HealthDiagnosticsCoordinator::Request>
HealthDiagnosticsCoordinator::makeRequest(HealthDiagnosticTrigger trigger, const HealthRequestOptions &options)
{
    auto request = std::make_shared<Request>();
    request->trigger = trigger;
    // A basis given by the caller wins over the default for the trigger.
    request->consentBasis = options.consentBasis.value_or(defaultHealthConsentBasis(trigger));
    request->supportSessionId = options.supportSessionId;
    request->supportSessionExpiresAt = options.supportSessionExpiresAt;
    request->bundleNote = options.bundleNote;
    request->runId = createHealthRunId(m_in.random);
    return request;
}

Task<> HealthDiagnosticsCoordinator::ensureCountersLoaded()
{
    // The first caller starts the load and later callers await the same task, so counters already
    // raised in memory are not overwritten by a second load.
    if (!m_countersLoad) {
        m_countersLoad.emplace([](HealthDiagnosticsCoordinator *self, std::shared_ptr<bool> alive) -> Task<> {
            const auto counters = co_await self->m_in.counterStore->load(self->m_in.deviceId);
            if (*alive)
                self->m_counters = counters;
        }(this, m_alive));
    }
    // A local copy, so that the awaited task does not depend on the member while this coroutine is
    // suspended.
    const auto load = *m_countersLoad;
    co_await load;
}

Task<std::optional<HealthRunAdmissionStatus>> HealthDiagnosticsCoordinator::limitStatus()
{
    co_await ensureCountersLoaded();
    const UtcTime now = m_in.clock();
    // A run exactly kCooldown after the last one is let through. A last run that lies in the
    // future, after the clock was set back, gives a negative difference and counts as cooling
    // down.
    if (m_counters.lastAutomaticAt && (now - *m_counters.lastAutomaticAt < kCooldown))
        co_return HealthRunAdmissionStatus::cooldown;
    // Runs counted on another UTC day do not matter here, so no reset at midnight is needed.
    // Reaching the cap is already enough to refuse.
    if (m_counters.automaticDay == utcMidnightOf(now) && m_counters.automaticRuns >= kDailyCap)
        co_return HealthRunAdmissionStatus::dailyCap;
    co_return std::nullopt;
}

Task<> HealthDiagnosticsCoordinator::recordAutomaticAcceptance()
{
    co_await ensureCountersLoaded();
    const auto updated = m_counters.recordAutomatic(m_in.clock());
    // Memory is updated before the save, so a request that comes during the write already sees
    // this run counted.
    m_counters = updated;
    co_await m_in.counterStore->save(m_in.deviceId, updated);
}

// Checks pairing, admission, consent and limits in that order, then gives out a slot. The returned
// task ends with the admission; the outcome of the run comes later through the future inside it.
Task<HealthRunAdmission> HealthDiagnosticsCoordinator::request(HealthDiagnosticTrigger trigger, HealthRequestOptions options)
{
    using Status = HealthRunAdmissionStatus;
    if (m_in.deviceId == kUnpaired)
        co_return HealthRunAdmission{Status::denied};
    // A run that is still winding down is reported as busy, otherwise the request counts as
    // superseded.
    if (!m_admissionOpen)
        co_return HealthRunAdmission{m_running ? Status::busy : Status::superseded};
    const bool automatic = isAutomaticHealthTrigger(trigger);
    if (automatic && !(m_in.standingConsent && m_in.standingConsent()))
        co_return HealthRunAdmission{Status::denied};
    if (automatic) {
        // Copied before the await, because m_alive itself cannot be read once the object is gone.
        const auto alive = m_alive;
        const auto limit = co_await limitStatus();
        if (!*alive)
            co_return HealthRunAdmission{Status::superseded};
        if (limit)
            co_return HealthRunAdmission{*limit};
        // The state may have changed while the counters loaded.
        if (!m_admissionOpen)
            co_return HealthRunAdmission{m_running ? Status::busy : Status::superseded};
    }
    auto request = makeRequest(trigger, options);
    const auto future = request->future();
    if (!m_running) {
        // No await lies between the last admission check and this line, so two requests cannot
        // both find the slot free. It is taken before the count is saved, for that save does
        // await.
        m_running = request;
        if (automatic) {
            const auto alive = m_alive;
            std::exception_ptr failure;
            try {
                co_await recordAutomaticAcceptance();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // The run cannot be counted: it gives up its slot, so that nothing waits behind it.
                if (*alive && m_running == request) {
                    // Freed before the request completes, so that code woken by the future no
                    // longer finds this run in the slot.
                    m_running.reset();
                    request->complete(std::nullopt);
                    spawn(promotePending(), QStringLiteral("reporting.health"));
                } else {
                    request->complete(std::nullopt);
                }
                // The requester gets the storage error itself, while anyone waiting on the future
                // gets nullopt.
                std::rethrow_exception(failure);
            }
            if (!*alive)
                co_return HealthRunAdmission{Status::superseded};
        }
        // Not awaited: the caller learns the run id now.
        spawn(execute(request), QStringLiteral("reporting.health"));
        co_return HealthRunAdmission{Status::accepted, request->runId, future};
    }
    // The waiting request stays on a tie. The newcomer is also answered with coalesced, but its
    // future is already complete with nullopt.
    if (m_pending && healthTriggerPriority(m_pending->trigger) >= healthTriggerPriority(trigger)) {
        request->complete(std::nullopt);
        co_return HealthRunAdmission{Status::coalesced, std::nullopt, future};
    }
    if (m_pending)
        std::exchange(m_pending, nullptr)->complete(std::nullopt);
    // An automatic request that waits is not counted yet; promotePending() does that when its turn
    // comes.
    m_pending = request;
    co_return HealthRunAdmission{Status::coalesced, std::nullopt, future};
}

Task<HealthRunAdmission> HealthDiagnosticsCoordinator::requestUser(std::optional<QString> note)
{
    return request(HealthDiagnosticTrigger::userRequest,
                   HealthRequestOptions{HealthConsentBasis::oneShotDiagnostics, std::move(note)});
}

Task<HealthRunAdmission> HealthDiagnosticsCoordinator::requestRemote()
{
    // A remote request does not need standing consent, but the run records it as its basis when it
    // was given.
    const bool standing = m_in.standingConsent && m_in.standingConsent();
    return request(HealthDiagnosticTrigger::remoteRequest,
                   HealthRequestOptions{standing ? HealthConsentBasis::standingTelemetry
                                                 : HealthConsentBasis::oneShotDiagnostics});
}

Task<HealthRunAdmission> HealthDiagnosticsCoordinator::requestTemporarySupport(QString sessionId, UtcTime expiresAt)
{
    // A session that expires at this very moment is already refused.
    if (sessionId.isEmpty() || !(expiresAt > m_in.clock()))
        co_return HealthRunAdmission{HealthRunAdmissionStatus::denied};
    // Named before the await: GCC 12 destroys a temporary inside a co_await expression twice, which
    // released the session id's string (shared with the support lease) once too often.
    HealthRequestOptions options{HealthConsentBasis::temporarySupportSession, std::nullopt, std::move(sessionId),
                                 expiresAt};
    auto requesting = request(HealthDiagnosticTrigger::temporarySupport, std::move(options));
    co_return co_await std::move(requesting);
}

Task<> HealthDiagnosticsCoordinator::purgeTemporarySupportSession(QString sessionId)
{
    co_await m_in.queue->purgeTemporarySupportSession(std::move(sessionId));
}

// Carries one request from the first wait to delivery. After each await the alive flag is checked
// before a member is used, and nullopt means there is no run to report.
Task<std::optional<HealthRunCompletion>> HealthDiagnosticsCoordinator::runAndHandOff(std::shared_ptr<Request> request)
{
    const auto alive = m_alive;
    // Only a startup run waits, so that the gateway gets a chance to connect before it is probed.
    if (request->trigger == HealthDiagnosticTrigger::startup)
        co_await gatewayGrace(request->token);
    if (!*alive)
        co_return std::nullopt;
    const auto context = co_await m_in.contextFactory();
    if (!*alive)
        co_return std::nullopt;
    const auto run = co_await m_in.runner->run(context, request->token, request->consentBasis, request->runId,
                                               request->trigger);
    if (!*alive)
        co_return std::nullopt;
    // The runner can return while abandoned probe work still goes on. The late drain keeps track
    // of that work, so that a suspension can wait for it.
    if (request->token.isCancelled()) {
        startLateDrain(request->token);
        co_return std::nullopt;
    }
    // Looked at after the run, which may have lasted long enough for the pairing to be released.
    // Such a run is dropped before anything of it is stored.
    const auto fence = m_in.uploader->fence();
    if (!m_admissionOpen || fence->isClosed())
        co_return std::nullopt;
    // Noted before the hand-off, so that a release arriving during the awaits below already knows
    // this id and can purge it.
    m_issuedRunIds.insert(run.runId);
    const UtcTime now = m_in.clock();
    // Without a support session the expiry counts from the end of the run, not from the request.
    const UtcTime expiresAt = request->supportSessionExpiresAt.value_or(now + kDefaultExpiry);

    if (!isAutomaticHealthTrigger(request->trigger)) {
        // A person at the venue asks as "user"; a remote operator and a support session ask remotely.
        const auto bundleTrigger = request->trigger == HealthDiagnosticTrigger::userRequest ? DiagnosticsTrigger::user
                                                                                           : DiagnosticsTrigger::remote;
        const auto result = co_await m_in.correlation->submit(request->bundleNote, bundleTrigger, expiresAt, run,
                                                              request->supportSessionId);
        if (!*alive)
            co_return std::nullopt;
        using S = HealthBundleCorrelationStatus;
        if (result.status == S::dropped && result.localBundleDropReason && !result.healthTerminal) {
            // Only the log bundle was given up, for a reason on this computer: the run itself went
            // its own way and the venue is told how that went.
            if (m_in.logger)
                m_in.logger->warn(QStringLiteral("reporting.health"),
                                  QStringLiteral("diagnostics sent without log bundle"), *result.localBundleDropReason);
            co_return HealthRunCompletion{run, result.healthUploaded ? HealthRunDelivery::delivered
                                                                     : HealthRunDelivery::queuedForRetry};
        }
        if (result.status == S::dropped) {
            // The run or its bundle was given up (consent, the pairing, a refusal): the request
            // ends without a run to report.
            if (m_in.logger)
                m_in.logger->warn(QStringLiteral("reporting.health"),
                                  QStringLiteral("health diagnostics correlation rejected an explicit request"));
            co_return std::nullopt;
        }
        // The second status counts as delivered although the health part is still awaited.
        const bool delivered = result.status == S::bundleUploaded || result.status == S::bundleUploadedWaitingForHealth;
        co_return HealthRunCompletion{run, delivered ? HealthRunDelivery::delivered : HealthRunDelivery::queuedForRetry};
    }

    // An automatic run goes through the queue alone, without a log bundle.
    HealthDiagnosticQueueEntry entry;
    entry.run = run;
    entry.createdAt = now;
    entry.expiresAt = expiresAt;
    entry.supportSessionId = request->supportSessionId;
    co_await m_in.queue->enqueue(entry);
    if (!*alive)
        co_return std::nullopt;
    // The pairing was released while the entry was being stored, so no upload is tried.
    if (fence->isClosed())
        co_return HealthRunCompletion{run, HealthRunDelivery::queuedForRetry};
    const auto flush = co_await m_in.uploader->flushIncluding(run.runId);
    if (!*alive)
        co_return std::nullopt;
    // The queue has to be empty as well: if this run went out but an older entry remains, the
    // answer is still queuedForRetry.
    const bool delivered = flush.status == HealthDiagnosticFlushStatus::uploaded && m_in.queue->entries().empty();
    co_return HealthRunCompletion{run, delivered ? HealthRunDelivery::delivered : HealthRunDelivery::queuedForRetry};
}

// Runs the request and always completes it; a failure on the way becomes nullopt. It then passes
// the slot on.
Task<> HealthDiagnosticsCoordinator::execute(std::shared_ptr<Request> request)
{
    const auto alive = m_alive;
    std::optional<HealthRunCompletion> completion;
    try {
        completion = co_await runAndHandOff(request);
    } catch (...) {
        completion.reset();
    }
    bool promote = false;
    // Frees the slot only if this request still holds it.
    if (*alive && m_running == request) {
        m_running.reset();
        promote = true;
    }
    // The slot is already free here. If code woken by this takes it, promotePending() sees that
    // and leaves the waiting request for the end of that run.
    request->complete(std::move(completion));
    // Checked again, since completing the request may have led to the object's destruction.
    if (promote && *alive)
        co_await promotePending();
}

Task<> HealthDiagnosticsCoordinator::promotePending()
{
    const auto alive = m_alive;
    // Loops only when a promoted request could not be counted; another one may have taken the
    // pending slot during that save.
    while (*alive && !m_running) {
        auto next = std::exchange(m_pending, nullptr);
        if (!next)
            co_return;
        if (!m_admissionOpen) {
            next->complete(std::nullopt);
            co_return;
        }
        // Taken before the await below, so a request arriving meanwhile waits in the pending slot.
        m_running = next;
        // Counted now, not when it was asked for. The cooldown and the daily cap were checked at
        // that time and are not checked again.
        if (isAutomaticHealthTrigger(next->trigger)) {
            bool saved = true;
            try {
                co_await recordAutomaticAcceptance();
            } catch (...) {
                saved = false;
            }
            if (!*alive)
                co_return;
            if (!saved) {
                // Not counted, not run: the slot goes to whatever waits behind it.
                if (m_running == next)
                    m_running.reset();
                next->complete(std::nullopt);
                continue;
            }
        }
        spawn(execute(next), QStringLiteral("reporting.health"));
        co_return;
    }
}

Task<> HealthDiagnosticsCoordinator::gatewayGrace(HealthCancellationToken token)
{
    // Ends at the first of three events: the gateway connects, kGatewayGrace passes or the run is
    // cancelled. With no feed, or one already connected, there is no wait.
    if (!m_gateway || m_gateway->current().state == GatewayConnectionState::connected)
        co_return;
    auto done = std::make_shared<Promise<void>>();
    // Receiver of the connection below; when this coroutine ends, its destruction breaks the
    // connection.
    QObject context;
    QObject::connect(m_gateway, &HealthGatewayFeed::published, &context, [done](const GatewayConnectionSnapshot &snapshot) {
        if (snapshot.state == GatewayConnectionState::connected)
            done->setValue();
    });
    const auto timer = m_in.scheduler->singleShot(kGatewayGrace, [done] { done->setValue(); });
    auto registration = token.registerCancellationHandler([done]() -> Task<> {
        done->setValue();
        co_return;
    });
    const auto future = done->future();
    co_await future;
    registration.dispose();
}

void HealthDiagnosticsCoordinator::start()
{
    // A start refused while admission is closed can be tried again, but one that went through is
    // not repeated, not even after a suspension.
    if (m_started || !m_admissionOpen || m_in.deviceId == kUnpaired)
        return;
    m_started = true;
    // A random share of the maximum: a fraction of 0.25 waits a quarter of kStartupDelayMax.
    const auto delay = std::chrono::milliseconds(
        qint64(std::llround(secureRandomFraction(m_in.random) * double(std::chrono::duration_cast<std::chrono::milliseconds>(kStartupDelayMax).count()))));
    m_startupTimer = m_in.scheduler->singleShot(delay, [this] {
        m_startupTimer = {};
        spawn(request(HealthDiagnosticTrigger::startup), QStringLiteral("reporting.health"));
    });
    // Entries left in the queue are tried at once, without the startup delay.
    spawn(flushPending(), QStringLiteral("reporting.health"));
}

void HealthDiagnosticsCoordinator::armPeriodicTimer()
{
    // Spreads the interval by 15 percent either way: a fraction of 0 gives 0.85, 0.5 gives 1.0 and
    // 1 would give 1.15 times kPeriodicInterval.
    const double fraction = secureRandomFraction(m_in.random) * 0.3 + 0.85;
    const auto delay = std::chrono::milliseconds(
        qint64(std::llround(fraction * double(std::chrono::duration_cast<std::chrono::milliseconds>(kPeriodicInterval).count()))));
    m_periodicTimer = m_in.scheduler->singleShot(delay, [this] {
        m_periodicTimer = {};
        spawn(request(HealthDiagnosticTrigger::periodic), QStringLiteral("reporting.health"));
        // Each firing arms the next one with a new random delay. While admission is closed nothing
        // is armed; reopenAdmission() takes it up again.
        if (m_periodicPolicy && m_admissionOpen)
            armPeriodicTimer();
    });
}

void HealthDiagnosticsCoordinator::setPeriodicPolicy(bool enabled)
{
    // Snapshots repeat the same policy. Without this return each of them would restart the
    // interval, and frequent ones could keep the timer from ever firing.
    if (enabled == m_periodicPolicy && enabled == m_periodicTimer.isActive())
        return;
    // Remembered even when no timer may be armed now, because reopenAdmission() goes by it.
    m_periodicPolicy = enabled;
    m_periodicTimer.cancel();
    if (enabled && m_admissionOpen && m_in.deviceId != kUnpaired)
        armPeriodicTimer();
}

void HealthDiagnosticsCoordinator::bindGateway(HealthGatewayFeed *feed)
{
    m_gateway = feed;
    QObject::disconnect(m_gatewayConnection);
    // Unbinding leaves the last policy and its timer as they are.
    if (!feed)
        return;
    // The current snapshot is applied by hand, as the connection below reports only what is
    // published afterwards.
    setPeriodicPolicy(feed->current().periodicHealthEnabled);
    m_gatewayConnection = QObject::connect(feed, &HealthGatewayFeed::published, feed,
                                           [this](const GatewayConnectionSnapshot &snapshot) {
                                               setPeriodicPolicy(snapshot.periodicHealthEnabled);
                                               if (snapshot.state == GatewayConnectionState::connected)
                                                   spawn(flushPending(), QStringLiteral("reporting.health"));
                                           });
    if (feed->current().state == GatewayConnectionState::connected)
        spawn(flushPending(), QStringLiteral("reporting.health"));
}

void HealthDiagnosticsCoordinator::bindPlayback(EventStream<PlaybackIncidentOutcome> outcomes, EventStream<Duration> positions)
{
    // The old monitor is stopped before it is replaced, so one failure is not reported by both.
    if (m_monitor)
        m_monitor->dispose();
    m_monitor = std::make_unique<PlaybackFailureHealthMonitor>(
        [this] { spawn(request(HealthDiagnosticTrigger::playbackFailure), QStringLiteral("reporting.health")); },
        std::move(outcomes), std::move(positions), *m_in.systemClock);
    m_monitor->start();
}

Task<> HealthDiagnosticsCoordinator::flushPending()
{
    return m_flush.run([this] { return runFlush(); });
}

Task<> HealthDiagnosticsCoordinator::runFlush()
{
    // Held for the whole flush and asked again before each upload step, so that a release during
    // an await stops the steps that remain.
    const auto fence = m_in.uploader->fence();
    if (!m_admissionOpen || fence->isClosed())
        co_return;
    // Has to come before the upload: runs that rested on standing consent must not be sent once it
    // is withdrawn.
    if (!(m_in.standingConsent && m_in.standingConsent()))
        co_await m_in.queue->purgeStandingConsent();
    if (!fence->isClosed())
        co_await m_in.uploader->flush();
    if (!fence->isClosed())
        co_await m_in.correlation->flushBundles();
}

void HealthDiagnosticsCoordinator::startLateDrain(HealthCancellationToken token)
{
    const auto id = m_nextDrain++;
    Promise<void> done;
    // Entered before the coroutine starts. It may finish at once and erase its key, and an entry
    // made afterwards would stay for good.
    m_lateDrains.emplace(id, done.future());
    [](HealthCancellationToken drained, Promise<void> finished, HealthDiagnosticsCoordinator *self,
       std::shared_ptr<bool> alive, std::uint64_t key) -> Task<> {
        try {
            co_await drained.drain();
        } catch (...) {
        }
        // In a block of its own, so that a failure of the first wait does not skip the second.
        try {
            co_await drained.drainProbes();
        } catch (...) {
        }
        // Removed before the promise completes, so waitLateDrains() does not find the finished
        // entry again when it wakes.
        if (*alive)
            self->m_lateDrains.erase(key);
        finished.setValue();
    }(std::move(token), std::move(done), this, m_alive, id);
}

Task<> HealthDiagnosticsCoordinator::waitLateDrains()
{
    const auto alive = m_alive;
    // A run that ends during the wait can add another drain, hence the loop; the futures are
    // copied because entries erase themselves meanwhile.
    while (*alive && !m_lateDrains.empty()) {
        std::vector<Future<void>> present;
        for (const auto &[id, future] : m_lateDrains)
            present.push_back(future);
        for (const auto &future : present) {
            try {
                co_await future;
            } catch (...) {
            }
        }
    }
}

Task<> HealthDiagnosticsCoordinator::waitRunning(std::shared_ptr<Request> request)
{
    if (!request)
        co_return;
    // First the hand-off of the run, then its tracked operations and handlers, then its probes.
    // Each wait has its own block, so a failure of one does not cut the others short.
    try {
        co_await request->future();
    } catch (...) {
    }
    try {
        co_await request->token.drain();
    } catch (...) {
    }
    try {
        co_await request->token.drainProbes();
    } catch (...) {
    }
}

Task<HealthSuspensionResult> HealthDiagnosticsCoordinator::suspendAndDrain()
{
    return m_suspension.run([this] { return runSuspension(); });
}

Task<HealthSuspensionResult> HealthDiagnosticsCoordinator::runSuspension()
{
    if (!m_admissionOpen)
        co_return HealthSuspensionResult::alreadySuspended;
    // Closed before the first await, so nothing new can take a slot while the old work ends.
    m_admissionOpen = false;
    m_periodicTimer.cancel();
    m_startupTimer.cancel();
    // Given up before the running request is cancelled, so the end of that run finds nothing to
    // promote.
    if (m_pending)
        std::exchange(m_pending, nullptr)->complete(std::nullopt);
    // A copy, since execute() clears m_running before the wait is over.
    const auto running = m_running;
    if (running)
        running->token.cancel();
    co_await waitRunning(running);
    // Must follow the wait for the run, because a cancelled run adds its late drain just before it
    // ends.
    co_await waitLateDrains();
    // The empty body brings no work of its own; the call is there to wait for the flush in
    // progress.
    if (m_flush.isRunning())
        co_await m_flush.run([]() -> Task<> { co_return; });
    co_return HealthSuspensionResult::drained;
}

void HealthDiagnosticsCoordinator::reopenAdmission()
{
    if (m_disposed)
        return;
    m_admissionOpen = true;
    // Only the periodic timer comes back, with a full new interval; the startup run is not planned
    // again. The old timer is cancelled first, so that two never run side by side.
    if (m_periodicPolicy && m_in.deviceId != kUnpaired) {
        m_periodicTimer.cancel();
        armPeriodicTimer();
    }
}

Task<> HealthDiagnosticsCoordinator::releasePairing()
{
    // Started once and kept, so repeated calls and the one from runClear() await the same release.
    if (!m_release)
        m_release.emplace(runRelease());
    const auto release = *m_release;
    co_await release;
}

Task<> HealthDiagnosticsCoordinator::runRelease()
{
    // Closed before anything is awaited, so a run or flush still under way sees it at its next
    // check.
    m_in.uploader->fence()->close();
    // The queue can hold runs that this object did not issue, such as entries stored earlier;
    // their ids are needed for the purge too.
    for (const auto &entry : m_in.queue->entries())
        m_issuedRunIds.insert(entry.run.runId);
    // Not awaited, so the purge does not have to wait until a slow probe has wound down.
    // runClear() is where the drain is waited for.
    spawn([](HealthDiagnosticsCoordinator *self) -> Task<> { co_await self->suspendAndDrain(); }(this),
          QStringLiteral("reporting.health"));
    co_await m_in.queue->purgeRuns(m_issuedRunIds);
}

Task<> HealthDiagnosticsCoordinator::clearPairing()
{
    if (!m_clear)
        m_clear.emplace(runClear());
    const auto clear = *m_clear;
    co_await clear;
}

Task<> HealthDiagnosticsCoordinator::runClear()
{
    // The order matters: the release closes the fence and purges what is known, and the suspension
    // then waits until no run can write any more.
    co_await releasePairing();
    co_await suspendAndDrain();
    // Only after the drain, because a run accepted just before may still be saving its count and
    // would write the keys back.
    co_await m_in.counterStore->clear(m_in.deviceId);
    const auto ids = m_issuedRunIds;
    // A second purge, for an entry that a run stored after the first one while it was handing off.
    co_await m_in.queue->purgeRuns(ids);
}

Task<> HealthDiagnosticsCoordinator::dispose()
{
    // Repeated calls share one disposal. The object has to live until it ends, as the steps after
    // the waits use members without checking m_alive.
    if (!m_dispose)
        m_dispose.emplace(runDispose());
    const auto disposal = *m_dispose;
    co_await disposal;
}

Task<> HealthDiagnosticsCoordinator::runDispose()
{
    // The same order as in a suspension, but the gateway and the playback monitor are cut off as
    // well, so neither can ask for another run or flush.
    m_admissionOpen = false;
    m_periodicTimer.cancel();
    m_startupTimer.cancel();
    QObject::disconnect(m_gatewayConnection);
    m_gateway = nullptr;
    if (m_monitor)
        m_monitor->dispose();
    const auto running = m_running;
    if (running)
        running->token.cancel();
    if (m_pending)
        std::exchange(m_pending, nullptr)->complete(std::nullopt);
    co_await waitRunning(running);
    co_await waitLateDrains();
    if (m_flush.isRunning())
        co_await m_flush.run([]() -> Task<> { co_return; });
    // Set last; from here on reopenAdmission() has no effect.
    m_disposed = true;
}

} // namespace qavi
