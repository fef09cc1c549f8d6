/*
 * Runs at most one preparation at a time and turns its result into a reservation. A request takes
 * a new generation number; take, release and cancelPreparation advance it, so running steps see at
 * their next wanted() check that they are outdated and give back what they acquired. The lease
 * belongs first to the running steps, then to the reservation, then to whoever takes it. Work that
 * can outlive the controller copies the logger and a lifetime watch before it suspends, and
 * consults the watch before touching members again.
 */
#include "features/player/data/audio/crossfade_standby_controller.h"

#include "core/async/spawn.h"
#include "features/player/data/audio/dual_deck_session.h"
#include "features/player/data/audio/player_deck.h"

#include <QStringBuilder>

namespace qavi {

namespace {

const QString kCrossfadeTag = QStringLiteral("player.crossfade");

// Swallows the failure after logging it, so that one failed cleanup step doesn't keep the next
// from running.
Task<> quietly(Task<> action, QString label, ScopedAppLogger logger)
{
    try {
        co_await action;
    } catch (...) {
        logger.warn(kCrossfadeTag, label + u" failed", describeException(std::current_exception()));
    }
}

// Releases a lease whose preparation outlived its controller.
void releaseOrphanedLease(std::unique_ptr<PreparedSourceLease> lease, ScopedAppLogger logger)
{
    if (!lease)
        return;
    // Lease and logger are passed as parameters, not captured: parameters live in the coroutine
    // frame, while captures would die with the temporary lambda at the first suspension.
    spawn(
        [](std::unique_ptr<PreparedSourceLease> lease, ScopedAppLogger logger) -> Task<> {
            co_await quietly(lease->dispose(), QStringLiteral("releasing a superseded standby lease"), logger);
        }(std::move(lease), std::move(logger)),
        kCrossfadeTag);
}

} // namespace

CrossfadeStandbyController::CrossfadeStandbyController(DualDeckSession &decks, PrepareSource prepareSource,
                                                       ReadinessReader readiness, StillWanted stillWanted,
                                                       std::function<void()> preparedHook, ScopedAppLogger logger)
    : m_decks(decks), m_prepareSource(std::move(prepareSource)), m_readiness(std::move(readiness)),
      m_stillWanted(std::move(stillWanted)), m_preparedHook(std::move(preparedHook)), m_logger(std::move(logger))
{
}

CrossfadeStandbyController::~CrossfadeStandbyController()
{
    // Ended before cancelling, so a run that cancellation resumes already sees the controller as
    // gone.
    m_life.end();
    if (m_cancellation)
        m_cancellation->cancel();
    releaseOrphanedLease(m_reservation ? std::move(m_reservation->lease) : nullptr, m_logger);
}

bool CrossfadeStandbyController::wanted(const PlayerTrack &track, quint64 generation) const
{
    // The generation rejects outdated runs and the callback rejects tracks no longer needed;
    // without a callback the generation and the disposed flag decide alone.
    return !m_disposed && generation == m_generation && (!m_stillWanted || m_stillWanted(track));
}

void CrossfadeStandbyController::requestPreparation(const PlayerTrack &track, qint64 queueGeneration)
{
    if (m_disposed || m_preparationOff || m_reservation || m_inFlight)
        return;
    // If this request gets 5 and a release then advances the counter to 6, wanted(track, 5) is
    // false from then on.
    const quint64 generation = ++m_generation;
    PreparationCancellation cancellation;
    m_cancellation = cancellation;
    auto pending = std::make_shared<Pending>(Pending{track, queueGeneration});
    m_pending = pending;
    // Recorded before the run starts: a run may finish before this call returns.
    Promise<void> done;
    m_inFlight = done.future();
    [](CrossfadeStandbyController *self, LifetimeGuard::Watch alive, std::shared_ptr<Pending> pending,
       quint64 generation, PreparationCancellation cancellation, Promise<void> done) -> Task<> {
        try {
            co_await self->prepareSteps(pending, generation, cancellation);
        } catch (...) {
            if (alive)
                self->m_logger.warn(kCrossfadeTag, QStringLiteral("standby preparation failed for ") + pending->track.id,
                                    describeException(std::current_exception()));
        }
        if (alive) {
            // Cleared before the promise resolves, so whoever waited for this run can request the
            // next one straight away.
            self->m_inFlight.reset();
            self->m_cancellation.reset();
            if (self->m_pending == pending)
                self->m_pending.reset();
        }
        done.setValue();
    }(this, m_life.watch(), pending, generation, cancellation, std::move(done));
}

Task<> CrossfadeStandbyController::prepare(const PlayerTrack &track, qint64 queueGeneration)
{
    requestPreparation(track, queueGeneration);
    if (!m_inFlight)
        co_return;
    // A copy, because the run resets m_inFlight before it wakes its waiters.
    const auto running = *m_inFlight;
    co_await running;
}

Task<> CrossfadeStandbyController::prepareSteps(std::shared_ptr<Pending> pending, quint64 generation,
                                                PreparationCancellation cancellation)
{
    const auto alive = m_life.watch();
    const ScopedAppLogger logger = m_logger;
    const PlayerTrack track = pending->track;

    if (!m_readinessPassed) {
        std::exception_ptr failure;
        try {
            if (m_readiness)
                co_await m_readiness();
        } catch (...) {
            // Held until the lifetime check has passed, because reacting to it writes to a member.
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
        if (failure) {
            // Nothing sets this back: one failed readiness check ends preparation for the life of
            // this controller. A success is remembered too, so later runs skip the wait.
            m_preparationOff = true;
            logger.warn(kCrossfadeTag, QStringLiteral("cache reconciliation readiness failed; standby preparation is off"),
                        describeException(failure));
            co_return;
        }
        m_readinessPassed = true;
    }
    if (!wanted(track, generation))
        co_return;

    std::unique_ptr<PreparedSourceLease> lease;
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        lease = co_await m_prepareSource(track, pending->queueGeneration, cancellation);
    } catch (const PreparationCancelledException &) {
        // Cancellation is an expected end, so it leaves without a warning.
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        releaseOrphanedLease(std::move(lease), logger);
        co_return;
    }
    if (cancelled)
        co_return;
    // An empty lease without an exception is treated as a failure, which lets the code below
    // dereference the lease.
    if (!failure && !lease)
        failure = std::make_exception_ptr(StateError(QStringLiteral("no source was prepared")));
    if (failure) {
        logger.warn(kCrossfadeTag, u"standby preparation failed for " % track.id, describeException(failure));
        co_return;
    }
    if (!wanted(track, generation)) {
        co_await quietly(lease->dispose(), QStringLiteral("releasing a superseded standby lease"), logger);
        co_return;
    }
    // Claimed only once a source exists, so a slow or failed preparation doesn't occupy the second
    // deck.
    PlayerDeck *deck = m_decks.claimForStandby();
    if (!deck) {
        co_await quietly(lease->dispose(), QStringLiteral("releasing an unplaceable standby lease"), logger);
        co_return;
    }

    bool superseded = false;
    try {
        // The volume goes first, so that the new source isn't installed at the level the deck had
        // before.
        co_await m_decks.writeVolumeFor(*deck);
        if (alive)
            co_await deck->setSource(lease->source());
        // The lifetime is tested first, because wanted() reads members.
        superseded = !alive || !wanted(track, generation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        releaseOrphanedLease(std::move(lease), logger);
        co_return;
    }
    // The two exclude each other, since an exception skips the assignment to superseded. Both undo
    // the claim and release the source, but only a failure is logged.
    if (superseded || failure) {
        m_decks.releaseStandby();
        co_await quietly(deck->stop(), QStringLiteral("stopping a failed standby deck"), logger);
        co_await quietly(lease->dispose(), QStringLiteral("releasing a failed standby lease"), logger);
        if (!superseded)
            logger.warn(kCrossfadeTag, u"installing the standby source failed for " % track.id, describeException(failure));
        co_return;
    }

    // Read late on purpose: if the request came with generation 7 and revalidate() moved it to 8
    // during the waits, the reservation is stored with 8.
    const qint64 queueGeneration = pending->queueGeneration;
    m_reservation = std::make_unique<StandbyReservation>(StandbyReservation{deck, track, queueGeneration, std::move(lease)});
    logger.info(kCrossfadeTag, u"standby prepared for " % track.id % u" (generation " % QString::number(queueGeneration)
                                   % u")");
    // Runs with the reservation in place but m_inFlight still set, so isPreparing() is true inside
    // the hook.
    if (m_preparedHook)
        m_preparedHook();
}

bool CrossfadeStandbyController::holds(const QString &trackId) const
{
    return m_reservation && m_reservation->track.id == trackId;
}

bool CrossfadeStandbyController::targets(const QString &trackId) const
{
    return holds(trackId) || (m_pending && m_pending->track.id == trackId);
}

void CrossfadeStandbyController::revalidate(qint64 queueGeneration)
{
    if (m_reservation)
        m_reservation->queueGeneration = queueGeneration;
    if (m_pending)
        m_pending->queueGeneration = queueGeneration;
}

std::unique_ptr<StandbyReservation> CrossfadeStandbyController::take(const QString &trackId)
{
    // A mismatch returns before the generation changes, so asking for the wrong track disturbs
    // nothing.
    if (!holds(trackId))
        return nullptr;
    ++m_generation;
    if (m_cancellation)
        m_cancellation->cancel();
    return std::move(m_reservation);
}

void CrossfadeStandbyController::cancelPreparation()
{
    // Doesn't wait: m_inFlight stays set until the run has wound down, and requests made before
    // that are ignored.
    ++m_generation;
    if (m_cancellation)
        m_cancellation->cancel();
}

Task<> CrossfadeStandbyController::release()
{
    ++m_generation;
    if (m_cancellation)
        m_cancellation->cancel();
    const auto alive = m_life.watch();
    const ScopedAppLogger logger = m_logger;
    if (m_inFlight) {
        // Waiting lets the outdated run undo its own deck claim and lease before this method turns
        // to the reservation.
        const auto running = *m_inFlight;
        try {
            co_await running;
        } catch (...) {
        }
        if (!alive)
            co_return;
    }
    // Moved out before the next suspension, so an overlapping release() finds nothing and can't
    // dispose the lease a second time.
    auto reservation = std::move(m_reservation);
    if (!reservation)
        co_return;
    // The deck stops before the lease goes, because the lease owns the source the deck is using.
    co_await quietly(reservation->deck->stop(), QStringLiteral("stopping the standby deck"), logger);
    if (alive)
        m_decks.releaseStandby();
    co_await quietly(reservation->lease->dispose(), QStringLiteral("releasing the standby lease"), logger);
}

Task<> CrossfadeStandbyController::dispose()
{
    // Set first, so the running preparation fails its next wanted() check and new requests are
    // refused.
    m_disposed = true;
    co_await release();
}

} // namespace qavi
