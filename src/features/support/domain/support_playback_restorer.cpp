/*
 * Saves a playback snapshot and later replays it through the port: schedule refresh, source, loop,
 * shuffle, volume and play state. Public calls check admission and take or raise the epoch at the
 * time of the request, then queue the work on m_chain. The queued work compares its own epoch with
 * m_epoch, so it notices a newer request even though that request is still waiting behind it. A
 * restore that runs to its end removes the snapshot whether it succeeded or not; an overtaken one
 * leaves it.
 */
#include "features/support/domain/support_playback_restorer.h"

#include "core/async/errors.h"

#include <array>
#include "core/utils/argument_error.h"

namespace qavi {

namespace {
const QString kTag = QStringLiteral("support.playback-restore");
}

// Ends an overtaken restore from any depth; restoreNow() turns it into the superseded status. It
// derives from std::runtime_error, so its handlers must stand before the one for std::exception,
// or it would be logged as a failure and the snapshot removed.
class SupportPlaybackRestorer::Superseded : public std::runtime_error {
public:
    Superseded() : std::runtime_error("support playback restore was superseded") {}
};

SupportPlaybackRestorer::SupportPlaybackRestorer(SupportPlaybackSnapshotStore &store,
                                                 SupportPlaybackRestorationPort &port, Scheduler &scheduler,
                                                 ScopedAppLogger logger)
    : m_store(store), m_port(port), m_scheduler(scheduler), m_logger(std::move(logger))
{
}

SupportPlaybackRestorer::~SupportPlaybackRestorer() = default;

void SupportPlaybackRestorer::checkEpoch(qint64 epoch) const
{
    if (epoch != m_epoch)
        throw Superseded();
}

Task<bool> SupportPlaybackRestorer::capture(SupportPlaybackSnapshot snapshot)
{
    if (!m_admissionOpen)
        co_return false;
    // The epoch is read at the request, not when the chain gets to it. If it is 4 here and a
    // restore raises it to 5 while the capture waits, captureNow() returns false and saves
    // nothing.
    const qint64 epoch = m_epoch;
    auto operation = [this, snapshot, epoch]() -> Task<bool> { return captureNow(snapshot, epoch); };
    auto result = m_chain.run(std::move(operation));
    co_return co_await std::move(result);
}

Task<bool> SupportPlaybackRestorer::captureNow(SupportPlaybackSnapshot snapshot, qint64 epoch)
{
    const auto current = [&] { return m_admissionOpen && m_epoch == epoch; };
    if (!current())
        co_return false;
    m_store.save(snapshot);
    // If admission closed or the epoch moved during the save, the row just written is taken out
    // again.
    if (current())
        co_return true;
    m_store.remove(snapshot.pairingId(), snapshot.supportSessionId());
    co_return false;
}

Task<SupportPlaybackRestoreResult> SupportPlaybackRestorer::restore(QString pairingId, QString sessionId)
{
    if (!m_admissionOpen)
        co_return SupportPlaybackRestoreResult{SupportPlaybackRestoreStatus::superseded};
    // Raising the epoch overtakes restores and captures that are still queued or running. A
    // restore refused above leaves the epoch alone and so disturbs nobody.
    const qint64 epoch = ++m_epoch;
    auto operation = [this, pairingId, sessionId, epoch]() -> Task<SupportPlaybackRestoreResult> {
        return restoreNow(pairingId, sessionId, epoch);
    };
    auto result = m_chain.run(std::move(operation));
    co_return co_await std::move(result);
}

// Makes up to three attempts with 250 ms between them, so a step that keeps failing waits 500 ms
// in total before its last error is rethrown. The epoch is checked before each attempt and again
// after a success.
Task<> SupportPlaybackRestorer::retried(const std::function<Task<>()> &step, qint64 epoch)
{
    const Life life = m_life;
    for (int attempt = 1;; ++attempt) {
        checkEpoch(epoch);
        std::exception_ptr failure;
        try {
            auto attemptTask = step();
            co_await std::move(attemptTask);
        } catch (const Superseded &) {
            throw;
        } catch (...) {
            // The error is stored because co_await is not allowed inside a handler, and the retry
            // has to sleep.
            failure = std::current_exception();
        }
        // This test comes before checkEpoch(), which reads a member of an object that may be gone.
        if (life.expired())
            throw OperationCancelled();
        if (!failure) {
            checkEpoch(epoch);
            co_return;
        }
        if (attempt >= kAttempts)
            std::rethrow_exception(failure);
        co_await m_scheduler.sleep(kRetryDelay);
        if (life.expired())
            throw OperationCancelled();
    }
}

Task<SupportPlaybackRestoreResult> SupportPlaybackRestorer::restoreNow(QString pairingId, QString sessionId,
                                                                       qint64 epoch)
{
    using Status = SupportPlaybackRestoreStatus;
    const Life life = m_life;
    // Counts the finished source and settings steps; it decides between partial and failed.
    int progress = 0;
    try {
        checkEpoch(epoch);
        const auto snapshot = m_store.read(pairingId);
        checkEpoch(epoch);
        if (!snapshot)
            co_return SupportPlaybackRestoreResult{Status::noSnapshot};
        // A snapshot of another session must not be replayed for this one. It is removed under its
        // own session id.
        if (snapshot->supportSessionId() != sessionId) {
            m_store.remove(pairingId, snapshot->supportSessionId());
            co_return SupportPlaybackRestoreResult{Status::staleSnapshot};
        }
        try {
            SupportAuthoritativeScheduleState schedule;
            std::function<Task<>()> refresh = [this, &schedule]() -> Task<> {
                // The inner coroutine takes its references as parameters, which live in its frame;
                // captures would live in the lambda object, which is destroyed before the
                // coroutine ends. `schedule` itself stays in this frame across the retries.
                return [](SupportPlaybackRestorationPort &port, SupportAuthoritativeScheduleState &out) -> Task<> {
                    out = co_await port.refreshSchedule();
                }(m_port, schedule);
            };
            co_await retried(refresh, epoch);
            bool playing = snapshot->intendedPlaying();
            std::function<Task<>()> sourceStep;
            // A channel that the schedule has on now wins over the snapshot's source, and playback
            // is started even if the snapshot was paused.
            if (schedule.hasActiveChannel()) {
                const QString channelId = *schedule.channelId;
                sourceStep = [this, channelId] { return m_port.restoreScheduleChannel(channelId); };
                playing = true;
            } else {
                switch (snapshot->source()) {
                // With no scheduled channel active any more, a snapshot taken from the schedule is
                // restored as a plain channel.
                case SupportPlaybackSource::schedule:
                case SupportPlaybackSource::channel: {
                    const QString channelId = snapshot->channelId().value_or(QString());
                    sourceStep = [this, channelId] { return m_port.restoreChannel(channelId); };
                    break;
                }
                case SupportPlaybackSource::station: {
                    const QString stationId = snapshot->stationId().value_or(QString());
                    sourceStep = [this, stationId] { return m_port.restoreStation(stationId); };
                    break;
                }
                case SupportPlaybackSource::none:
                    // Without play intent a missing source is fine: sourceStep stays empty and
                    // only the settings are applied. The throw comes before any of them has
                    // changed.
                    if (snapshot->intendedPlaying())
                        throw StateError(QStringLiteral("cannot restore play intent without a source"));
                    break;
                }
            }
            if (sourceStep) {
                co_await retried(sourceStep, epoch);
                ++progress;
            }
            const bool loopAll = snapshot->loopAll();
            const bool shuffle = snapshot->shuffleEnabled();
            const int volume = snapshot->volumePercent();
            std::function<Task<>()> loopStep = [this, loopAll] { return m_port.setLoopAll(loopAll); };
            std::function<Task<>()> shuffleStep = [this, shuffle] { return m_port.setShuffle(shuffle); };
            std::function<Task<>()> volumeStep = [this, volume] { return m_port.setVolume(volume); };
            std::function<Task<>()> playStep = [this, playing] { return m_port.setPlaying(playing); };
            // A named array: a braced list's temporary must not live across a suspension.
            const std::array<const std::function<Task<>()> *, 4> settings{&loopStep, &shuffleStep, &volumeStep,
                                                                         &playStep};
            // The first setting that runs out of attempts ends the loop. If source and loop
            // succeed and shuffle fails three times, progress is 2 and the result is partial, with
            // volume and play state not tried.
            for (std::size_t i = 0; i < settings.size(); ++i) {
                co_await retried(*settings[i], epoch);
                ++progress;
            }
            // An overtaken restore must not remove the row that the newer one may still need.
            checkEpoch(epoch);
            m_store.remove(pairingId, sessionId);
            co_return SupportPlaybackRestoreResult{Status::restored};
        } catch (const Superseded &) {
            throw;
        } catch (const OperationCancelled &) {
            throw;
        } catch (const std::exception &error) {
            // With the restorer destroyed, neither the logger nor the store may be touched.
            if (life.expired())
                throw;
            m_logger.warn(kTag, QStringLiteral("support playback restore failed"), QString::fromUtf8(error.what()));
        }
        // The snapshot goes after a failure too, so a later restore of this session reports
        // noSnapshot instead of replaying it.
        m_store.remove(pairingId, sessionId);
        co_return SupportPlaybackRestoreResult{progress > 0 ? Status::partial : Status::failed};
    } catch (const Superseded &) {
        co_return SupportPlaybackRestoreResult{Status::superseded};
    }
}

Task<> SupportPlaybackRestorer::discardNow(QString pairingId, std::optional<QString> sessionId)
{
    const Life life = m_life;
    // Support operations already queued in the player end before the row is removed. If the drain
    // throws, the row stays.
    co_await m_port.drain();
    if (life.expired())
        co_return;
    if (sessionId) {
        m_store.remove(pairingId, *sessionId);
    } else if (const auto stored = m_store.read(pairingId)) {
        m_store.remove(pairingId, stored->supportSessionId());
    }
}

Task<> SupportPlaybackRestorer::closeAdmissionAndDiscard(QString pairingId, QString sessionId)
{
    m_admissionOpen = false;
    // Raised before queueing, so a restore ahead in the chain stops at its next check instead of
    // running all its steps while the discard waits.
    ++m_epoch;
    auto operation = [this, pairingId, sessionId]() -> Task<> {
        return discardNow(pairingId, std::optional<QString>(sessionId));
    };
    auto result = m_chain.run(std::move(operation));
    co_await std::move(result);
}

// Without a session id, whichever snapshot is stored for the pairing is removed. The result is
// true or an exception, never false.
Task<bool> SupportPlaybackRestorer::closeAdmissionAndDiscardForPairing(QString pairingId)
{
    m_admissionOpen = false;
    ++m_epoch;
    auto operation = [this, pairingId]() -> Task<> { return discardNow(pairingId, std::nullopt); };
    auto result = m_chain.run(std::move(operation));
    co_await std::move(result);
    co_return true;
}

Task<> SupportPlaybackRestorer::reopenAdmissionAfterDrain()
{
    const Life life = m_life;
    // Reopening takes its turn in the chain, so a discard queued earlier finishes first. The epoch
    // is not set back, so work from before the close stays overtaken.
    auto operation = [this, life]() -> Task<> {
        if (!life.expired())
            m_admissionOpen = true;
        return []() -> Task<> { co_return; }();
    };
    auto result = m_chain.run(std::move(operation));
    co_await std::move(result);
}

} // namespace qavi
