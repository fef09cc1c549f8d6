/*
 * Runs a loop that decides, after each change of queue, playback, cache or connectivity, whether
 * one more upcoming track may be fetched. Inputs update the state and call requestEvaluation(),
 * which folds bursts of requests into a single running evaluation. evaluate() passes a series of
 * gates and, if all are open, takes the shared slot and starts a job; run() performs the fetch,
 * and its end asks for the next evaluation. Before installation the downloader calls back into
 * admitPromotion(), which repeats the budget check with the real size. State may change at each
 * co_await, so disposal and the projection are checked again afterwards.
 */
#include "features/player/data/downloads/prefetch_runway_coordinator.h"

#include "core/async/spawn.h"
#include "features/player/data/downloads/track_downloader.h"

#include <algorithm>

namespace qavi {

namespace Policy = PrefetchRunwayPolicy;

namespace {

const QString kTag = PrefetchRunwayProgressLog::kTag;

// The downloader may hand an error of the installation check on as the cause of its own.
template<typename E>
const E *findInChain(const std::exception_ptr &error, std::exception_ptr &holder)
{
    // A wrapper may carry no cause, and the recursion ends here with nothing found.
    if (!error)
        return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E &found) {
        // The returned pointer reaches into the exception object, so the caller has to keep holder
        // for as long as it uses the result.
        holder = error;
        return &found;
    } catch (const TrackDownloadException &wrapper) {
        // Looks one level deeper: a TrackDownloadException caused by RunwayPromotionRefused is
        // found as the refusal.
        return findInChain<E>(wrapper.cause(), holder);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

std::shared_ptr<PrefetchRunwayCoordinator>
PrefetchRunwayCoordinator::create(Ports ports, std::function<bool()> readIntent, ScopedAppLogger logger,
                                  Future<void> readiness, PrefetchRunwaySlot &slot,
                                  std::function<AudioQuality()> readQuality, Scheduler &scheduler, const Clock &clock,
                                  RunwayRandom random)
{
    // The constructor is private, which rules out make_shared. attach() is a separate step because
    // weak_from_this() yields nothing until a shared_ptr owns the object.
    std::shared_ptr<PrefetchRunwayCoordinator> coordinator(
        new PrefetchRunwayCoordinator(std::move(ports), std::move(readIntent), std::move(logger), slot,
                                      std::move(readQuality), scheduler, clock, std::move(random)));
    coordinator->attach(std::move(readiness));
    return coordinator;
}

PrefetchRunwayCoordinator::PrefetchRunwayCoordinator(Ports ports, std::function<bool()> readIntent,
                                                     ScopedAppLogger logger, PrefetchRunwaySlot &slot,
                                                     std::function<AudioQuality()> readQuality, Scheduler &scheduler,
                                                     const Clock &clock, RunwayRandom random)
    : m_ports(std::move(ports)), m_readIntent(std::move(readIntent)), m_log(std::move(logger)), m_slot(slot),
      m_readQuality(std::move(readQuality)), m_scheduler(scheduler), m_clock(clock), m_random(std::move(random))
{
}

PrefetchRunwayCoordinator::~PrefetchRunwayCoordinator()
{
    // After a completed disposal this function is already empty; without one, the listener has to
    // go before the object does.
    if (m_removeReleaseListener)
        m_removeReleaseListener();
    m_slot.withdraw(this);
}

void PrefetchRunwayCoordinator::attach(Future<void> readiness)
{
    // The slot outlives the coordinator, so its closures hold only weak references and do not
    // prolong the coordinator's life.
    std::weak_ptr<PrefetchRunwayCoordinator> weak = weak_from_this();
    m_removeReleaseListener = m_slot.addReleaseListener([weak] {
        if (auto self = weak.lock())
            self->requestEvaluation();
    });
    m_slot.registerRecencyRefresh(this, [weak](CacheInstallationView &view) -> Task<> {
        // Copied out before the first suspension: the closure may go away meanwhile.
        auto self = weak.lock();
        if (self)
            co_await self->refreshRecency(view);
    });
    spawn(awaitReadiness(weak, std::move(readiness)), kTag);
}

Task<> PrefetchRunwayCoordinator::awaitReadiness(std::weak_ptr<PrefetchRunwayCoordinator> weak, Future<void> readiness)
{
    std::exception_ptr failure;
    try {
        co_await readiness;
    } catch (...) {
        failure = std::current_exception();
    }
    // Locked only after the wait, so a readiness that stays pending does not keep the coordinator
    // alive.
    auto self = weak.lock();
    if (!self || self->m_disposed)
        co_return;
    if (failure) {
        // Final for this coordinator: evaluations still publish commitments but stop before any
        // fetch.
        self->m_reconciliation = Reconciliation::unavailable;
        self->m_log.fault(QStringLiteral("cache reconciliation unavailable, runway disabled"), failure);
        co_return;
    }
    // Earlier evaluations stopped at the readiness gate, so a new one is needed now.
    self->m_reconciliation = Reconciliation::ready;
    self->requestEvaluation();
}

// ---- inputs ----

void PrefetchRunwayCoordinator::onProjection(const EffectiveQueueProjection &projection)
{
    // Generations are compared for equality only, so a repeated projection is dropped and a
    // different number is accepted even if it is lower.
    if (m_disposed || m_projectionGeneration == projection.generation)
        return;
    if (m_projection) {
        // True when playback moved on by exactly one track. With old successors A, B, a new
        // current track A counts as an advance, while B does not.
        m_advanced = !m_projection->successors.isEmpty() && projection.currentTrackId &&
                     m_projection->successors.first().id == *projection.currentTrackId;
        // A new context draws a new start jitter and forgets the sizes learned from refused
        // installations; within the same context both are kept.
        if (Policy::contextKey(*m_projection) != Policy::contextKey(projection)) {
            m_jitterPending = true;
            m_knownSizes.clear();
        }
    } else {
        m_advanced = false;
    }
    m_projection = projection;
    m_projectionGeneration = projection.generation;
    // Each new projection gives failed tracks another chance, but a running back-off still
    // applies.
    m_failedTracks.clear();
    m_touchPending = true;
    // The evaluation loop may be suspended in a touch, so an outdated fetch is cancelled here
    // without waiting for its next pass.
    withdrawStaleJob(Policy::selectWindow(projection.successors));
    requestEvaluation();
}

void PrefetchRunwayCoordinator::onEngineSnapshot(const QString &trackId, bool audible)
{
    if (m_disposed)
        return;
    // An inaudible snapshot clears the id, which makes evaluate() treat playback as stopped.
    m_audibleTrackId = audible ? std::optional<QString>(trackId) : std::nullopt;
    requestEvaluation();
}

void PrefetchRunwayCoordinator::onPlaybackIntended()
{
    requestEvaluation();
}

void PrefetchRunwayCoordinator::onCacheChanged()
{
    requestEvaluation();
}

void PrefetchRunwayCoordinator::onConnectivityRestored()
{
    if (m_disposed)
        return;
    // Lifts the back-off and the per-track exclusions; start jitter and start spacing stay in
    // force.
    m_failures = 0;
    m_backoffUntil.reset();
    m_failedTracks.clear();
    requestEvaluation();
}

// ---- evaluation ----

void PrefetchRunwayCoordinator::requestEvaluation()
{
    if (m_disposed)
        return;
    // Set before the check below, so a loop that is already running makes another pass. Ten
    // requests during one pass lead to one more pass, not ten.
    m_dirty = true;
    if (m_evaluation)
        return;
    Promise<void> done;
    // Stored before spawn: if the coroutine ran to its end inside that call, storing afterwards
    // would leave a finished evaluation here and block later ones.
    m_evaluation = done.future();
    spawn(evaluateWhileDirty(shared_from_this(), std::move(done)), kTag);
}

Task<> PrefetchRunwayCoordinator::evaluateWhileDirty(std::shared_ptr<PrefetchRunwayCoordinator> self [[maybe_unused]],
                                                     Promise<void> done)
{
    try {
        while (m_dirty && !m_disposed) {
            // Cleared before evaluating, so a request that arrives during the pass is not lost.
            m_dirty = false;
            co_await evaluate();
        }
    } catch (...) {
        // An exception, for example from the quality callback, ends this loop; the next request
        // starts a new one.
        m_log.fault(QStringLiteral("evaluation failed"), std::current_exception());
    }
    // Reset before the promise completes, so whoever waits on it finds no evaluation running.
    m_evaluation.reset();
    done.setValue();
}

bool PrefetchRunwayCoordinator::readIntentSafely()
{
    try {
        return m_readIntent();
    } catch (...) {
        // An unreadable intent counts as not playing, so no fetch starts on a guess.
        m_log.fault(QStringLiteral("playback intent unavailable"), std::current_exception());
        return false;
    }
}

Task<> PrefetchRunwayCoordinator::evaluate()
{
    if (!m_projection || m_disposed)
        co_return;
    const auto window = Policy::selectWindow(m_projection->successors);
    const AudioQuality quality = m_readQuality();
    const MonotonicTime now = m_clock.monotonicNow();
    auto &cache = *m_ports.cache;
    const auto has = [&cache](const QString &id) { return cache.has(id); };

    // Published ahead of the gates, so other holders' budgets count this queue even while it is
    // paused or not yet reconciled. Zero means no installation is being reserved.
    publishCommitment(window, quality, 0);
    const Duration ahead = Policy::cachedAhead(window, has);
    // A withdrawal has already logged the cached time ahead, so the coverage line is left out.
    if (!withdrawStaleJob(window)) {
        const auto all = window.all();
        const int cachedTracks =
            static_cast<int>(std::count_if(all.cbegin(), all.cend(), [&](const PlayerTrack &t) { return has(t.id); }));
        m_log.coverage(ahead, m_advanced, !window.runway.isEmpty(), cachedTracks);
    }
    // Reported once per projection; later passes over the same one no longer count as an advance.
    m_advanced = false;

    // The audible id is tested for presence first, because two empty optionals compare equal and
    // would otherwise count as playing.
    const bool playing = readIntentSafely() && m_audibleTrackId && m_audibleTrackId == m_projection->currentTrackId;
    // Runs before the gate below, since it also has to record when playback stopped.
    trackActivity(playing, now);
    if (!playing || m_reconciliation != Reconciliation::ready) {
        publishDemand(false);
        m_wakeTimer.cancel();
        co_return;
    }

    // Cleared before the wait, so a projection that arrives during the touches can ask for another
    // round.
    if (m_touchPending) {
        m_touchPending = false;
        const auto generation = m_projectionGeneration;
        auto port = m_ports.cache;
        co_await touchCachedWindow(window, *port);
        // The window belongs to the old projection if the generation changed; the new projection
        // has already requested another pass.
        if (m_disposed || m_projectionGeneration != generation)
            co_return;
    }
    // One fetch at a time; run() requests an evaluation when the current one ends.
    if (m_job)
        co_return;

    // A wait keeps the demand for the slot only if there is a track left to fetch. Without a delay
    // no timer is set, and the next input event has to trigger the evaluation.
    if (const auto wait = admissionWait(window, now)) {
        publishDemand(wait->demand && nextTarget(window) != nullptr);
        scheduleWake(wait->delay);
        co_return;
    }
    const PlayerTrack *target = nextTarget(window);
    if (!target) {
        publishDemand(false);
        co_return;
    }
    const auto budget = fillBudget(window, quality, cache);
    // The real size from an earlier refusal takes the place of the estimate, so the same track is
    // not downloaded again just to be refused.
    const qint64 bytes = m_knownSizes.value(target->id, Policy::estimateBytes(*target, quality));
    if (!Policy::fits(budget, bytes)) {
        publishDemand(false);
        m_log.capacityLimited(ahead);
        co_return;
    }
    m_log.capacityCleared();
    publishDemand(true);
    // If another holder has the slot, the demand stays published and the release listener brings
    // this coordinator back.
    if (!m_slot.tryAcquire(this))
        co_return;
    start(*target, quality, now);
}

// Checks the gates in order and returns the first that is closed, or nothing when a fetch may
// start.
std::optional<PrefetchRunwayCoordinator::Wait> PrefetchRunwayCoordinator::admissionWait(const RunwayWindow &window,
                                                                                        MonotonicTime now)
{
    if (window.runway.isEmpty())
        return Wait{std::nullopt, false};
    // The queue prefetcher fetches the urgent tracks; the runway comes after them.
    if (!allUrgentCached(window))
        return Wait{std::nullopt, false};
    // The transfers port offers no notification, so a busy process is polled every five seconds.
    if (!m_ports.transfers->isDrained()) {
        waitForTransfers(now);
        return Wait{kTransferPollDelay, true};
    }
    m_starvedSince.reset();
    m_log.starvationCleared();
    // Closed admission is polled too, but without demanding the slot meanwhile.
    if (!m_ports.fetcher->admissionOpen())
        return Wait{kTransferPollDelay, false};
    // These waits overlap rather than add up: with 8 s of back-off and 30 s of jitter left, the
    // first wait is 8 s and the next about 22 s.
    if (m_backoffUntil && *m_backoffUntil > now)
        return Wait{*m_backoffUntil - now, true};
    if (m_jitterUntil && *m_jitterUntil > now)
        return Wait{*m_jitterUntil - now, true};
    // Counted from start to start: 12 s after the last one, 8 s of the 20 s remain.
    if (m_lastStart && *m_lastStart + kStartSpacing > now)
        return Wait{*m_lastStart + kStartSpacing - now, true};
    return std::nullopt;
}

void PrefetchRunwayCoordinator::waitForTransfers(MonotonicTime now)
{
    // While another prefetcher holds the slot, the waiting is ordinary turn-taking and does not
    // count as starvation.
    if (!m_slot.isFree() && !m_slot.isHeldBy(this)) {
        m_starvedSince.reset();
        return;
    }
    if (!m_starvedSince)
        m_starvedSince = now;
    if (now - *m_starvedSince >= kStarvationLogAfter)
        m_log.starvation(now - *m_starvedSince);
}

void PrefetchRunwayCoordinator::trackActivity(bool playing, MonotonicTime now)
{
    if (!playing) {
        // Keeps the first idle moment, so repeated evaluations during a pause do not restart the
        // count.
        if (!m_idleSince)
            m_idleSince = now;
        return;
    }
    // A pause of six minutes draws a new jitter on resuming; one of two minutes does not.
    if (m_idleSince && now - *m_idleSince >= kIdleForNewJitter)
        m_jitterPending = true;
    m_idleSince.reset();
    // Drawn once and stored as a fixed point in time, so further evaluations do not push the start
    // back. The flag begins as true, which gives the first playback a jitter as well.
    if (m_jitterPending) {
        m_jitterPending = false;
        m_jitterUntil = now + Policy::startJitter(m_random);
    }
}

const PlayerTrack *PrefetchRunwayCoordinator::nextTarget(const RunwayWindow &window) const
{
    for (const auto &track : window.runway) {
        // With A cached, B failed and C missing, C is chosen: a failed track does not hold up
        // those behind it.
        if (m_failedTracks.contains(track.id) || m_ports.cache->has(track.id) ||
            m_ports.transfers->isTransferActive(track.id))
            continue;
        // Points into the window, which the caller keeps.
        return &track;
    }
    return nullptr;
}

bool PrefetchRunwayCoordinator::allUrgentCached(const RunwayWindow &window) const
{
    // True for an empty urgent list, so a queue without urgent tracks does not block the runway.
    return std::all_of(window.urgent.cbegin(), window.urgent.cend(),
                       [&](const PlayerTrack &t) { return m_ports.cache->has(t.id); });
}

qint64 PrefetchRunwayCoordinator::cachedRunwayBytes(const RunwayWindow &window,
                                                    const CacheInstallationView &view) const
{
    qint64 sum = 0;
    for (const auto &track : window.runway) {
        // Only installed tracks count; an entry whose size cannot be read adds zero.
        if (view.has(track.id))
            sum += view.entryBytes(track.id).value_or(0);
    }
    return sum;
}

RunwayBudget PrefetchRunwayCoordinator::fillBudget(const RunwayWindow &window, AudioQuality quality,
                                                   const CacheInstallationView &view) const
{
    // Cached tracks count with their stored size, missing ones with the estimate for the given
    // quality.
    const auto bytesOf = [&](const PlayerTrack &track) {
        if (view.has(track.id))
            return view.entryBytes(track.id).value_or(0);
        return Policy::estimateBytes(track, quality);
    };
    RunwayBudget budget;
    budget.capacityBytes = view.maxBytes();
    budget.protectedBytes = view.protectedBytes();
    if (m_projection) {
        if (const auto *current = Policy::currentTrack(*m_projection))
            budget.reserveBytes += bytesOf(*current);
    }
    // The current and the urgent tracks are reserved whether cached or not: 4 MB playing plus
    // urgent tracks of 3 MB and 5 MB reserve 12 MB.
    for (const auto &track : window.urgent)
        budget.reserveBytes += bytesOf(track);
    budget.runwayBytes = cachedRunwayBytes(window, view);
    // Leaves out this holder's own commitment, which the fields above already cover.
    budget.othersCommittedBytes = m_slot.otherCommittedBytes(this);
    budget.othersRunwayBytes = m_slot.otherRunwayBytes(this);
    return budget;
}

// ---- jobs ----

void PrefetchRunwayCoordinator::start(const PlayerTrack &target, AudioQuality quality, MonotonicTime now)
{
    // Set at the start rather than on success, so a fetch that fails at once is spaced out as
    // well.
    m_lastStart = now;
    auto job = std::make_shared<RunwayJob>();
    job->trackId = target.id;
    job->quality = quality;
    Promise<void> done;
    job->done = done.future();
    // Set before spawn, because run() clears m_job when it ends and disposal finds the running
    // fetch through it.
    m_job = job;
    spawn(run(shared_from_this(), job, std::move(done)), kTag);
}

Task<> PrefetchRunwayCoordinator::run(std::shared_ptr<PrefetchRunwayCoordinator> self [[maybe_unused]], std::shared_ptr<RunwayJob> job,
                                      Promise<void> done)
{
    bool succeeded = false;
    try {
        std::weak_ptr<PrefetchRunwayCoordinator> weak = self;
        // The check holds the coordinator weakly, so a downloader that keeps the callback does not
        // keep the coordinator alive.
        ValidateBeforeInstall check = [weak, job](qint64 bytes, CacheInstallationView &view) {
            return admitPromotionFor(weak, job, bytes, view);
        };
        auto fetcher = m_ports.fetcher;
        co_await fetcher->fetch(job->trackId, std::move(check), job->token, job->quality);
        succeeded = true;
    } catch (...) {
        const auto error = std::current_exception();
        std::exception_ptr found;
        if (findInChain<EncryptedFetchCanceled>(error, found)) {
            // Withdrawn or disposed: nothing to remember.
        } else if (const auto *refused = findInChain<RunwayPromotionRefused>(error, found)) {
            // Not a failure: the real size makes the next estimate right.
            m_knownSizes.insert(job->trackId, refused->bytes());
        } else if (!m_disposed && !job->token.isRequested()) {
            // Errors that follow a cancellation are not counted, so withdrawing a fetch does not
            // cause a back-off.
            recordFailure(job->trackId, error);
        }
    }
    // Has to happen before the evaluation requested below, which would stop at a job that still
    // seems to run.
    if (m_job == job)
        m_job.reset();
    // Drops the reservation made at promotion before the slot is released, so the next holder does
    // not calculate with it.
    republishCommitment();
    m_slot.release(this);
    if (succeeded) {
        m_failures = 0;
        m_backoffUntil.reset();
        // The new entry still has to take its place in the recency order, behind the tracks that
        // play sooner.
        m_touchPending = true;
    }
    requestEvaluation();
    // Completed last, so disposal resumes only after the slot is released.
    done.setValue();
}

void PrefetchRunwayCoordinator::recordFailure(const QString &trackId, const std::exception_ptr &error)
{
    m_failedTracks.insert(trackId);
    // Raised before the wait is calculated, so the first failure asks for the back-off of one
    // failure. The track itself is skipped, while the back-off holds up the others too.
    ++m_failures;
    const Duration wait = Policy::backoff(m_failures, Policy::isRateLimited(error));
    m_backoffUntil = m_clock.monotonicNow() + wait;
    m_log.failure(wait, trackId, error);
}

Task<> PrefetchRunwayCoordinator::admitPromotionFor(std::weak_ptr<PrefetchRunwayCoordinator> weak,
                                                    std::shared_ptr<RunwayJob> job, qint64 bytes,
                                                    CacheInstallationView &view)
{
    // Without a coordinator nobody can vouch for the budget, so the installation is stopped as a
    // cancellation.
    auto self = weak.lock();
    if (!self)
        throw EncryptedFetchCanceled(job->trackId);
    co_await self->admitPromotion(std::move(job), bytes, view);
}

Task<> PrefetchRunwayCoordinator::admitPromotion(std::shared_ptr<RunwayJob> job, qint64 bytes,
                                                 CacheInstallationView &view)
{
    if (m_disposed)
        throw EncryptedFetchCanceled(job->trackId);
    // With a limit of 500 MB, 480 MB stored and 30 MB to add, the sum of 510 MB leads to the
    // refresh; without an eviction the order does not matter.
    if (view.totalBytes() + bytes > view.maxBytes()) {
        // The installation will evict: make the queue's tracks the most recently used first.
        co_await m_slot.refreshRecencyOfOthers(this, view);
        // Touched after the other holders' tracks, so this queue ends up the most recent of all.
        co_await refreshRecency(view);
    }
    // The touches above may suspend, so the projection and the cancellation are looked at only
    // now.
    if (m_disposed || !m_projection || job->token.isRequested())
        throw EncryptedFetchCanceled(job->trackId);
    const auto window = Policy::selectWindow(m_projection->successors);
    // When the track is no target any more, the installation goes on without a budget check; a
    // fetch that was withdrawn has already been stopped above.
    if (window.containsTarget(job->trackId)) {
        // Uses the view passed in by the installation, so the budget reflects the cache as it is
        // at this moment.
        const auto budget = fillBudget(window, job->quality, view);
        if (!Policy::fits(budget, bytes)) {
            m_log.capacityLimited(Policy::cachedAhead(window, [&view](const QString &id) { return view.has(id); }));
            // Carries the real size back to run(), which remembers it for the next estimate.
            throw RunwayPromotionRefused(job->trackId, bytes);
        }
        // Reserves the bytes until the entry itself counts: 20 MB cached plus 4 MB arriving is
        // published as 24 MB, and run() later publishes the same sum with no reservation.
        publishCommitment(window, job->quality, bytes);
    }
}

bool PrefetchRunwayCoordinator::withdrawStaleJob(const RunwayWindow &window)
{
    // A cancelled fetch may end at once and clear m_job: keep the job while deciding.
    const auto job = m_job;
    // A job that is already cancelled returns false, so a withdrawal is logged and reported once.
    if (!job || job->token.isRequested())
        return false;
    const QString trackId = job->trackId;
    const bool urgent = std::any_of(window.urgent.cbegin(), window.urgent.cend(),
                                    [&](const PlayerTrack &t) { return t.id == trackId; });
    // A track that has moved up to urgent is wanted even sooner, so its fetch goes on.
    if (urgent)
        return false;
    // Being a target is not enough: if a skip brings up an urgent track that is not cached, the
    // runway fetch gives way to it.
    if (window.containsTarget(trackId) && allUrgentCached(window))
        return false;
    job->token.cancel();
    auto &cache = *m_ports.cache;
    m_log.withdrawn(Policy::cachedAhead(window, [&cache](const QString &id) { return cache.has(id); }));
    return true;
}

Task<> PrefetchRunwayCoordinator::touchCachedWindow(RunwayWindow window, CacheInstallationView &view)
{
    const auto generation = m_projectionGeneration;
    const auto all = window.all();
    // From the last to the first, so that the next track ends up the most recently used.
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        // Each touch may suspend, so an outdated window is dropped before it can spoil the order
        // of a newer one.
        if (m_disposed || m_projectionGeneration != generation)
            co_return;
        // Asked anew for each track, as an entry may have gone during an earlier touch.
        if (!view.has(it->id))
            continue;
        try {
            co_await view.touch(it->id);
        } catch (...) {
            // A failed touch costs only that track its place in the order, so the rest continue.
            m_log.touchFailed(it->id, std::current_exception());
        }
    }
}

Task<> PrefetchRunwayCoordinator::refreshRecency(CacheInstallationView &view)
{
    if (m_disposed || !m_projection)
        co_return;
    co_await touchCachedWindow(Policy::selectWindow(m_projection->successors), view);
}

// ---- publishing ----

void PrefetchRunwayCoordinator::publishCommitment(const RunwayWindow &window, AudioQuality quality,
                                                  qint64 reservedBytes)
{
    const auto budget = fillBudget(window, quality, *m_ports.cache);
    RunwayCommitment commitment;
    // With 20 MB of cached runway, 4 MB arriving and 12 MB reserved for current and urgent tracks,
    // the runway share is 24 MB and the total 36 MB.
    commitment.runwayBytes = reservedBytes + budget.runwayBytes;
    commitment.committedBytes = commitment.runwayBytes + budget.reserveBytes;
    m_slot.commit(this, commitment);
}

void PrefetchRunwayCoordinator::republishCommitment()
{
    // A disposed coordinator publishes nothing more, as it is about to leave the slot.
    if (m_disposed || !m_projection)
        return;
    publishCommitment(Policy::selectWindow(m_projection->successors), m_readQuality(), 0);
}

void PrefetchRunwayCoordinator::publishDemand(bool demand)
{
    m_slot.setDemand(this, demand);
}

void PrefetchRunwayCoordinator::scheduleWake(std::optional<Duration> delay)
{
    // The old timer goes even when no new one follows, so at most one wake-up is pending.
    m_wakeTimer.cancel();
    if (!delay || m_disposed)
        return;
    std::weak_ptr<PrefetchRunwayCoordinator> weak = weak_from_this();
    m_wakeTimer = m_scheduler.singleShot(*delay, [weak] {
        if (auto self = weak.lock())
            self->requestEvaluation();
    });
}

// ---- disposal ----

Task<> PrefetchRunwayCoordinator::dispose()
{
    // The first call starts the disposal and later calls wait for the same one.
    if (!m_disposal)
        m_disposal.emplace(runDisposal());
    const auto disposal = *m_disposal;
    co_await disposal;
}

Task<> PrefetchRunwayCoordinator::runDisposal()
{
    // Keeps the object alive to the last line, even if the caller drops its reference during the
    // waits.
    auto self = shared_from_this();
    // Set first, so that nothing ended below can start a new evaluation, fetch or timer.
    m_disposed = true;
    m_wakeTimer.cancel();
    if (m_removeReleaseListener) {
        m_removeReleaseListener();
        m_removeReleaseListener = {};
    }
    // Repeated until both are gone, because each may change while the other is awaited.
    while (m_job || m_evaluation) {
        if (auto job = m_job) {
            job->token.cancel();
            co_await job->done;
        }
        if (m_evaluation) {
            // Copied because the loop resets m_evaluation before it completes the future.
            const auto evaluation = *m_evaluation;
            co_await evaluation;
        }
    }
    // Comes last, since a job that is ending still releases the slot under this holder's name.
    m_slot.withdraw(this);
}

} // namespace qavi
