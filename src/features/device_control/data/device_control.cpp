/*
 * Links the gateway's command stream with the player and the support session, and publishes the
 * device's state. start() builds the executor and handler once, begins a reconciliation and opens
 * the stream; commands then pass through handleCommand() to the handler, and support work goes on
 * to the executor. A new stream, a lost lease, a local override and a teardown close the
 * executor's admission, and it is opened here only for an active lease while reopening is allowed.
 * Coroutines check the closed flags, the generation or m_life after waiting, because the state may
 * have moved on.
 */
#include "features/device_control/data/device_control.h"

#include "core/async/spawn.h"
#include "core/async/with_timeout.h"
#include "features/device_control/data/device_state_publisher.h"
#include "features/device_control/data/live_log_session.h"
#include "features/device_control/data/telemetry_consent_reporter.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/support/data/support_session_wire_mapping.h"
#include "features/support/domain/support_playback_lifecycle.h"
#include "features/support/domain/support_session_controller.h"

namespace qavi {

namespace v1 = music::v1;

namespace {

const QString kTag = QStringLiteral("gateway.control");

v1::SupportSessionState wireSupportState(SupportSessionPhase phase)
{
    switch (phase) {
    case SupportSessionPhase::pending:
        return v1::SUPPORT_SESSION_STATE_PENDING;
    case SupportSessionPhase::approved:
        return v1::SUPPORT_SESSION_STATE_APPROVED;
    case SupportSessionPhase::active:
        return v1::SUPPORT_SESSION_STATE_ACTIVE;
    case SupportSessionPhase::restoring:
        return v1::SUPPORT_SESSION_STATE_RESTORING;
    case SupportSessionPhase::ended:
        return v1::SUPPORT_SESSION_STATE_ENDED;
    }
    // Reached only for a value outside the enumerators, which is then reported as no running
    // session.
    return v1::SUPPORT_SESSION_STATE_ENDED;
}

// Restoring counts as well as active, so teardown() also cleans up after a session whose playback
// is still being put back.
bool holdsPlayer(SupportSessionPhase phase)
{
    return phase == SupportSessionPhase::active || phase == SupportSessionPhase::restoring;
}

// Runs work whose failure is not ours to report (the drains of closed admissions).
template<typename T>
void startQuietly(Task<T> task)
{
    // The task is a parameter, not a capture: parameters live in the coroutine's frame, whereas
    // captures would vanish with the temporary lambda at the first suspension.
    [](Task<T> work) -> Task<> {
        try {
            co_await work;
        } catch (...) {
        }
    }(std::move(task));
}

} // namespace

DeviceControl::DeviceControl(Dependencies dependencies, ScopedAppLogger logger, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies)), m_logger(std::move(logger))
{
    if (!m_deps.clock)
        m_deps.clock = &Clock::system();
    if (!m_deps.scheduler)
        m_deps.scheduler = &Scheduler::system();
    // Built on m_deps.clock, so this must come after the clock's own default is filled in.
    if (!m_deps.serverClock) {
        m_ownServerClock = std::make_unique<SupportServerClock>(*m_deps.clock);
        m_deps.serverClock = m_ownServerClock.get();
    }
}

// A destructor cannot wait for running work as closeRuntimeStreams() does, so it just stops
// publishing and admission. reconcile() and rebuild() notice the end through m_life, which expires
// with this object.
DeviceControl::~DeviceControl()
{
    if (m_publisher)
        m_publisher->stop();
    if (m_executor)
        m_executor->closeAdmission();
}

const std::optional<v1::DeviceState> &DeviceControl::lastPublished() const
{
    // The function returns a reference, so the empty answer before start() needs an object that
    // outlives the call.
    static const std::optional<v1::DeviceState> none;
    return m_publisher ? m_publisher->lastPublished() : none;
}

void DeviceControl::start()
{
    if (m_started)
        return;
    m_started = true;
    SupportSessionController *support = m_deps.support;
    // The listener connected below hears later changes only, so the phase already held is handed
    // over here. The state recorded next is the baseline from which onSupportStateChanged()
    // detects an ended lease.
    if (m_deps.lifecycle && support)
        m_deps.lifecycle->synchronizeSessionPhase(support->state().phase, support->state().session);
    if (support)
        m_lastSupportState = support->state();

    m_remoteState.set(RemoteControlState{});
    // A rebuild keeps the executor and the handler: work of the previous build may still hold them.
    if (!m_executor)
        buildExecutorAndHandler();

    // Needs the executor, whose admission it may open, and comes before the stream so that the
    // first command already has a reconciliation to wait for.
    startReconciliation();
    if (m_deps.listen)
        m_deps.listen([this](const v1::DeviceCommand &command) { spawn(handleCommand(command), kTag); },
                      [this] { onStreamConnected(); });

    if (m_deps.player)
        connect(&m_deps.player->state(), &ValueNotifierBase::changed, this, [this] { publish(); });
    if (support)
        connect(&support->states(), &ValueNotifierBase::changed, this, [this] { onSupportStateChanged(); });

    // Made anew at each start, since teardown() stops the previous one. On the first start, a
    // change signalled before this line meets the null check in publish() and is covered by the
    // state published at the start.
    m_publisher = std::make_unique<DeviceStatePublisher>(
        [this] { return buildState(); },
        [this](v1::DeviceState state) {
            if (m_deps.publishState)
                m_deps.publishState(std::move(state));
        },
        *m_deps.scheduler);
    m_publisher->start();
}

// Runs once per object. Most closures read the members when called rather than now, so after a
// rebuild they see the new reconciliation and the current lease.
void DeviceControl::buildExecutorAndHandler()
{
    SupportCommandExecutor::Dependencies executor;
    executor.gateway = m_deps.supportGateway;
    executor.clock = m_deps.serverClock;
    executor.clientInstanceId = m_deps.clientInstanceId;
    // Support's lease counts only once the service confirmed the session after this start.
    executor.lease = [this]() -> std::optional<SupportSessionLease> {
        if (!m_reconciled || !m_deps.support)
            return std::nullopt;
        return m_deps.support->state().lease;
    };
    if (NowPlayingController *player = m_deps.player)
        executor.actions.playback = [player](SupportPlaybackCommand command) {
            return player->applySupportPlaybackCommand(std::move(command));
        };
    if (m_deps.playStationForSupport)
        executor.actions.station = [play = m_deps.playStationForSupport](QString stationId, qint64) {
            return play(std::move(stationId));
        };
    executor.actions.diagnostics = [this]() -> Task<SupportActionOutcome> {
        // Copied in a statement of its own: GCC 12 destroys the temporary of a conditional
        // expression twice inside a coroutine, which freed the session's strings under the lease.
        std::optional<SupportSessionLease> lease;
        if (m_deps.support)
            lease = m_deps.support->state().lease;
        if (!lease || !m_deps.supportDiagnostics)
            co_return SupportActionOutcome::unavailable;
        auto running = m_deps.supportDiagnostics(lease->session.id, lease->session.expiresAt);
        co_return co_await std::move(running);
    };
    executor.actions.liveLog = [this](Duration duration) { return startSupportLiveLog(duration); };
    m_executor = std::make_unique<SupportCommandExecutor>(std::move(executor));

    RemoteCommandHandler::Options handler;
    handler.support.awaitReconciliation = [this]() -> Task<> {
        if (!m_reconciliation)
            co_return;
        // Copied because startReconciliation() can replace the member during the wait. Completion
        // does not mean success, as reconcile() swallows its failures; the reconciled callback
        // below tells the two apart.
        const auto current = *m_reconciliation;
        co_await current;
    };
    handler.support.reconciled = [this] { return m_reconciled; };
    handler.support.handleLifecycle = [this](v1::DeviceCommand command) -> Task<> {
        if (!m_deps.support)
            co_return;
        auto handling = m_deps.support->handleGatewayCommand(supportLifecycleCommandFromProto(command));
        co_await std::move(handling);
    };
    // Closing comes first, so that no new work joins while the drain waits.
    handler.support.closeAndDrainExecutor = [this]() -> Task<> {
        m_executor->closeAdmission();
        auto draining = m_executor->drain();
        co_await std::move(draining);
    };
    handler.support.execute = [this](v1::DeviceCommand command) -> Task<> {
        auto executing = m_executor->execute(std::move(command));
        co_await std::move(executing);
    };
    handler.direct = m_deps.direct;
    // Set after the copy of m_deps.direct, so a player or takeover target given there is
    // overridden.
    handler.direct.player = m_deps.player;
    handler.direct.takeover = [this](QString message) { m_remoteState.set(RemoteControlState{std::move(message)}); };
    handler.clientInstanceId = m_deps.clientInstanceId;
    if (m_deps.serverClock)
        handler.serverNow = [clock = m_deps.serverClock] { return clock->serverNow(); };
    handler.publishCheck = [this] { publish(); };
    m_handler = std::make_unique<RemoteCommandHandler>(std::move(handler), m_logger);
}

v1::DeviceState DeviceControl::buildState() const
{
    DeviceStateInputs in;
    in.clientInstanceId = m_deps.clientInstanceId;
    if (const NowPlayingController *player = m_deps.player) {
        in.channelId = player->currentChannelId();
        in.settled = player->settled();
        in.options = player->options();
    }
    in.now = m_deps.clock->utcNow();
    if (m_deps.station)
        in.station = m_deps.station();
    if (m_deps.support) {
        const SupportSessionState &support = m_deps.support->state();
        in.supportState = wireSupportState(support.phase);
        // The id comes from the lease, not the session: a session without a lease is published
        // with its phase but no id.
        if (support.lease)
            in.activeSupportSessionId = support.lease->session.id;
    }
    in.volumePercent = deviceVolumePercent(engineVolume());
    return buildDeviceState(in);
}

std::optional<double> DeviceControl::engineVolume() const
{
    if (!m_deps.engineVolume)
        return std::nullopt;
    try {
        return m_deps.engineVolume();
    } catch (...) {
        // The heartbeat and every publication go out whatever the engine is going through: an
        // engine that cannot tell its level counts as none.
        m_logger.warn(kTag, QStringLiteral("engine volume unreadable; published as no engine"),
                      describeException(std::current_exception()));
        return std::nullopt;
    }
}

void DeviceControl::publish(bool heartbeat)
{
    // notifyStateChanged() may be called from outside during or after a teardown; m_closed drops
    // such calls.
    if (m_publisher && !m_closed)
        m_publisher->publish(heartbeat);
}

void DeviceControl::notifyVolumeChanged()
{
    if (m_publisher && !m_closed)
        m_publisher->onVolumeChanged();
}

Task<> DeviceControl::handleCommand(v1::DeviceCommand command)
{
    // There is no handler before the first start(), and a command that arrives after closing is
    // dropped.
    if (!m_handler || m_closed)
        co_return;
    auto handling = m_handler->handle(std::move(command));
    co_await std::move(handling);
}

void DeviceControl::startReconciliation()
{
    // The new number outdates any reconciliation still running, and m_reconciled goes false before
    // the new one begins, so the executor's lease callback yields none until it succeeds.
    const qint64 generation = ++m_generation;
    m_reconciled = false;
    m_reconciliation.emplace(reconcile(generation));
}

Task<> DeviceControl::reconcile(qint64 generation)
{
    // Tells after each wait whether this object still exists; until that check, no member may be
    // touched.
    const std::weak_ptr<int> life = m_life;
    try {
        if (m_deps.support) {
            // The 5 s limit covers this step alone, not the recovery below.
            auto reconciling = withTimeout(m_deps.support->reconcileOnStartup(), kReconciliationLimit,
                                           *m_deps.scheduler);
            co_await std::move(reconciling);
        }
        if (life.expired())
            co_return;
        if (m_deps.lifecycle && m_deps.supportGateway) {
            // The lambda holds the gateway rather than this object, so a call to it does not
            // depend on this object being alive.
            SupportSessionGateway *gateway = m_deps.supportGateway;
            auto recovering = m_deps.lifecycle->recoverAfterProcessRestart(
                m_deps.clientInstanceId, [gateway](QString sessionId) { return gateway->get(std::move(sessionId)); });
            co_await std::move(recovering);
        }
        // If run 1 is still waiting when a new stream starts run 2, run 1 finds 1 != 2 here and
        // changes nothing; run 2 alone decides. The catch below applies the same test.
        if (!life.expired() && generation == m_generation) {
            m_reconciled = true;
            // A reconciliation that confirmed the session already held leaves the support state
            // unchanged, so no state change reopens the admission that the new stream closed.
            if (m_deps.support && m_reopenAllowed && !m_closed) {
                const SupportSessionState &state = m_deps.support->state();
                if (state.lease && state.phase == SupportSessionPhase::active)
                    m_executor->openAdmission();
            }
        }
    } catch (...) {
        // Support commands stay refused until a later reconciliation succeeds, and the service's
        // clock is no longer trusted.
        if (!life.expired() && generation == m_generation && m_deps.serverClock)
            m_deps.serverClock->invalidate();
    }
}

void DeviceControl::onStreamConnected()
{
    if (m_closed)
        return;
    // Work admitted under the previous stream is cut off before the session is confirmed afresh.
    // The drain is not awaited, so slow old work does not delay the reconciliation.
    m_executor->closeAdmission();
    startQuietly(m_executor->drain());
    startReconciliation();
    if (m_deps.consentReporter)
        spawn(m_deps.consentReporter->reportCurrent(), kTag);
    for (const auto &hook : m_deps.onStreamEstablished) {
        if (hook)
            hook();
    }
    if (m_deps.player)
        m_deps.player->onConnectivityRestored();
}

void DeviceControl::onSupportStateChanged()
{
    if (m_closed || !m_deps.support)
        return;
    const SupportSessionState next = m_deps.support->state();
    // The new state is stored before any call below, so a further change raised by one of them is
    // compared with this state and not with an older one.
    const std::optional<SupportSessionState> previous = std::exchange(m_lastSupportState, next);
    if (m_deps.lifecycle)
        m_deps.lifecycle->synchronizeSessionPhase(next.phase, next.session);

    // From lease A to none, or from A to B, the ended lease is A. From none to A, or with A kept
    // under the same session id, nothing has ended.
    const std::optional<QString> endedLease =
        previous && previous->lease && (!next.lease || next.lease->session.id != previous->lease->session.id)
        ? std::optional(previous->lease->session.id)
        : std::nullopt;
    const bool activeLease = next.lease && next.phase == SupportSessionPhase::active;
    // When lease A is replaced by an active lease B, admission closes here and opens again just
    // below. A lease that is kept but leaves the active phase closes it too, without the cleanup
    // for an ended lease.
    if (endedLease || !activeLease) {
        m_executor->closeAdmission();
        startQuietly(m_executor->drain());
    }
    if (m_reopenAllowed && activeLease)
        m_executor->openAdmission();
    if (endedLease) {
        if (m_deps.liveLog)
            m_deps.liveLog->stopTemporary(*endedLease);
        if (m_deps.purgeSupportDiagnostics)
            startQuietly(m_deps.purgeSupportDiagnostics(*endedLease));
    }
    publish();
}

Task<SupportActionOutcome> DeviceControl::startSupportLiveLog(Duration duration)
{
    // See the diagnostics action: no conditional expression for the copy inside a coroutine.
    std::optional<SupportSessionLease> lease;
    if (m_deps.support)
        lease = m_deps.support->state().lease;
    if (!lease || !m_deps.liveLog)
        co_return SupportActionOutcome::unavailable;
    m_deps.liveLog->startTemporary(duration, lease->session.id);
    // The outcome is read back from the live log: it counts as applied only if the log now runs
    // for this lease's session.
    co_return m_deps.liveLog->isTemporarySession(lease->session.id) ? SupportActionOutcome::applied
                                                                     : SupportActionOutcome::unavailable;
}

Task<SupportAudioMaintenanceSnapshot> DeviceControl::closeAndDrainForLocalOverride()
{
    // Callers that arrive during a drain share it. A finished one is not reused, because work may
    // have been admitted since.
    if (!m_localOverrideDrain || m_localOverrideDrain->isDone()) {
        // Cleared before the drain starts, so that neither a support state change nor a
        // reconciliation reopens admission in the middle of it.
        m_reopenAllowed = false;
        m_localOverrideDrain.emplace(runLocalOverrideDrain());
    }
    const auto current = *m_localOverrideDrain;
    co_return co_await current;
}

Task<SupportAudioMaintenanceSnapshot> DeviceControl::runLocalOverrideDrain()
{
    // The executor, the support session and the lifecycle are all told to close before the first
    // wait, so nothing new enters while the rest drains. The lifecycle's result is collected last,
    // for the snapshot.
    if (m_executor)
        m_executor->closeAdmission();
    if (m_deps.support)
        m_deps.support->closeAdmissionForLocalOverride();
    std::optional<SharedTask<bool>> restoration;
    if (m_deps.lifecycle)
        restoration.emplace(m_deps.lifecycle->closeAndDrainForLocalOverride());
    if (m_executor) {
        auto draining = m_executor->drain();
        co_await std::move(draining);
    }
    if (m_deps.support) {
        auto idle = m_deps.support->whenLifecycleIdle();
        co_await std::move(idle);
    }
    SupportAudioMaintenanceSnapshot snapshot;
    if (restoration)
        snapshot.restorationDrained = co_await *restoration;
    co_return snapshot;
}

void DeviceControl::reopenForFutureSessions()
{
    // This permits reopening but does not open the executor. That is left to the next support
    // state change or reconciliation that finds an active lease.
    m_reopenAllowed = true;
    if (m_deps.support)
        m_deps.support->reopenAdmissionForFreshSessions();
    if (m_deps.lifecycle)
        m_deps.lifecycle->reopenForFutureSessions();
}

Task<> DeviceControl::prepareLocalOverride()
{
    // Support admission never stays closed: the reopen runs whatever the drain did.
    std::exception_ptr failure;
    try {
        auto draining = closeAndDrainForLocalOverride();
        co_await std::move(draining);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs before the failure is passed on, so the caller learns of it with support already
    // allowed again.
    reopenForFutureSessions();
    if (failure)
        std::rethrow_exception(failure);
}

Task<> DeviceControl::closeRuntimeStreams(bool unpairing)
{
    // Set ahead of the early return: during a rebuild m_closed is already true, and this flag is
    // what keeps the rebuild from starting again. Such a call returns at once, without waiting for
    // the rebuild's own teardown.
    m_closedForGood = true;
    if (m_closed || !m_started)
        co_return;
    m_closed = true;
    auto tearing = teardown(unpairing);
    co_await std::move(tearing);
}

Task<> DeviceControl::rebuild(std::function<Task<>()> releaseStream)
{
    if (m_closed || !m_started || m_closedForGood)
        co_return;
    const std::weak_ptr<int> life = m_life;
    // Stays set through all the waits below, so commands, stream callbacks and support changes are
    // ignored until the restart.
    m_closed = true;
    auto tearing = teardown(false);
    co_await std::move(tearing);
    if (life.expired())
        co_return;
    if (releaseStream) {
        // A failed release is logged and the rebuild goes on; otherwise the device would be left
        // without a command stream.
        try {
            auto releasing = releaseStream();
            co_await std::move(releasing);
        } catch (...) {
            m_logger.warn(kTag, QStringLiteral("the gateway stream was not released before the rebuild"),
                          describeException(std::current_exception()));
        }
        if (life.expired())
            co_return;
    }
    // Checked after the last wait, as closeRuntimeStreams() may have been called during any of
    // them.
    if (m_closedForGood)
        co_return;
    // Both flags are reset just before start(), which returns at once while m_started is set.
    m_closed = false;
    m_started = false;
    start();
}

Task<> DeviceControl::teardown(bool unpairing)
{
    m_publisher->stop();
    if (m_deps.player)
        disconnect(&m_deps.player->state(), nullptr, this, nullptr);
    if (m_deps.support)
        disconnect(&m_deps.support->states(), nullptr, this, nullptr);
    // The stop is requested first but awaited only after admission is closed, so the executor
    // takes no new work while the stream is being released.
    std::optional<Task<>> stopping;
    if (m_deps.stopListening)
        stopping.emplace(m_deps.stopListening());
    m_executor->closeAdmission();

    if (stopping) {
        // A stream that fails to stop must not keep the drain and the support cleanup below from
        // running.
        try {
            co_await std::move(*stopping);
        } catch (...) {
        }
    }
    auto draining = m_executor->drain();
    co_await std::move(draining);

    if (m_deps.support) {
        // Read after the drain, since the drained work may have changed the session. The listener
        // is already disconnected, so onSupportStateChanged() will not clean up for this session
        // and it is done here. In a rebuild the session itself goes on; only its temporary log and
        // diagnostics are dropped.
        const SupportSessionState state = m_deps.support->state();
        if (holdsPlayer(state.phase) && state.session) {
            const SupportSession session = *state.session;
            if (m_deps.liveLog)
                m_deps.liveLog->stopTemporary(session.id);
            if (m_deps.purgeSupportDiagnostics) {
                try {
                    auto purging = m_deps.purgeSupportDiagnostics(session.id);
                    co_await std::move(purging);
                } catch (...) {
                }
            }
            if (unpairing) {
                // Support's access never outlives the pairing that granted it.
                m_deps.support->endImmediately(SupportSessionEndReason::deviceUnpaired);
                if (m_deps.lifecycle) {
                    try {
                        auto discarding = m_deps.lifecycle->discardForLocalOverride(session);
                        co_await std::move(discarding);
                    } catch (...) {
                        m_logger.warn(kTag, QStringLiteral("support playback could not be discarded at unpairing"),
                                      describeException(std::current_exception()));
                    }
                }
            }
        }
    }
    if (m_deps.liveLog)
        m_deps.liveLog->stop();
}

} // namespace qavi
