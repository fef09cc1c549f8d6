/*
 * Works out the current schedule slot and moves the player to it. build(), onScheduleChanged() and
 * onMinuteTick() can each spawn tick(), which takes the one-time flags, wraps clock, cache and
 * controller into operations and awaits evaluateScheduleTick(). The key answered becomes
 * m_lastKey, which the next tick compares with, unless a teardown came in between. The run-now
 * functions share assertScheduledChannel() with the ticks but leave the evaluator's state alone.
 */
#include "features/schedule/data/local_schedule_evaluator.h"

#include "core/async/spawn.h"
#include "core/async/with_timeout.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/schedule/data/scheduled_channels_prefetcher.h"

#include <QTimeZone>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("schedule.evaluator");
const QString kRunNowTag = QStringLiteral("schedule.runNow");

// Asserts the slot's channel; true when it became the channel of the controller's selection.
Task<bool> assertSlot(ScheduleOccupancy occupancy, const ScheduleTickOperations &operations,
                      NowPlayingController &controller, const ScopedAppLogger &logger)
{
    try {
        auto asserted = operations.assertChannel(occupancy.channelId);
        co_await std::move(asserted);
    } catch (...) {
        logger.warn(kTag, u"schedule: slot resolution failed for " + occupancy.channelId + u" \u2014 skipping",
                    describeException(std::current_exception()));
        co_return false;
    }
    // The operation may end without an error and still leave another channel selected, so the
    // controller's channel id decides.
    if (controller.currentChannelId() == occupancy.channelId)
        co_return true;
    logger.warn(kTag, u"schedule: slot channel " + occupancy.channelId + u" did not take effect \u2014 skipping");
    co_return false;
}

} // namespace

QDateTime scheduleLocalTime(UtcTime instant, const QString &zone)
{
    const QTimeZone timeZone(zone.toUtf8());
    if (zone.isEmpty() || !timeZone.isValid())
        throw UnresolvableTimeZone(zone);
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, timeZone);
}

Task<std::optional<QString>> evaluateScheduleTick(std::optional<DeviceSchedule> schedule,
                                                  std::optional<QString> previousKey, bool adoptOnly, bool assertNext,
                                                  NowPlayingController &controller, ScopedAppLogger logger,
                                                  ScheduleTickOperations operations)
{
    // Answering no key makes the first tick after the schedule is enabled or filled a cold start.
    // The player is not touched.
    if (!schedule || !schedule->enabled || schedule->entries.isEmpty())
        co_return std::nullopt;
    QDateTime now;
    try {
        now = operations.nowInZone(schedule->timezone);
    } catch (...) {
        logger.warn(kTag, u"schedule: unresolvable timezone " + schedule->timezone,
                    describeException(std::current_exception()));
        // Keeping the old key lets a later tick with a resolvable zone compare against the last
        // known slot.
        co_return previousKey;
    }
    const ScheduleOccupancy occupancy = desiredAt(schedule->entries, now);
    if (adoptOnly)
        co_return occupancy.entryKey;
    // An empty key means a gap, while no key means nothing is remembered. From "" to "a" is a slot
    // change; from no key to "a" is a cold start.
    const bool inSlot = !occupancy.entryKey.isEmpty();

    if (previousKey && *previousKey == occupancy.entryKey) {
        if (assertNext && inSlot) {
            auto asserted = assertSlot(occupancy, operations, controller, logger);
            if (co_await std::move(asserted))
                operations.markSource(occupancy);
            // Called even when the assertion failed, so a re-assertion still asks the player to
            // play what it has selected.
            controller.ensurePlaying();
        }
        co_return previousKey;
    }

    if (previousKey) {
        logger.info(kTag, u"schedule: slot changed to " + (inSlot ? occupancy.channelId : QStringLiteral("a gap")));
        if (inSlot) {
            auto asserted = assertSlot(occupancy, operations, controller, logger);
            const bool ok = co_await std::move(asserted);
            if (ok)
                operations.markSource(occupancy);
            // After a failed switch the player is left as it is, unless this tick was also asked
            // to re-assert.
            if (ok || assertNext)
                controller.ensurePlaying();
        } else {
            controller.pause();
        }
        // The new key is remembered even when the switch failed, so plain minute ticks do not
        // retry the same slot.
        co_return occupancy.entryKey;
    }

    if (inSlot) {
        logger.info(kTag, u"schedule: cold start mid-slot \u2014 asserting " + occupancy.channelId);
        auto asserted = assertSlot(occupancy, operations, controller, logger);
        if (co_await std::move(asserted))
            operations.markSource(occupancy);
        // Without the flag the channel is asserted but not told to play, as when a disabled
        // schedule is enabled after an earlier tick spent the flag.
        if (assertNext)
            controller.ensurePlaying();
    } else {
        // Silence at start: whatever the venue plays by hand is left alone.
        logger.info(kTag, QStringLiteral("schedule: cold start in a gap \u2014 staying silent"));
    }
    co_return occupancy.entryKey;
}

Task<> assertScheduledChannel(QString channelId, NowPlayingController &controller,
                              const ScheduledChannelsPrefetcher &cache, ScopedAppLogger logger)
{
    std::optional<PlaybackContext> cached;
    try {
        cached = cache.cachedContext(channelId);
    } catch (...) {
        logger.warn(kTag, u"schedule: cache lookup failed for " + channelId,
                    describeException(std::current_exception()));
    }
    // Both loads stay outside the try block, so their failures reach the caller and do not pass
    // for a cache miss.
    if (cached) {
        auto applied = controller.applyResolvedChannel(std::move(*cached));
        co_await std::move(applied);
    } else {
        auto applied = controller.applyRemoteChannel(channelId);
        co_await std::move(applied);
    }
}

LocalScheduleEvaluator::LocalScheduleEvaluator(ScheduleReader readSchedule, NowPlayingController &controller,
                                               const ScheduledChannelsPrefetcher *prefetcher, const Clock &clock,
                                               ScopedAppLogger logger, QObject *parent)
    : QObject(parent), m_readSchedule(std::move(readSchedule)), m_controller(controller), m_prefetcher(prefetcher),
      m_clock(clock), m_logger(std::move(logger))
{
}

LocalScheduleEvaluator::~LocalScheduleEvaluator() = default;

void LocalScheduleEvaluator::build(bool hasDeviceToken, bool outputRecovery)
{
    // Comes first because it clears the flags set below and makes a tick still in flight drop its
    // answer. It also ends a support hold.
    teardown();
    if (!hasDeviceToken)
        return;
    m_active = true;
    // Exactly one of the two flags is set: a recovery restart only remembers the slot, an ordinary
    // start asserts it and plays.
    m_adoptOnce = outputRecovery;
    m_assertNext = !outputRecovery;
    spawn(tick(), kTag);
}

void LocalScheduleEvaluator::teardown()
{
    // A tick begun at generation 3 finds 4 when it resumes and stores nothing. Work it already
    // started on the controller is not cancelled.
    ++m_buildGeneration;
    m_active = false;
    m_lastKey.reset();
    m_assertNext = false;
    m_adoptOnce = false;
    m_supportHold = false;
}

void LocalScheduleEvaluator::onScheduleChanged()
{
    if (!m_active)
        return;
    const auto state = m_readSchedule();
    if (!state)
        return;
    spawn(tick(), kTag);
}

void LocalScheduleEvaluator::onMinuteTick(MinuteTick minuteTick)
{
    if (!m_active)
        return;
    // Kept in a member, so the request outlasts a tick that finds no schedule yet.
    if (minuteTick.catchUp)
        m_assertNext = true;
    spawn(tick(), kTag);
}

void LocalScheduleEvaluator::waitForFirstSelection(Future<void> first, Duration limit, Scheduler &scheduler)
{
    // Call this before build(), whose tick starts at once. The scheduler is only borrowed and must
    // stay valid while ticks may wait.
    m_firstSelection = std::move(first);
    m_firstSelectionLimit = limit;
    m_firstSelectionScheduler = &scheduler;
}

Task<> LocalScheduleEvaluator::tick()
{
    if (!m_active)
        co_return;
    if (m_firstSelection && !m_firstSelection->isDone() && m_firstSelectionScheduler) {
        // The saved queue may still be loading (its channel asked of the service): a cold start
        // now would replace it. A selection that takes too long is not waited for.
        std::weak_ptr<int> life = m_life;
        // The future is a parameter, so it is copied into the coroutine's frame. A capture would
        // be lost with the temporary lambda.
        auto waiting = [](Future<void> first) -> Task<> { co_await first; }(*m_firstSelection);
        // A timeout and a failed selection end the same way: the tick goes on with its evaluation.
        try {
            co_await withTimeout(std::move(waiting), m_firstSelectionLimit, *m_firstSelectionScheduler);
        } catch (...) {
        }
        // Checked before a member is read, since the evaluator may have been destroyed during the
        // wait.
        if (life.expired())
            co_return;
        // Cleared after a timeout too, so later ticks do not wait again.
        m_firstSelection.reset();
        if (!m_active)
            co_return;
    }
    // The outer optional tells whether a value was ever published, the inner one whether that
    // value holds a schedule.
    const auto state = m_readSchedule();
    if (!state)
        co_return; // never loaded: the flags wait for the first value
    const std::optional<DeviceSchedule> schedule = *state;
    // A device with no schedule yet (a fresh pairing, before the service's copy came) keeps the
    // start-up flags for the first schedule: else that schedule's slot would load paused.
    if (!schedule) {
        m_lastKey.reset();
        co_return;
    }
    // Taken before the decision is awaited, so a catch-up that arrives meanwhile sets the flag for
    // the next tick and is not wiped out by this one.
    const bool assertNext = std::exchange(m_assertNext, false);
    const bool adoptOnce = std::exchange(m_adoptOnce, false);
    const bool adoptOnly = adoptOnce || m_supportHold;
    const quint64 generation = m_buildGeneration;
    std::weak_ptr<int> life = m_life;

    const ScheduledChannelsPrefetcher *cache = m_prefetcher;
    if (!cache && schedule && schedule->enabled && !schedule->entries.isEmpty())
        m_logger.warn(kTag, QStringLiteral("schedule: prefetcher unavailable this tick"),
                      QStringLiteral("no scheduled channels cache"));

    // The operations capture these pointers and a logger copy instead of this, so a decision still
    // running after the evaluator is gone does not reach into it.
    NowPlayingController *controller = &m_controller;
    const Clock *clock = &m_clock;
    ScopedAppLogger logger = m_logger;
    ScheduleTickOperations operations;
    operations.nowInZone = [clock](const QString &zone) { return scheduleLocalTime(clock->utcNow(), zone); };
    // The lambda only passes on the inner task, and the channel id moves into that task's own
    // parameter.
    operations.assertChannel = [controller, cache, logger](QString channelId) -> Task<> {
        if (cache)
            return assertScheduledChannel(std::move(channelId), *controller, *cache, logger);
        return controller->applyRemoteChannel(std::move(channelId));
    };
    operations.markSource = [controller](const ScheduleOccupancy &occupancy) {
        if (controller->currentChannelId() == occupancy.channelId)
            controller->markScheduleChannelSource(occupancy.channelId, occupancy.entryKey);
    };

    auto decision = evaluateScheduleTick(schedule, m_lastKey, adoptOnly, assertNext, m_controller, m_logger,
                                         std::move(operations));
    auto answer = co_await std::move(decision);
    // The life test must stand first: with the evaluator gone, reading m_buildGeneration would
    // touch freed memory.
    if (life.expired() || generation != m_buildGeneration)
        co_return;
    m_lastKey = std::move(answer);
}

Task<> runScheduleChannelNow(QString channelId, ScopedAppLogger logger, NowPlayingController &controller,
                             const ScheduledChannelsPrefetcher *cache)
{
    if (channelId.isEmpty())
        co_return;
    if (cache) {
        auto asserted = assertScheduledChannel(channelId, controller, *cache, logger);
        co_await std::move(asserted);
    } else {
        auto applied = controller.applyRemoteChannel(channelId);
        co_await std::move(applied);
    }
    // Reached only when the load succeeded; a failure leaves through the await to the caller.
    controller.ensurePlaying();
}

Task<> runOwnScheduleEntryNow(QString channelId, NowPlayingController &controller,
                              std::function<const ScheduledChannelsPrefetcher *()> readCache,
                              LocalPlaybackActionGate gate, ScopedAppLogger logger)
{
    // Null sends the run to the service, so a cache that cannot be had does not stop it.
    const ScheduledChannelsPrefetcher *cache = nullptr;
    try {
        cache = readCache ? readCache() : nullptr;
    } catch (...) {
        logger.warn(kRunNowTag, QStringLiteral("schedule: prefetcher unavailable for run-now"),
                    describeException(std::current_exception()));
    }
    NowPlayingController *target = &controller;
    // Captures copies and plain pointers, because the gate may run the action after a suspension.
    // The controller and cache must live until then.
    std::function<Task<>()> action = [channelId, logger, target, cache]() {
        return runScheduleChannelNow(channelId, logger, *target, cache);
    };
    // With an empty gate the action runs directly.
    if (!gate) {
        auto run = action();
        co_await std::move(run);
        co_return;
    }
    auto gated = gate(std::move(action));
    co_await std::move(gated);
}

} // namespace qavi
