/*
 * Fetches the next few queue tracks ahead of playback and keeps those fetches in step with the
 * queue. Each newer projection sets the targets, cancels jobs that left them and queues a
 * reconciliation; reconciliations run strictly one after another and start the missing fetches.
 * Jobs by track id say what is wanted now, while the running list also holds cancelled jobs until
 * they end. Failed targets get another try after connectivity returns, at most one per retry
 * epoch. Disposal cancels everything and waits until both the chain and the running list are
 * finished.
 */
#include "features/player/data/downloads/queue_prefetch_coordinator.h"

#include "core/async/spawn.h"
#include "features/player/data/downloads/track_downloader.h"

#include <algorithm>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("player.prefetch");
}

std::shared_ptr<QueuePrefetchCoordinator> QueuePrefetchCoordinator::create(Ports ports,
                                                                           std::function<bool()> readIntent,
                                                                           ScopedAppLogger logger,
                                                                           Future<void> readiness,
                                                                           std::function<AudioQuality()> readQuality,
                                                                           Scheduler &scheduler)
{
    // The object must be owned by a shared pointer: queued work holds a strong reference to it and
    // the resume timer a weak one.
    return std::shared_ptr<QueuePrefetchCoordinator>(new QueuePrefetchCoordinator(
        std::move(ports), std::move(readIntent), std::move(logger), std::move(readiness), std::move(readQuality),
        scheduler));
}

QueuePrefetchCoordinator::QueuePrefetchCoordinator(Ports ports, std::function<bool()> readIntent,
                                                   ScopedAppLogger logger, Future<void> readiness,
                                                   std::function<AudioQuality()> readQuality, Scheduler &scheduler)
    : m_ports(std::move(ports)), m_readIntent(std::move(readIntent)), m_logger(std::move(logger)),
      m_readiness(std::move(readiness)), m_readQuality(std::move(readQuality)), m_scheduler(scheduler)
{
}

QueuePrefetchCoordinator::~QueuePrefetchCoordinator()
{
    // Nothing runs any more (running work keeps the coordinator alive); a fetch that somebody
    // still awaits on its own is told to stop.
    const auto running = m_running;
    for (const auto &job : running)
        job->token.cancel();
}

void QueuePrefetchCoordinator::onProjection(const EffectiveQueueProjection &projection)
{
    // Generations must rise. After generation 7, a repeated 7 or a late 6 is ignored.
    if (m_disposed || (m_generation && projection.generation <= *m_generation))
        return;
    m_generation = projection.generation;
    // A new generation starts afresh, so tracks that failed or were skipped under the old one may
    // be tried again.
    m_attempted.clear();
    m_failedTargets.clear();
    m_retriedAt.clear();

    QStringList targets;
    // The limit counts queue positions, not distinct tracks: a duplicate among them shortens the
    // list instead of drawing in a later successor.
    for (int i = 0; i < projection.successors.size() && i < kMaxJobs; ++i) {
        const auto &id = projection.successors.at(i).id;
        if (!targets.contains(id))
            targets << id;
    }
    m_targets = targets;

    // A cancelled fetch may end at once and unlink its job: cancel outside the walk.
    std::vector<std::shared_ptr<Job>> leaving;
    for (const auto &[trackId, job] : m_jobs) {
        if (targets.contains(trackId))
            job->generation = projection.generation;
        else
            leaving.push_back(job);
    }
    for (const auto &job : leaving)
        job->token.cancel();
    enqueueReconciliation(projection.generation, targets);
}

void QueuePrefetchCoordinator::onPlaybackIntended()
{
    if (m_disposed || !m_generation)
        return;
    // Useful when an earlier run stopped because playback was not intended: that run marked
    // nothing as attempted, so its targets are still open.
    enqueueReconciliation(*m_generation, m_targets);
}

void QueuePrefetchCoordinator::onConnectivityRestored()
{
    if (m_disposed)
        return;
    // A fetch already under way keeps the older epoch, which is how a later failure shows that
    // connectivity returned in the meantime.
    ++m_retryEpoch;
    scheduleResume();
}

void QueuePrefetchCoordinator::enqueueReconciliation(qint64 generation, QStringList targets)
{
    Promise<void> mine;
    // Each run waits for the future left by the one before and leaves its own for the next. That
    // keeps reconciliations in call order and stops two of them from admitting jobs side by side.
    auto previous = std::exchange(m_chain, mine.future());
    spawn(runQueued(shared_from_this(), std::move(previous), std::move(mine), generation, std::move(targets)), kTag);
}

Task<> QueuePrefetchCoordinator::runQueued(std::shared_ptr<QueuePrefetchCoordinator> self [[maybe_unused]], Future<void> previous,
                                           Promise<void> mine, qint64 generation, QStringList targets)
{
    try {
        // The predecessor matters only for order; its failure must not stop this run.
        co_await previous;
    } catch (...) {
    }
    try {
        co_await reconcile(generation, std::move(targets));
    } catch (...) {
        m_logger.warn(kTag, u"queue prefetch reconciliation failed for generation " + QString::number(generation),
                      describeException(std::current_exception()));
    }
    // Reached after success and failure alike. If it were skipped, every later reconciliation and
    // the disposal would wait forever.
    mine.setValue();
}

bool QueuePrefetchCoordinator::intendsPlayback()
{
    try {
        return m_readIntent();
    } catch (...) {
        m_logger.warn(kTag, QStringLiteral("queue prefetch playback intent unavailable"),
                      describeException(std::current_exception()));
        // An intent that cannot be read counts as no intent, so nothing is fetched on a guess.
        return false;
    }
}

Task<> QueuePrefetchCoordinator::reconcile(qint64 generation, QStringList targets)
{
    if (!isCurrent(generation))
        co_return;
    // Comes before the intent check, so outdated fetches are cleared away even when playback is
    // not intended. The generation is tested again after each wait, because a newer projection may
    // have arrived meanwhile.
    co_await drainStaleJobs();
    if (!isCurrent(generation) || targets.isEmpty() || !intendsPlayback())
        co_return;

    try {
        co_await m_readiness;
    } catch (...) {
        m_logger.warn(kTag,
                      u"queue prefetch skipped generation " + QString::number(generation) +
                          u": cache reconciliation unavailable",
                      describeException(std::current_exception()));
        // No target has been marked as attempted yet, so another run for this generation can still
        // try them.
        co_return;
    }
    if (!isCurrent(generation) || !intendsPlayback())
        co_return;

    for (const auto &target : targets) {
        // Targets beyond the limit stay unmarked and open to a later run.
        if (static_cast<int>(m_jobs.size()) >= kMaxJobs)
            break;
        if (m_jobs.contains(target))
            continue;
        if (m_attempted.contains(target))
            continue;
        // Marked before the cache and transfer checks, so a target skipped by either also counts
        // as attempted for this generation.
        m_attempted.insert(target);
        if (m_ports.cache->has(target))
            continue;
        if (m_ports.transfers->isTransferActive(target))
            continue;
        // Being on the failed list means this is a retry, so the epoch that paid for it is noted.
        // Fail in epoch 0, retry in epoch 1, fail again: resume sees 1 recorded and leaves the
        // track alone until epoch 2.
        if (m_failedTargets.remove(target))
            m_retriedAt.insert(target, m_retryEpoch);
        admit(target, generation);
    }
}

Task<> QueuePrefetchCoordinator::drainStaleJobs()
{
    std::vector<std::shared_ptr<Job>> stale;
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        // Compares with the newest targets, not those this run was queued with. Unlinking frees
        // the track id at once, while the job remains in the running list until its fetch ends.
        if (it->second->isCancelled() || !m_targets.contains(it->first)) {
            stale.push_back(it->second);
            it = m_jobs.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &job : stale)
        job->token.cancel();
    // Waiting here lets the cancelled fetches wind down before new ones are admitted.
    for (const auto &job : stale)
        co_await job->done;
}

void QueuePrefetchCoordinator::admit(const QString &trackId, qint64 generation)
{
    auto job = std::make_shared<Job>();
    job->trackId = trackId;
    job->generation = generation;
    // Read before the job is registered, so if it throws, no entry is left behind without a
    // running fetch.
    job->quality = m_readQuality();
    job->retryEpoch = m_retryEpoch;
    Promise<void> done;
    job->done = done.future();
    // Registered in both places before the spawn, because the fetch may end at once and must find
    // its entries to remove.
    m_jobs[trackId] = job;
    m_running.push_back(job);
    m_logger.info(kTag, u"queue prefetch started for " + trackId + u" (generation " + QString::number(generation) + u")");
    spawn(run(shared_from_this(), job, std::move(done)), kTag);
}

Task<> QueuePrefetchCoordinator::run(std::shared_ptr<QueuePrefetchCoordinator> self [[maybe_unused]], std::shared_ptr<Job> job,
                                     Promise<void> done)
{
    try {
        auto fetcher = m_ports.fetcher;
        const qint64 bytes = co_await fetcher->fetch(job->trackId, {}, job->token, job->quality);
        m_logger.info(kTag, u"queue prefetch completed for " + job->trackId + u" (generation " +
                                QString::number(job->generation) + u", " + QString::number(bytes) + u" bytes)");
    } catch (const EncryptedFetchCanceled &) {
    } catch (...) {
        const auto error = std::current_exception();
        m_logger.warn(kTag,
                      u"queue prefetch failed for " + job->trackId + u" (generation " +
                          QString::number(job->generation) + u")",
                      describeException(error));
        recordFailure(*job);
    }
    const auto entry = m_jobs.find(job->trackId);
    // The id may already belong to a newer job, since draining unlinks cancelled ones early; only
    // this job's own entry may go.
    if (entry != m_jobs.end() && entry->second == job)
        m_jobs.erase(entry);
    std::erase(m_running, job);
    // Comes last, so whoever waits on the job finds it already gone from both collections.
    done.setValue();
}

void QueuePrefetchCoordinator::recordFailure(const Job &job)
{
    // Failures after cancellation or disposal say nothing about the track and must not earn it a
    // retry.
    if (m_disposed || job.isCancelled())
        return;
    if (m_generation == job.generation) {
        m_failedTargets.insert(job.trackId);
        // Connectivity came back while this fetch was failing: the resume that it scheduled may
        // have run before; give the track its one retry of this epoch.
        if (job.retryEpoch != m_retryEpoch)
            scheduleResume();
    }
}

void QueuePrefetchCoordinator::scheduleResume()
{
    // A weak reference, so a pending timer does not keep the coordinator alive.
    std::weak_ptr<QueuePrefetchCoordinator> weak = weak_from_this();
    m_resumeTimer = m_scheduler.singleShot(kResumeDelay, [weak] {
        if (auto self = weak.lock())
            self->resume();
    });
}

void QueuePrefetchCoordinator::resume()
{
    m_resumeTimer = {};
    if (m_disposed || !m_generation)
        return;
    QStringList retryable;
    for (const auto &trackId : std::as_const(m_failedTargets)) {
        // The default of -1 stands for a track not yet retried in this generation.
        if (m_retriedAt.value(trackId, -1) != m_retryEpoch)
            retryable << trackId;
    }
    if (retryable.isEmpty())
        return;
    // Only the attempted mark is lifted. The failed mark stays, because reconcile needs it to
    // recognise the retry and record its epoch.
    for (const auto &trackId : retryable)
        m_attempted.remove(trackId);
    enqueueReconciliation(*m_generation, m_targets);
}

Task<> QueuePrefetchCoordinator::quiesced()
{
    while (true) {
        const auto chain = m_chain;
        co_await chain;
        const auto running = m_running;
        for (const auto &job : running)
            co_await job->done;
        // New work may be queued or admitted during the waits above, so one pass is not enough.
        // Both conditions are tested with no wait in between and therefore hold together on
        // return.
        if (m_chain.isDone() && m_running.empty())
            co_return;
    }
}

Task<> QueuePrefetchCoordinator::dispose()
{
    // Repeated calls share one disposal, and each caller waits for it to finish.
    if (!m_disposal)
        m_disposal.emplace(runDisposal());
    const auto disposal = *m_disposal;
    co_await disposal;
}

Task<> QueuePrefetchCoordinator::runDisposal()
{
    // Keeps the coordinator alive through the waits, even if the caller drops its last reference.
    auto self = shared_from_this();
    // Set before the cancellations, so failures they cause are not recorded and no new projection
    // or resume is accepted.
    m_disposed = true;
    m_resumeTimer.cancel();
    m_jobs.clear();
    // Walks a copy, since a cancelled fetch may end at once and remove itself from the running
    // list.
    const auto running = m_running;
    for (const auto &job : running)
        job->token.cancel();
    co_await quiesced();
}

} // namespace qavi
