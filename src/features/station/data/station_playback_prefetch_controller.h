#pragma once

#include "core/async/clock.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/station/domain/station_prefetch_port.h"

#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class StationDayPrefetcher;

// Decides when a station's day is warmed into the cache: on every block start, once more 3 s after
// each connectivity-restored notice when the last run was cut short by network failures, and it
// refreshes the day (the horizon top-up) at most once an hour while less than 12 h of the chain lie
// ahead. Takes part in the audio-data clear through its admission. Borrows the prefetcher, clock
// and scheduler, which outlive it.
class StationPlaybackPrefetchController final : public StationPrefetchPort {
public:
    static constexpr Duration kResumeDelay = std::chrono::seconds(3);
    static constexpr Duration kHorizon = std::chrono::hours(12);
    static constexpr Duration kTopUpInterval = std::chrono::hours(1);

    StationPlaybackPrefetchController(StationDayPrefetcher &prefetcher, const Clock &clock, Scheduler &scheduler,
                                      ScopedAppLogger logger);
    ~StationPlaybackPrefetchController() override;
    StationPlaybackPrefetchController(const StationPlaybackPrefetchController &) = delete;
    StationPlaybackPrefetchController &operator=(const StationPlaybackPrefetchController &) = delete;

    void warm(StationDay day, StationDayBlock block) override;
    void maybeTopUp(StationDay day, UtcTime stationNow, TopUp topUp) override;
    void onConnectivityRestored();
    Task<> cancel();
    void reset();
    void closeAdmission();
    Task<> closeAdmissionAndDrain();
    void reopenAdmission();

    bool admissionOpen() const { return m_admissionOpen; }
    bool retryPending() const { return m_retryPending; }
    bool topUpInFlight() const { return m_topUpInFlight; }
    int warmRunsInFlight() const { return m_warmRuns; }
    int topUpRunsInFlight() const { return m_topUpRuns; }
    bool hasWarmTarget() const { return m_target.has_value(); }
    // How many connectivity-restored notices it has taken.
    qint64 connectivityNotices() const { return m_connectivityEpoch; }

private:
    struct Target {
        StationDay day;
        StationDayBlock block;
    };

    Task<> runWarm(StationDay day, StationDayBlock block, qint64 epoch, qint64 generation);
    Task<> runTopUp(TopUp topUp, QString stationId, qint64 epoch);
    void forgetWarm();
    void retryUnspentEpoch();
    void runEnded();
    Task<> waitForRunsToEnd(const int StationPlaybackPrefetchController::*counter);

    StationDayPrefetcher &m_prefetcher;
    const Clock &m_clock;
    Scheduler &m_scheduler;
    ScopedAppLogger m_logger;

    bool m_admissionOpen = true;
    qint64 m_admissionEpoch = 0;
    std::optional<Target> m_target;
    qint64 m_warmGeneration = 0;
    bool m_retryPending = false;
    qint64 m_connectivityEpoch = 0;
    qint64 m_retriedConnectivityEpoch = 0;
    Scheduler::Timer m_resumeTimer;
    int m_warmRuns = 0;
    int m_topUpRuns = 0;
    bool m_topUpInFlight = false;
    std::optional<UtcTime> m_lastTopUpAt;
    std::vector<Promise<void>> m_runEndWaiters;
    // Lets runs that outlive the controller see that it is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace qavi
