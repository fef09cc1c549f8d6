/*
 * Fetches planned schedule tracks into the shared audio cache, one at a time. A sync computes a
 * plan, records it as the owner's retention set and opens a pass; a release undoes this, and both
 * run on one serial chain. During a pass, requestEvaluation() merges wake-ups from listeners,
 * timers and ended jobs into evaluate(), which starts a job, cancels the running one, waits or
 * ends the pass. run() carries a job through the fetch, where admitPromotion() judges the real
 * size. Disposal bypasses the chain, so sync and release steps check m_disposed before they change
 * the retention set.
 */
#include "features/schedule/data/schedule_audio_predownloader.h"

#include "core/async/spawn.h"
#include "features/player/data/downloads/transfer_types.h"
#include "features/schedule/data/schedule_audio_host_lane.h"
#include "features/schedule/data/schedule_audio_policy.h"

#include <algorithm>

namespace qavi {

namespace Policy = PrefetchRunwayPolicy;

namespace {

const QString kTag = QStringLiteral("schedule.audio");

// The downloader hands an error of the installation check or of the transfer on as a cause.
template<typename E>
bool isInChain(const std::exception_ptr &error)
{
    // A wrapper without a cause ends the recursion here.
    if (!error)
        return false;
    try {
        // Rethrowing exposes the dynamic type. E is tried before the wrapper type, so an E that is
        // itself a TrackDownloadException matches at its own level instead of being unwrapped.
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (const TrackDownloadException &wrapper) {
        return isInChain<E>(wrapper.cause());
    } catch (...) {
        return false;
    }
}

} // namespace

std::shared_ptr<ScheduleAudioPredownloader>
ScheduleAudioPredownloader::create(QString owner, Ports ports, PrefetchRunwaySlot &slot, ScheduleAudioHostLane &lane,
                                   std::function<Task<>()> awaitReadiness, std::function<AudioQuality()> readQuality,
                                   ScopedAppLogger logger, const Clock &clock, Scheduler &scheduler,
                                   RunwayRandom random)
{
    std::shared_ptr<ScheduleAudioPredownloader> predownloader(new ScheduleAudioPredownloader(
        std::move(owner), std::move(ports), slot, lane, std::move(awaitReadiness), std::move(readQuality),
        std::move(logger), clock, scheduler, std::move(random)));
    // Listeners are attached only once a shared_ptr owns the object, because weak_from_this()
    // yields an empty pointer inside the constructor.
    predownloader->attach();
    return predownloader;
}

ScheduleAudioPredownloader::ScheduleAudioPredownloader(QString owner, Ports ports, PrefetchRunwaySlot &slot,
                                                       ScheduleAudioHostLane &lane,
                                                       std::function<Task<>()> awaitReadiness,
                                                       std::function<AudioQuality()> readQuality,
                                                       ScopedAppLogger logger, const Clock &clock,
                                                       Scheduler &scheduler, RunwayRandom random)
    : m_owner(std::move(owner)), m_ports(std::move(ports)), m_slot(slot), m_lane(lane),
      m_awaitReadiness(std::move(awaitReadiness)), m_readQuality(std::move(readQuality)), m_logger(std::move(logger)),
      m_clock(clock), m_scheduler(scheduler), m_random(std::move(random))
{
}

ScheduleAudioPredownloader::~ScheduleAudioPredownloader()
{
    // Covers destruction without a prior dispose(); after a disposal the list is already empty and
    // no remover runs twice.
    for (auto &remove : m_unsubscribers)
        remove();
    m_slot.withdraw(this);
}

void ScheduleAudioPredownloader::attach()
{
    // The listeners hold a weak pointer, so a registration does not keep the pre-downloader alive
    // and a late call finds nothing to wake.
    std::weak_ptr<ScheduleAudioPredownloader> weak = weak_from_this();
    const auto wake = [weak] {
        if (auto self = weak.lock())
            self->requestEvaluation();
    };
    m_unsubscribers.push_back(m_ports.transfers->addActivityListener(wake));
    m_unsubscribers.push_back(m_slot.addReleaseListener(wake));
    m_unsubscribers.push_back(m_slot.addDemandListener(wake));
}

std::optional<qint64> ScheduleAudioPredownloader::observedSize(const QString &trackId) const
{
    if (!m_observedSizes.contains(trackId))
        return std::nullopt;
    return m_observedSizes.value(trackId);
}

// ---- sync and release, one after another ----

Task<> ScheduleAudioPredownloader::sync(const ScheduleAudioDemand &demand)
{
    auto self = shared_from_this();
    // The demand is captured by value because the caller's reference may be gone when the chain
    // reaches this step. Errors end in the log, so awaiting sync() tells that the step ran, not
    // that it succeeded.
    auto queued = m_chain.run([self, demand]() -> Task<> {
        try {
            auto step = self->runSync(demand);
            co_await std::move(step);
        } catch (...) {
            self->m_logger.warn(kTag, QStringLiteral("schedule audio update failed"),
                                describeException(std::current_exception()));
        }
    });
    co_await std::move(queued);
}

Task<> ScheduleAudioPredownloader::release()
{
    // The captured pointer keeps the object alive while the step waits behind earlier ones.
    auto self = shared_from_this();
    auto queued = m_chain.run([self]() -> Task<> {
        try {
            auto step = self->runRelease();
            co_await std::move(step);
        } catch (...) {
            self->m_logger.warn(kTag, QStringLiteral("schedule audio update failed"),
                                describeException(std::current_exception()));
        }
    });
    co_await std::move(queued);
}

Task<bool> ScheduleAudioPredownloader::awaitReadinessOrSkip()
{
    try {
        if (m_awaitReadiness) {
            auto ready = m_awaitReadiness();
            co_await std::move(ready);
        }
    } catch (...) {
        m_logger.warn(kTag, QStringLiteral("schedule audio skipped: cache reconciliation unavailable"),
                      describeException(std::current_exception()));
        // The sync stops here with the previous plan and retention set untouched.
        co_return false;
    }
    // Disposal may have begun during the wait.
    co_return !m_disposed;
}

std::optional<qint64> ScheduleAudioPredownloader::sizeOf(const QString &trackId) const
{
    // The cached entry's size wins; otherwise the size seen at an earlier refusal is used. With
    // neither, the result is empty and the caller falls back on an estimate.
    if (m_ports.cache->has(trackId)) {
        if (const auto bytes = m_ports.cache->entryBytes(trackId))
            return bytes;
    }
    return observedSize(trackId);
}

qint64 ScheduleAudioPredownloader::ownerBudget(qint64 capacity) const
{
    // This owner has to count itself even before its first setRetention(), or its share would come
    // out too large. With a capacity of 1000, 200 pinned and one other owner, the unpinned 800 are
    // halved to 400 and split by two, which leaves 200.
    auto owners = m_ports.cache->retentionOwners();
    if (!owners.contains(m_owner))
        owners << m_owner;
    owners.removeDuplicates();
    return ScheduleAudioPolicy::ownerBudgetBytes(capacity, owners.size(), m_ports.cache->pinnedBytes());
}

Task<> ScheduleAudioPredownloader::runSync(ScheduleAudioDemand demand)
{
    if (demand.contexts.isEmpty()) {
        // Calls runRelease() directly: this code already occupies the chain, and awaiting
        // release() here would wait for a step queued behind itself.
        auto released = runRelease();
        co_await std::move(released);
        co_return;
    }
    auto ready = awaitReadinessOrSkip();
    if (!co_await std::move(ready))
        co_return;

    const AudioQuality quality = m_readQuality();
    const qint64 budget = ownerBudget(m_ports.cache->maxBytes());
    const ScheduleAudioPlanner::SizeLookup lookup = [this](const QString &trackId) { return sizeOf(trackId); };
    ScheduleAudioPlan plan = ScheduleAudioPlanner::plan(budget, lookup, demand, quality);

    auto cache = m_ports.cache;
    // The set is recorded before any fetch starts, since nextTarget() skips and admitPromotion()
    // rejects tracks that this owner does not retain.
    auto retained = cache->setRetention(m_owner, plan.trackIds());
    co_await std::move(retained);
    if (m_disposed)
        co_return;
    // Compared before the move below overwrites the old plan.
    const bool sameTargets = plan.hasSameTargetsAs(m_plan);
    m_plan = std::move(plan);

    // A running job survives a new plan as long as its track is still wanted. The cancellation is
    // only requested here; run() does the cleanup when the fetch ends.
    if (auto job = m_job; job && !m_plan.trackIds().contains(job->trackId))
        job->cancellation.cancel();
    if (m_plan.targets.isEmpty()) {
        endPass(QStringLiteral("nothing fits the schedule audio budget"));
        co_return;
    }
    // An unchanged plan leaves an active pass alone, with its failures and jitter. If the pass has
    // ended, the same plan opens a new one, which gives failed tracks another chance.
    if ((!sameTargets || !m_passActive) && startPass(budget))
        requestEvaluation();
}

Task<> ScheduleAudioPredownloader::runRelease()
{
    // Read before the plan is emptied, for the log line at the end.
    const bool hadTargets = !m_plan.targets.isEmpty();
    m_plan = ScheduleAudioPlan::empty();
    // The pass ends before the job is awaited, so the evaluation that run() requests on its way
    // out finds no active pass and starts nothing.
    endPass(std::nullopt);
    if (auto job = m_job) {
        job->cancellation.cancel();
        // Waiting for the job keeps its fetch from still running when the retention set is
        // cleared. The future is copied because run() resets m_job.
        const auto done = job->done;
        co_await done;
    }
    try {
        if (m_awaitReadiness) {
            auto ready = m_awaitReadiness();
            co_await std::move(ready);
        }
    } catch (...) {
        // Giving up the set does not need a reconciled cache.
    }
    if (m_disposed)
        co_return;
    auto cache = m_ports.cache;
    auto cleared = cache->setRetention(m_owner, {});
    co_await std::move(cleared);
    if (hadTargets)
        m_logger.info(kTag, u"released schedule audio for " + m_owner);
}

// ---- passes ----

bool ScheduleAudioPredownloader::startPass(qint64 budget)
{
    int missing = 0;
    for (const auto &target : m_plan.targets)
        missing += m_ports.cache->has(target.trackId) ? 0 : 1;
    // With everything cached there is nothing to evaluate; a pass still open from the previous
    // plan is closed without a log line.
    if (missing == 0) {
        endPass(std::nullopt);
        return false;
    }
    m_passActive = true;
    // Failures and counters belong to one pass, while observed sizes outlive it and feed the next
    // plan.
    m_failed.clear();
    m_consecutiveFailures = 0;
    m_fetched = 0;
    // The jitter delays only the first start of the pass; once this moment has passed it no longer
    // adds a wait.
    m_passStartNotBefore = m_clock.monotonicNow() + Policy::startJitter(m_random);
    m_logger.info(kTag, QStringLiteral("schedule audio pass: %1 tracks (%2 B of %3 B budget), %4 to fetch")
                            .arg(m_plan.targets.size())
                            .arg(m_plan.bytes())
                            .arg(budget)
                            .arg(missing));
    return true;
}

void ScheduleAudioPredownloader::endPass(const std::optional<QString> &reason)
{
    // Cancelled even without an active pass, so that no timer remains from an earlier one.
    m_wakeTimer.cancel();
    if (!m_passActive)
        return;
    m_passActive = false;
    if (reason)
        m_logger.info(kTag, QStringLiteral("schedule audio pass ended (%1): %2 fetched, %3 failed")
                                .arg(*reason)
                                .arg(m_fetched)
                                .arg(m_failed.size()));
}

// ---- evaluation ----

void ScheduleAudioPredownloader::requestEvaluation()
{
    // Requests made while one is pending collapse into it, so a burst of listener calls leads to a
    // single evaluation.
    if (m_disposed || m_evaluationPending)
        return;
    m_evaluationPending = true;
    std::weak_ptr<ScheduleAudioPredownloader> weak = weak_from_this();
    // The zero delay moves the evaluation out of the caller's stack, so a listener call never
    // re-enters the slot or the transfers from within their own notification.
    m_evaluationTask = m_scheduler.singleShot(Duration::zero(), [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // Cleared before evaluate() runs, so that a request made during it schedules another
        // round.
        self->m_evaluationPending = false;
        if (self->m_disposed)
            return;
        try {
            self->evaluate();
        } catch (...) {
            self->m_logger.warn(kTag, QStringLiteral("evaluation failed"), describeException(std::current_exception()));
        }
    });
}

bool ScheduleAudioPredownloader::mustYield(const QString &trackId) const
{
    // The job's own transfer does not count as competing traffic, but it must still yield once
    // playback wants the same track.
    return m_ports.transfers->isBusyBesides(trackId) || m_ports.transfers->isAwaitedByPlayback(trackId) ||
           m_slot.hasDemandFromOthers(this);
}

std::optional<Duration> ScheduleAudioPredownloader::waitBeforeStart(MonotonicTime now) const
{
    // The host lane and the pass jitter apply together and the longer one wins: 5 s from the lane
    // and 8 s of jitter give 8 s. An empty result means that a start is allowed now.
    std::optional<Duration> wait = m_lane.waitBeforeStart(now);
    if (m_passStartNotBefore > now) {
        const Duration jitter = m_passStartNotBefore - now;
        wait = wait ? std::max(*wait, jitter) : jitter;
    }
    return wait;
}

const ScheduleAudioTarget *ScheduleAudioPredownloader::nextTarget() const
{
    // Takes the first eligible target in plan order. The pointer refers into m_plan and is valid
    // only until the plan is replaced.
    for (const auto &target : m_plan.targets) {
        if (m_failed.contains(target.trackId) || m_ports.cache->has(target.trackId) ||
            !m_ports.cache->isRetainedBy(m_owner, target.trackId) ||
            m_ports.transfers->isTransferActive(target.trackId))
            continue;
        return &target;
    }
    return nullptr;
}

bool ScheduleAudioPredownloader::fits(qint64 size, qint64 capacity, qint64 protectedBytes) const
{
    const auto &cache = *m_ports.cache;
    // First limit: the owner's cached tracks plus this one must stay within its share. With 150
    // retained and a budget of 200, a size of 50 still fits and 51 does not.
    if (cache.retainedBytesOf(m_owner) + size > ownerBudget(capacity))
        return false;
    // Second limit: protected audio, the bytes other slot holders have committed, retained audio
    // and this track together must leave a fixed percentage of the capacity unused.
    const qint64 headroom = capacity - capacity * Policy::kHeadroomPercent / 100;
    return protectedBytes + m_slot.otherCommittedBytes(this) + cache.retainedBytes() + size <= headroom;
}

void ScheduleAudioPredownloader::evaluate()
{
    if (auto job = m_job) {
        // Already asked to stop; run() requests the next evaluation when the job has ended.
        if (job->cancellation.isRequested())
            return;
        if (mustYield(job->trackId)) {
            job->cancellation.cancel();
            m_logger.debug(kTag, u"schedule audio yielded " + job->trackId + u" to higher-priority demand");
        }
        // Only one job runs at a time, so nothing below applies while one exists.
        return;
    }
    if (!m_passActive)
        return;
    if (!m_ports.fetcher->admissionOpen()) {
        endPass(QStringLiteral("downloads are closed for maintenance"));
        return;
    }
    if (m_ports.transfers->isBusyBesides(std::nullopt))
        return; // the activity listener brings the next evaluation
    if (!m_slot.isFree() && !m_slot.isHeldBy(this))
        return; // its release brings the next evaluation
    if (m_slot.hasDemandFromOthers(this))
        return;
    const MonotonicTime now = m_clock.monotonicNow();
    if (const auto wait = waitBeforeStart(now)) {
        // No listener fires when a delay runs out, so a timer has to bring the next evaluation.
        scheduleWake(*wait);
        return;
    }
    const ScheduleAudioTarget *target = nextTarget();
    if (!target) {
        endPass(QStringLiteral("complete"));
        return;
    }
    // The plan's estimate serves only when no real size is known. admitPromotion() repeats the
    // check with the finished container's actual size.
    const qint64 size = sizeOf(target->trackId).value_or(target->estimatedBytes);
    if (!fits(size, m_ports.cache->maxBytes(), m_ports.cache->protectedBytes())) {
        endPass(QStringLiteral("no room for %1 (%2 B estimated)").arg(target->trackId).arg(size));
        return;
    }
    // Taken last, so that none of the returns above leaves the slot occupied; from here run() is
    // responsible for releasing it.
    if (!m_slot.tryAcquire(this))
        return;
    start(*target, now);
}

void ScheduleAudioPredownloader::scheduleWake(Duration delay)
{
    // At most one wake-up is outstanding; a newer delay replaces the older one.
    m_wakeTimer.cancel();
    if (m_disposed)
        return;
    std::weak_ptr<ScheduleAudioPredownloader> weak = weak_from_this();
    m_wakeTimer = m_scheduler.singleShot(delay, [weak] {
        if (auto self = weak.lock())
            self->requestEvaluation();
    });
}

// ---- jobs ----

void ScheduleAudioPredownloader::start(const ScheduleAudioTarget &target, MonotonicTime now)
{
    m_lane.recordStart(now);
    auto job = std::make_shared<Job>();
    job->trackId = target.trackId;
    // Read again for this job, since the setting may have changed after the plan was made.
    job->quality = m_readQuality();
    Promise<void> done;
    job->done = done.future();
    // Set before the spawn, so that run() finds its own job to clear however soon it finishes.
    m_job = job;
    spawn(run(shared_from_this(), job, std::move(done)), kTag);
}

Task<> ScheduleAudioPredownloader::run(std::shared_ptr<ScheduleAudioPredownloader> self, std::shared_ptr<Job> job,
                                       Promise<void> done)
{
    std::exception_ptr failure;
    try {
        std::weak_ptr<ScheduleAudioPredownloader> weak = self;
        // The check holds only a weak pointer to the pre-downloader but shares the job, through
        // which it reports a refusal back to run().
        ValidateBeforeInstall check = [weak, job](qint64 bytes, CacheInstallationView &view) {
            return admitPromotionFor(weak, job, bytes, view);
        };
        auto fetcher = m_ports.fetcher;
        auto fetch = fetcher->fetch(job->trackId, std::move(check), job->cancellation, job->quality);
        co_await std::move(fetch);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        m_lane.recordSuccess();
        m_consecutiveFailures = 0;
        ++m_fetched;
        // The cache entry now supplies the size.
        m_observedSizes.remove(job->trackId);
    } else if (job->refusedBytes) {
        // Tested before the cancellation flag, because a refusal sets both. The remembered size
        // replaces the estimate in later plans, so the same oversized fetch is not simply
        // repeated.
        m_observedSizes.insert(job->trackId, *job->refusedBytes);
        endPass(QStringLiteral("cache full at %1 B for %2").arg(*job->refusedBytes).arg(job->trackId));
    } else if (!m_disposed && !job->cancellation.isRequested() && !isInChain<TransferSupersededException>(failure)) {
        // A cancelled or superseded fetch is not a failure: the track stays eligible and no
        // backoff is recorded.
        recordFailure(*job, failure);
    }
    if (m_job == job)
        m_job.reset();
    // The job is cleared and the slot freed before the next evaluation is requested, and the
    // promise is fulfilled last, so that a waiting release or disposal sees the job fully cleaned
    // up.
    m_slot.release(this);
    requestEvaluation();
    done.setValue();
}

Task<> ScheduleAudioPredownloader::admitPromotionFor(std::weak_ptr<ScheduleAudioPredownloader> weak,
                                                     std::shared_ptr<Job> job, qint64 bytes,
                                                     CacheInstallationView &view)
{
    // The locked pointer stays in this coroutine and keeps the object alive while the check is
    // suspended.
    auto self = weak.lock();
    if (!self) {
        job->cancellation.cancel();
        throw EncryptedFetchCanceled(job->trackId);
    }
    auto admitted = self->admitPromotion(std::move(job), bytes, view);
    co_await std::move(admitted);
}

Task<> ScheduleAudioPredownloader::admitPromotion(std::shared_ptr<Job> job, qint64 bytes, CacheInstallationView &view)
{
    // The plan may have dropped the track while it was downloading. Cancelling before the throw
    // makes run() treat the error as a withdrawal and not as a failed track.
    if (m_disposed || job->cancellation.isRequested() || !m_ports.cache->isRetainedBy(m_owner, job->trackId)) {
        job->cancellation.cancel();
        throw EncryptedFetchCanceled(job->trackId);
    }
    // With a maximum of 1000 and 950 in use, 80 more bytes force an eviction, while exactly 50 do
    // not.
    if (view.maxBytes() < bytes + view.totalBytes()) {
        // The installation will evict: the other holders first make their own tracks recent.
        auto refreshed = m_slot.refreshRecencyOfOthers(this, view);
        co_await std::move(refreshed);
    }
    if (fits(bytes, view.maxBytes(), view.protectedBytes()))
        co_return;
    // Recorded before the throw, because run() recognises a refusal by this field and not by the
    // exception type.
    job->refusedBytes = bytes;
    job->cancellation.cancel();
    throw ScheduleAudioPromotionRefused(job->trackId, bytes);
}

void ScheduleAudioPredownloader::recordFailure(const Job &job, const std::exception_ptr &error)
{
    // Closed admission says nothing about the track or the host, so neither is charged with a
    // failure.
    if (!m_ports.fetcher->admissionOpen()) {
        endPass(QStringLiteral("downloads are closed for maintenance"));
        return;
    }
    const bool rateLimited = Policy::isRateLimited(error);
    // Rate limiting concerns the host, so the track stays eligible and is tried again after the
    // backoff; other errors exclude it for the rest of the pass.
    if (!rateLimited)
        m_failed.insert(job.trackId);
    ++m_consecutiveFailures;
    const Duration backoff = m_lane.recordFailure(m_clock.monotonicNow(), rateLimited);
    m_logger.warn(kTag, QStringLiteral("schedule audio backoff %1s after failure on %2 (%3)")
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(backoff).count())
                            .arg(job.trackId, prefetchErrorTypeName(error)),
                  describeException(error));
    // The third failure in a row ends the pass; any success in between resets the count.
    if (m_consecutiveFailures > 2)
        endPass(QStringLiteral("paused after %1 consecutive failures").arg(m_consecutiveFailures));
}

// ---- disposal ----

Task<> ScheduleAudioPredownloader::dispose()
{
    // The first call creates the task, and later calls await the same one.
    if (!m_disposal)
        m_disposal.emplace(runDisposal());
    const auto disposal = *m_disposal;
    co_await disposal;
}

Task<> ScheduleAudioPredownloader::runDisposal()
{
    auto self = shared_from_this();
    // Set before the first suspension, so that queued steps and late wake-ups stop at their
    // checks.
    m_disposed = true;
    for (auto &remove : m_unsubscribers)
        remove();
    m_unsubscribers.clear();
    m_wakeTimer.cancel();
    m_evaluationTask.cancel();
    if (auto job = m_job) {
        job->cancellation.cancel();
        const auto done = job->done;
        co_await done;
    }
    // Withdrawn only after the job has ended, because run() still releases the slot on its way
    // out.
    m_slot.withdraw(this);
}

} // namespace qavi
