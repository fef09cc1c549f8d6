/*
 * Starts day warms and top-ups as detached runs and keeps track of them through counters. A run
 * carries the admission epoch it was started under, and a warm run also a generation, so a late
 * result cannot change state that has since moved on. The run counts go down even for outdated
 * runs, because the drain waits on them. Retries after a connectivity notice pass one gate,
 * whether the timer or the end of a warm run leads there.
 */
#include "features/station/data/station_playback_prefetch_controller.h"

#include "core/async/spawn.h"
#include "features/station/data/station_day_prefetcher.h"

namespace qavi {

namespace {
const QString kTag = QStringLiteral("station.playback");
} // namespace

StationPlaybackPrefetchController::StationPlaybackPrefetchController(StationDayPrefetcher &prefetcher,
                                                                     const Clock &clock, Scheduler &scheduler,
                                                                     ScopedAppLogger logger)
    : m_prefetcher(prefetcher), m_clock(clock), m_scheduler(scheduler), m_logger(std::move(logger))
{
}

StationPlaybackPrefetchController::~StationPlaybackPrefetchController()
{
    forgetWarm();
    for (auto &waiter : std::exchange(m_runEndWaiters, {}))
        waiter.setValue();
}

void StationPlaybackPrefetchController::warm(StationDay day, StationDayBlock block)
{
    if (!m_admissionOpen)
        return;
    const qint64 epoch = m_admissionEpoch;
    m_target = Target{day, block};
    // Takes the retry flag away from older runs: once a second warm has generation 2, the first,
    // still at 1, can end but no longer sets it.
    const qint64 generation = ++m_warmGeneration;
    m_retryPending = false;
    // Counted before the run starts: it may end before spawn returns.
    ++m_warmRuns;
    spawn(runWarm(std::move(day), std::move(block), epoch, generation), kTag);
}

Task<> StationPlaybackPrefetchController::runWarm(StationDay day, StationDayBlock block, qint64 epoch,
                                                  qint64 generation)
{
    const std::weak_ptr<int> life = m_alive;
    const ScopedAppLogger logger = m_logger;
    std::exception_ptr failure;
    try {
        if (!m_admissionOpen) {
            m_prefetcher.cancel();
        } else if (m_admissionEpoch == epoch) {
            auto run = m_prefetcher.warmDay(std::move(day), std::move(block));
            const StationWarmReport report = co_await std::move(run);
            if (!life.expired() && m_admissionOpen && m_admissionEpoch == epoch && m_warmGeneration == generation)
                m_retryPending = !report.cancelled && report.retryableFailures > 0;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logger.warn(kTag, QStringLiteral("day warm failed"), describeException(failure));
    if (life.expired())
        co_return;
    --m_warmRuns;
    runEnded();
    // A notice whose timer fired during a run was left unspent and is taken up here. While the
    // timer is still waiting, the retry is left to it, which keeps the delay.
    if (!m_resumeTimer.isActive())
        retryUnspentEpoch();
}

void StationPlaybackPrefetchController::runEnded()
{
    // The list is swapped out first, since a resumed waiter may add itself again.
    for (auto &waiter : std::exchange(m_runEndWaiters, {}))
        waiter.setValue();
}

Task<> StationPlaybackPrefetchController::waitForRunsToEnd(const int StationPlaybackPrefetchController::*counter)
{
    const std::weak_ptr<int> life = m_alive;
    // Warm runs and top-ups wake the same waiters, so a wake-up does not mean that the watched
    // count is zero. The life check comes first because the count is a member.
    while (!life.expired() && this->*counter > 0) {
        m_runEndWaiters.emplace_back();
        auto ended = m_runEndWaiters.back().future();
        co_await ended;
    }
}

void StationPlaybackPrefetchController::onConnectivityRestored()
{
    if (!m_admissionOpen)
        return;
    ++m_connectivityEpoch;
    m_resumeTimer.cancel();
    m_resumeTimer = m_scheduler.singleShot(kResumeDelay, [this] { retryUnspentEpoch(); });
}

void StationPlaybackPrefetchController::retryUnspentEpoch()
{
    // Allows one retry per notice: a first notice raises the epoch to 1, the retry sets the spent
    // mark to 1, and a further failure waits for the next notice. Returning while a run is active
    // leaves the notice unspent.
    if (!m_admissionOpen || !m_target || !m_retryPending || m_connectivityEpoch == m_retriedConnectivityEpoch
        || m_warmRuns > 0)
        return;
    m_retriedConnectivityEpoch = m_connectivityEpoch;
    const Target target = *m_target;
    warm(target.day, target.block);
}

void StationPlaybackPrefetchController::maybeTopUp(StationDay day, UtcTime stationNow, TopUp topUp)
{
    if (!m_admissionOpen || day.blocks.isEmpty() || !topUp)
        return;
    // With the last block ending at 20:00, 08:00 leaves exactly 12 h and asks for nothing; a
    // minute later the day counts as running short.
    if (day.blocks.last().validUntil - stationNow >= kHorizon || m_topUpInFlight)
        return;
    const UtcTime now = m_clock.utcNow();
    if (m_lastTopUpAt && now - *m_lastTopUpAt < kTopUpInterval)
        return;
    // Stamped at the start, so a top-up that fails also uses up its hour.
    m_lastTopUpAt = now;
    m_topUpInFlight = true;
    ++m_topUpRuns;
    spawn(runTopUp(std::move(topUp), day.stationId, m_admissionEpoch), kTag);
}

Task<> StationPlaybackPrefetchController::runTopUp(TopUp topUp, QString stationId, qint64 epoch)
{
    const std::weak_ptr<int> life = m_alive;
    const ScopedAppLogger logger = m_logger;
    std::exception_ptr failure;
    if (m_admissionOpen && m_admissionEpoch == epoch) {
        try {
            auto refresh = topUp();
            co_await std::move(refresh);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure)
        logger.warn(kTag, u"horizon top-up failed for " + stationId, describeException(failure));
    if (life.expired())
        co_return;
    // After a reset or a close the flag may already stand for a newer top-up, which an old run
    // must not clear.
    if (m_admissionEpoch == epoch)
        m_topUpInFlight = false;
    --m_topUpRuns;
    runEnded();
}

Task<> StationPlaybackPrefetchController::cancel()
{
    try {
        m_prefetcher.cancel();
    } catch (...) {
        m_logger.warn(kTag, QStringLiteral("canceling the warm run failed"), describeException(std::current_exception()));
    }
    co_return;
}

void StationPlaybackPrefetchController::forgetWarm()
{
    m_resumeTimer.cancel();
    m_target.reset();
    m_retryPending = false;
    ++m_warmGeneration;
}

void StationPlaybackPrefetchController::reset()
{
    // Outdates the running work but leaves admission open, so the next warm is still accepted.
    ++m_admissionEpoch;
    m_topUpInFlight = false;
    m_lastTopUpAt.reset();
    forgetWarm();
    m_prefetcher.cancel();
}

void StationPlaybackPrefetchController::closeAdmission()
{
    if (!m_admissionOpen)
        return;
    m_admissionOpen = false;
    ++m_admissionEpoch;
    forgetWarm();
    m_topUpInFlight = false;
    m_lastTopUpAt.reset();
    m_prefetcher.cancel();
}

Task<> StationPlaybackPrefetchController::closeAdmissionAndDrain()
{
    // Closing comes first: otherwise new runs could keep the counts above zero while the drain
    // waits.
    closeAdmission();
    const std::weak_ptr<int> life = m_alive;
    auto warmRuns = waitForRunsToEnd(&StationPlaybackPrefetchController::m_warmRuns);
    co_await std::move(warmRuns);
    if (life.expired())
        co_return;
    auto prefetcherDrain = m_prefetcher.cancelAndDrain();
    co_await std::move(prefetcherDrain);
    if (life.expired())
        co_return;
    auto topUps = waitForRunsToEnd(&StationPlaybackPrefetchController::m_topUpRuns);
    co_await std::move(topUps);
}

void StationPlaybackPrefetchController::reopenAdmission()
{
    // Closing forgot the warm target and it is not brought back, so nothing is warmed until the
    // next warm() call.
    ++m_admissionEpoch;
    m_admissionOpen = true;
    m_topUpInFlight = false;
    m_lastTopUpAt.reset();
}

} // namespace qavi
