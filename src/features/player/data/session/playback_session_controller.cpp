/*
 * Acquires and gives back one playback slot at the service for a device runtime. Public requests
 * queue on a serial chain and then call the private steps, which read and change the held id. The
 * held id and the published state are filled together after a grant and emptied together after a
 * release, even one that failed. The controller may be destroyed during a wait, so its coroutines
 * test a guarded pointer before they touch members again.
 */
#include "features/player/data/session/playback_session_controller.h"

#include "core/async/errors.h"
#include "core/async/with_timeout.h"
#include "core/network/transport_failure.h"
#include "features/player/data/remote/playback_repository.h"

#include <QPointer>
#include <QStringBuilder>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("player.session");

// Gives one slot back, bounded; a failure is only logged. A release that runs out of time is
// aborted rather than left hanging on a service that never answers.
Task<> releaseSlotBounded(PlaybackRepository &repository, Scheduler &scheduler, ScopedAppLogger logger,
                          QString sessionId)
{
    try {
        // The request and the time limit share this token, so running out of time reaches the
        // request itself and not just the wait for it.
        const CancellationToken outOfTime;
        auto call = repository.releaseSlot(sessionId, outOfTime);
        auto bounded = withTimeout(std::move(call), PlaybackSessionController::kRequestLimit, scheduler, outOfTime);
        co_await std::move(bounded);
    } catch (...) {
        // Swallowing the error lets release() go on to empty the state; callers that do not await
        // have nobody to receive it.
        logger.warn(kTag, u"releaseSlot failed for " % sessionId, describeException(std::current_exception()));
    }
}
} // namespace

PlaybackSessionController::PlaybackSessionController(PlaybackRepository &repository, Scheduler &scheduler,
                                                     ScopedAppLogger logger, QObject *parent)
    : ValueNotifier<PlaybackSessionState>(PlaybackSessionState{}, parent), m_repository(repository),
      m_scheduler(scheduler), m_logger(std::move(logger))
{
}

PlaybackSessionController::~PlaybackSessionController()
{
    if (!m_heldSessionId)
        return;
    // The last word to the service: not bounded, not awaited, its outcome ignored.
    [](Task<> call) -> Task<> {
        // The call is a parameter, not a capture: it lives in the coroutine's own frame, while the
        // temporary lambda is gone after this statement.
        try {
            co_await std::move(call);
        } catch (...) {
        }
    }(m_repository.releaseSlot(*m_heldSessionId));
}

Task<PlaybackSlotAdmission> PlaybackSessionController::ensureSlot(QString channelId)
{
    QPointer<PlaybackSessionController> self(this);
    return m_chain.run([self, channelId]() -> Task<PlaybackSlotAdmission> {
        // Earlier requests may outlast the controller. One whose turn comes too late reports a
        // cancelled, transient failure instead of a denial and sends nothing.
        if (!self)
            co_return PlaybackSlotAdmission(PlaybackSlotTransientFailure{std::make_exception_ptr(OperationCancelled())});
        auto work = self->ensureSlotNow(channelId);
        co_return co_await std::move(work);
    });
}

Task<> PlaybackSessionController::end()
{
    QPointer<PlaybackSessionController> self(this);
    return m_chain.run([self]() -> Task<> {
        if (!self)
            co_return;
        auto work = self->release();
        co_await std::move(work);
    });
}

Task<PlaybackSlotAdmission> PlaybackSessionController::ensureSlotNow(QString channelId)
{
    if (channelId.isEmpty()) {
        // The caller needs no slot, so it does not wait for the old one to be given back.
        releaseInBackground();
        co_return PlaybackSlotAdmission(PlaybackSlotChannelLess{});
    }
    // Asking for A, A, then B acquires A, sends nothing, then releases A and acquires B.
    if (m_heldSessionId && value().channelId == channelId)
        co_return PlaybackSlotAdmission(PlaybackSlotAcquired{*m_heldSessionId});
    QPointer<PlaybackSessionController> self(this);
    // The old slot goes back before the new one is requested. A failed release does not stop the
    // switch. Each of the two requests has its own 30-second limit, so a switch can take about 60
    // seconds.
    if (m_heldSessionId) {
        auto releasing = release();
        co_await std::move(releasing);
        if (!self)
            co_return PlaybackSlotAdmission(PlaybackSlotTransientFailure{std::make_exception_ptr(OperationCancelled())});
    }
    // Taken before the wait, because members cannot be read once the controller is gone. The catch
    // block below logs through this copy for the same reason.
    const ScopedAppLogger logger = m_logger;
    PlaybackRepository &repository = m_repository;
    Scheduler &scheduler = m_scheduler;
    try {
        auto call = m_repository.acquireSlot(channelId);
        auto bounded = withTimeout(std::move(call), kRequestLimit, m_scheduler);
        const QString sessionId = co_await std::move(bounded);
        if (!self) {
            // Nobody is left to hold the slot: the service gets it back at once.
            releaseSlotBounded(repository, scheduler, logger, sessionId);
            co_return PlaybackSlotAdmission(PlaybackSlotAcquired{sessionId});
        }
        // Set before the state is published, so a listener that reads heldSessionId() finds the
        // new id.
        m_heldSessionId = sessionId;
        set(PlaybackSessionState{channelId, sessionId});
        logger.info(kTag, u"playback slot acquired for " % channelId);
        co_return PlaybackSlotAdmission(PlaybackSlotAcquired{sessionId});
    } catch (...) {
        const auto error = std::current_exception();
        logger.warn(kTag, u"acquireSlot failed for " % channelId, describeException(error));
        // Anything but a retryable transport error counts as a denial. Either way nothing is held
        // now, so the next ensureSlot() asks again, even for the same channel.
        if (isRetryableTransportError(error))
            co_return PlaybackSlotAdmission(PlaybackSlotTransientFailure{error});
        co_return PlaybackSlotAdmission(PlaybackSlotAuthoritativeDenied{error});
    }
}

Task<> PlaybackSessionController::release()
{
    if (!m_heldSessionId)
        co_return;
    const QString sessionId = *m_heldSessionId;
    QPointer<PlaybackSessionController> self(this);
    auto releasing = releaseSlotBounded(m_repository, m_scheduler, m_logger, sessionId);
    // The id stays set during this wait, so heldSessionId() names the slot until the service has
    // answered or the request has failed.
    co_await std::move(releasing);
    if (self)
        self->setEmpty();
}

void PlaybackSessionController::releaseInBackground()
{
    if (!m_heldSessionId)
        return;
    // Unlike release(), this forgets the id before the request starts, so the next ensureSlot()
    // acquires anew.
    const QString sessionId = *std::exchange(m_heldSessionId, std::nullopt);
    setEmpty();
    releaseSlotBounded(m_repository, m_scheduler, m_logger, sessionId);
}

void PlaybackSessionController::setEmpty()
{
    m_heldSessionId.reset();
    set(PlaybackSessionState{});
}

} // namespace qavi
