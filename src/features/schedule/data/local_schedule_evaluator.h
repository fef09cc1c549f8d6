#pragma once

#include "core/async/clock.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "core/time/minute_tick.h"
#include "features/schedule/domain/device_schedule.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class NowPlayingController;
class ScheduledChannelsPrefetcher;
struct PlaybackContext;

// The zone named by a schedule is not in the time zone database.
class UnresolvableTimeZone : public std::runtime_error {
public:
    explicit UnresolvableTimeZone(const QString &zone)
        : std::runtime_error(QStringLiteral("unknown time zone \"%1\"").arg(zone).toStdString())
    {
    }
};

// The wall-clock date and time of `instant` in the IANA zone `zone`, daylight saving included;
// throws UnresolvableTimeZone for a name the database does not know.
QDateTime scheduleLocalTime(UtcTime instant, const QString &zone);

// What one decision step may do besides reading the controller.
struct ScheduleTickOperations {
    // The present date and time in the named zone; throws when the zone cannot be resolved.
    std::function<QDateTime(const QString &zone)> nowInZone;
    // Starts the channel; may fail.
    std::function<Task<>(QString channelId)> assertChannel;
    // Marks the schedule as the source of what plays, for this occupancy.
    std::function<void(const ScheduleOccupancy &occupancy)> markSource;
};

// One decision of the schedule evaluator, free of any container: which slot is current, and what
// to do when it differs from `previousKey` (none: a cold start). Answers the key to remember.
Task<std::optional<QString>> evaluateScheduleTick(std::optional<DeviceSchedule> schedule,
                                                  std::optional<QString> previousKey, bool adoptOnly, bool assertNext,
                                                  NowPlayingController &controller, ScopedAppLogger logger,
                                                  ScheduleTickOperations operations);

// Starts a channel from its stored context when the cache has one, else loads it from the service
// through the controller. A failed cache lookup counts as a miss.
Task<> assertScheduledChannel(QString channelId, NowPlayingController &controller,
                              const ScheduledChannelsPrefetcher &cache, ScopedAppLogger logger);

// Makes the player follow its own weekly schedule: on every minute tick and every change of the
// own schedule it works out the current slot in the schedule's zone and, when the slot changed,
// switches the now-playing controller to the slot's channel, or pauses it in a gap. An unchanged
// slot costs nothing; right after a build and after a return to the foreground it re-asserts the
// current slot once. After a restart for output recovery, and while a support session holds
// playback, it only remembers slots.
class LocalScheduleEvaluator final : public QObject {
public:
    // What the own schedule publishes: none while it has no value yet (loading without a previous
    // value, or failed without one); otherwise the schedule, possibly none.
    using ScheduleReader = std::function<std::optional<std::optional<DeviceSchedule>>()>;

    // `prefetcher` may be null (the cache is then unavailable and every assertion loads the channel
    // from the service). All borrowed objects outlive the evaluator.
    LocalScheduleEvaluator(ScheduleReader readSchedule, NowPlayingController &controller,
                           const ScheduledChannelsPrefetcher *prefetcher, const Clock &clock, ScopedAppLogger logger,
                           QObject *parent = nullptr);
    ~LocalScheduleEvaluator() override;

    // Starts following (or, without a device token, stops). `outputRecovery`: this device runtime
    // was restarted to recover its audio output, so the first evaluation only remembers the slot.
    // Runs a tick at once. Call again after every change of the device token.
    void build(bool hasDeviceToken, bool outputRecovery);
    // Forgets the slot and the flags; ticks do nothing until the next build.
    void teardown();

    // A support session captures, restores or discards its snapshot of local playback.
    void holdForSupport() { m_supportHold = true; }
    // Clearing the hold runs no evaluation by itself.
    void releaseSupportHold() { m_supportHold = false; }

    // The own schedule published a new state.
    void onScheduleChanged();
    // The app-wide minute tick; a catch-up tick (return to the foreground) re-asserts the slot.
    void onMinuteTick(MinuteTick tick);

    // Every tick first waits, at most `limit` and only until `first` has completed once, for the
    // player's first selection: a start in the middle of a slot then finds the saved queue of the
    // slot's channel restored and resumes it, instead of starting that channel over from its first
    // track. Without it (tests of the evaluator alone) ticks never wait.
    void waitForFirstSelection(Future<void> first, Duration limit, Scheduler &scheduler);

    // Runs one tick; completes when its decision was stored.
    Task<> tick();

    const std::optional<QString> &lastKey() const { return m_lastKey; }
    bool isActive() const { return m_active; }
    bool supportHold() const { return m_supportHold; }

private:
    ScheduleReader m_readSchedule;
    NowPlayingController &m_controller;
    const ScheduledChannelsPrefetcher *m_prefetcher;
    const Clock &m_clock;
    ScopedAppLogger m_logger;
    // Expires with the evaluator, so that a tick resuming after it stores nothing.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);

    bool m_active = false;
    quint64 m_buildGeneration = 0;
    std::optional<QString> m_lastKey;
    bool m_assertNext = false;
    bool m_adoptOnce = false;
    bool m_supportHold = false;
    std::optional<Future<void>> m_firstSelection;
    Duration m_firstSelectionLimit{};
    Scheduler *m_firstSelectionScheduler = nullptr;
};

// Run-now of the schedule screens: plays a scheduled channel at once, by the same path as the
// evaluator (the stored context when cached, else the service), then makes sure it plays. An empty
// channel id does nothing. The schedule is not marked as the source.
Task<> runScheduleChannelNow(QString channelId, ScopedAppLogger logger, NowPlayingController &controller,
                             const ScheduledChannelsPrefetcher *cache);

// The gate every local playback action passes while a support session may hold playback: it first
// hands playback back to the venue, then runs the action; the action's failure reaches the caller.
using LocalPlaybackActionGate = std::function<Task<>(std::function<Task<>()> action)>;

// Run-now as the screens call it: the inner step through the local action gate. `readCache`
// answers the scheduled channels cache, or throws when it cannot be had.
Task<> runOwnScheduleEntryNow(QString channelId, NowPlayingController &controller,
                              std::function<const ScheduledChannelsPrefetcher *()> readCache,
                              LocalPlaybackActionGate gate, ScopedAppLogger logger);

} // namespace qavi
