/*
 * Runs an audio data clear as one coroutine: close and drain the owners of audio work, delete only
 * if all are proven quiet, check that nothing is left, then reopen. Failures are collected in a
 * Run, so a failed step normally does not stop the next one; a passed time limit, or an exception
 * outside the wrappers, skips straight to the reopening. clear() shares one running task among its
 * callers, and the run frees that slot itself before it delivers its result.
 */
#include "features/downloads/data/audio_data_clear_service.h"

#include "core/async/settle_promise.h"
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/downloads/data/download_repository.h"
#include "features/player/data/cache/content_key_vault.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"
#include "features/player/domain/player_audio_maintenance.h"

namespace qavi {

// ---- result ------------------------------------------------------------------------------------

QString AudioDataClearStageFailure::toString() const
{
    // Joins only the parts that are present: description "a" with error "b" gives "a: b", an error
    // alone gives "b", and a location is appended as " at x.cpp:40 (f)".
    QString text = description;
    if (error)
        text += (text.isEmpty() ? QString() : QStringLiteral(": ")) + describeException(error);
    if (stackTrace)
        text += u" at " + *stackTrace;
    return text;
}

AudioDataClearException::AudioDataClearException(AudioDataClearResult result) : m_result(std::move(result))
{
    // Built from m_result because the parameter has already been moved from. Generation 3 with two
    // failures reads "AudioDataClearException(generation: 3, failures: 2)".
    m_text = QStringLiteral("AudioDataClearException(generation: %1, failures: %2)")
                 .arg(m_result.generation)
                 .arg(m_result.failures.size())
                 .toUtf8();
}

// ---- one run ----------------------------------------------------------------------------------

// The whole-run limit passed while a step was awaited.
class AudioDataClearService::TimedOut : public std::exception {
public:
    const char *what() const noexcept override { return "audio data clear timed out"; }
};

// Lives in the frame of runClear() and is passed on by reference, so whatever uses it must be
// finished or abandoned before that coroutine ends. A step left behind by the time limit holds no
// reference to it.
struct AudioDataClearService::Run {
    QList<AudioDataClearStageFailure> failures;
    // Cancelled when the whole-run limit passes.
    CancellationToken deadline;

    // Leaves the description empty, so toString() shows just the text of the exception.
    void fail(std::exception_ptr error) { failures.push_back({QString(), std::nullopt, std::move(error)}); }
};

namespace {

// Awaits `step`, or throws `Expired` once `deadline` is cancelled; the step then goes on in the
// background and its result is dropped.
template<typename T, typename Expired>
Task<T> untilDeadline(Task<T> step, CancellationToken deadline)
{
    // Catches a limit that passed between two awaits, before waiting on another step.
    if (deadline.isCancelled())
        throw Expired();
    // Held by the runner and by the deadline's callback; whichever is first completes it.
    auto promise = std::make_shared<Promise<T>>();
    const auto result = promise->future();
    settleFrom(std::move(step), promise);
    const auto expiry = deadline.onCancel([promise] {
        // The step may have finished before the limit; a promise that is already completed must
        // not be completed again.
        if (!promise->isDone())
            promise->setException(std::make_exception_ptr(Expired()));
    });
    // Gives up this frame's reference, so that the promise belongs to the runner and the callback
    // alone while this coroutine waits on the future.
    promise.reset();
    co_return co_await result;
}

} // namespace

// Runs a step that yields a value. An empty result means that the step failed and its exception is
// already recorded, so the caller needs to judge only what the value says. The step is started
// inside the try block, so an exception thrown while starting it is recorded as well.
template<typename T, typename Owner>
Task<std::optional<T>> AudioDataClearService::capture(Run &run, Owner *owner, Task<T> (Owner::*step)())
{
    try {
        if (!owner)
            throw StateError(QStringLiteral("audio data clear participant is missing"));
        co_return co_await untilDeadline<T, TimedOut>((owner->*step)(), run.deadline);
    } catch (const TimedOut &) {
        // Caught ahead of the catch-all: a time-out must leave closeDeleteAndVerify() at once
        // instead of being recorded as one more failed step.
        throw;
    } catch (...) {
        run.fail(std::current_exception());
    }
    co_return std::nullopt;
}

// The counterpart of capture() for steps without a value. True means that the step ended without
// an exception, which the closing phase uses to decide whether deletion is allowed.
template<typename Owner>
Task<bool> AudioDataClearService::attempt(Run &run, Owner *owner, Task<> (Owner::*step)())
{
    try {
        if (!owner)
            throw StateError(QStringLiteral("audio data clear participant is missing"));
        co_await untilDeadline<void, TimedOut>((owner->*step)(), run.deadline);
        co_return true;
    } catch (const TimedOut &) {
        throw;
    } catch (...) {
        run.fail(std::current_exception());
    }
    co_return false;
}

// Records a failed check without throwing and returns the condition. The default argument for
// `where` is evaluated at the call, so the recorded location is that of the check and not of this
// function.
bool AudioDataClearService::verify(Run &run, bool condition, const char *description, std::source_location where)
{
    if (condition)
        return true;
    run.failures.push_back({QString::fromUtf8(description),
                            QStringLiteral("%1:%2 (%3)")
                                .arg(QString::fromUtf8(where.file_name()))
                                .arg(where.line())
                                .arg(QString::fromUtf8(where.function_name())),
                            nullptr});
    return false;
}

// Reopening is synchronous, so no deadline applies. Recording the exception here lets the owners
// that follow still get their turn.
template<typename Step>
void AudioDataClearService::reopen(Run &run, Step step)
{
    try {
        step();
    } catch (...) {
        run.fail(std::current_exception());
    }
}

// ---- service ----------------------------------------------------------------------------------

std::shared_ptr<AudioDataClearService> AudioDataClearService::create(AudioDataClearParts parts, Scheduler &scheduler)
{
    // The constructor is private and out of reach of std::make_shared. Shared ownership is
    // required because clear() and runClear() call shared_from_this().
    return std::shared_ptr<AudioDataClearService>(new AudioDataClearService(parts, scheduler));
}

AudioDataClearService::AudioDataClearService(AudioDataClearParts parts, Scheduler &scheduler)
    : m_parts(parts), m_scheduler(scheduler)
{
}

Task<AudioDataClearResult> AudioDataClearService::clear()
{
    // Keeps the service alive while this call waits, even if the caller lets go of it.
    auto self = shared_from_this();
    if (!m_running) {
        const qint64 generation = ++m_generation;
        m_runningGeneration = generation;
        m_running = SharedTask<AudioDataClearResult>(runClear(generation));
        // A run that ended before it was stored (nothing to wait for) is not running any more.
        if (m_running->isDone()) {
            // Such a run tried to free the slot before it was filled. Emptying it here lets the
            // next call start a new run instead of joining a finished one.
            const auto finished = *std::exchange(m_running, std::nullopt);
            co_return co_await finished;
        }
    }
    // Waits on a copy of the handle, because the run resets m_running while its callers are still
    // waiting.
    const auto running = *m_running;
    co_return co_await running;
}

// Whatever happens in the steps, the order afterwards is fixed: end stuck drains if the limit
// passed, reopen the owners, free the slot, and only then report. Throwing any earlier would leave
// admission closed.
Task<AudioDataClearResult> AudioDataClearService::runClear(qint64 generation)
{
    auto self = shared_from_this();
    Run run;
    // The timer captures its own copy of the token, which shares its cancelled state with
    // run.deadline, so the callback never touches the Run.
    const CancellationToken deadline = run.deadline;
    const auto limit = m_scheduler.singleShot(kOverallLimit, [deadline] { deadline.cancel(); });

    // The outcome is stored rather than acted on inside the handlers, so that success, time-out
    // and an escaped exception all pass through the same reopening.
    bool timedOut = false;
    std::exception_ptr escaped;
    try {
        co_await closeDeleteAndVerify(run);
    } catch (const TimedOut &) {
        timedOut = true;
    } catch (...) {
        escaped = std::current_exception();
    }
    if (timedOut) {
        run.failures.push_back({QStringLiteral("audio data clear did not finish within its time limit"), std::nullopt,
                                nullptr});
        // Must come before reopenAll(), since an owner refuses to reopen while its drain is still
        // pending.
        abandonStuckDrains();
    }
    reopenAll(run);

    // Frees the slot before the result is delivered, so a caller that retries as soon as it sees a
    // failure gets a new run. The generation check keeps a run from freeing a slot that is not its
    // own.
    if (m_runningGeneration == generation)
        m_running.reset();
    // Passed on as it is, after the reopening; the caller then gets this exception instead of an
    // AudioDataClearException.
    if (escaped)
        std::rethrow_exception(escaped);
    AudioDataClearResult result{generation, run.failures};
    if (!result.failures.isEmpty()) {
        Log::warn(QStringLiteral("downloads"), QStringLiteral("audio data clear failed"),
                  QStringLiteral("%1 failed steps").arg(result.failures.size()));
        throw AudioDataClearException(std::move(result));
    }
    co_return result;
}

// Every closing step runs even after an earlier one failed, so the result names each owner that
// was not quiet. `quiet` can only go from true to false, and a single false rules out all
// deletion.
Task<> AudioDataClearService::closeDeleteAndVerify(Run &run)
{
    const AudioDataClearParts &p = m_parts;

    // Closing and proving quiet.
    const auto support = co_await capture(run, p.support, &AudioClearSupportPort::closeAndDrainForLocalOverride);
    // A failed capture leaves `support` empty, which also fails this check. One broken step can
    // therefore add two failures: its exception and this description.
    bool quiet = verify(run, support && support->restorationDrained, "support command or restoration work remains active");

    if (!co_await attempt(run, p.health, &AudioClearHealthPort::suspendAndDrain))
        quiet = false;

    const auto station = co_await capture(run, p.station, &AudioClearStationPort::closeAndDrainForAudioClear);
    if (!verify(run, station.has_value(), "station runtime or prefetch work remains active"))
        quiet = false;

    const auto player = co_await capture(run, p.player, &PlayerAudioMaintenancePort::closeAndDrainForAudioClear);
    if (!verify(run, player && player->isVerified(), "player sources, leases, or recovery work remains active"))
        quiet = false;

    if (!co_await attempt(run, p.downloads, &DownloadRepositoryMaintenance::closeAdmissionAndDrain))
        quiet = false;
    if (!co_await attempt(run, p.downloader, &AudioClearDownloaderPort::closeAdmissionAndDrain))
        quiet = false;
    if (!co_await attempt(run, p.transfers, &AudioClearTransfersPort::closeAdmissionAndDrain))
        quiet = false;

    // Read after all the drains, so that work started by another owner before it was closed is
    // counted too. A drain that merely returned is not taken as proof.
    const auto downloads = co_await capture(run, p.downloads, &DownloadRepositoryMaintenance::snapshot);
    if (!verify(run, downloads && downloads->activeOperations == 0, "download repository operations remain active"))
        quiet = false;

    // Read outside the wrappers: a failure here ends the run (after the reopening).
    if (!verify(run, p.downloader && !p.downloader->isAdmissionOpen(), "downloader admission remains open"))
        quiet = false;

    // This snapshot is synchronous and does not fit capture(), which expects a task, so its
    // exception is recorded by hand. A missing coordinator leaves the value empty and fails the
    // check below.
    std::optional<TransferCoordinatorSnapshot> transfers;
    try {
        if (p.transfers)
            transfers = p.transfers->snapshot();
    } catch (...) {
        run.fail(std::current_exception());
    }
    // All conditions must hold together: with no active transfer but one waiting claim, the result
    // is false and nothing is deleted.
    const bool transfersQuiet =
        verify(run, transfers && transfers->activeTransfers == 0 && transfers->waitingClaims == 0 && !transfers->admissionOpen,
               "transfer ownership or admission remains active");

    // Deleting, only when everything is proven quiet. One failed deletion does not stop the next.
    if (transfersQuiet && quiet) {
        // The results are ignored on purpose: failures are already recorded, and the snapshots
        // below show what is really left.
        co_await attempt(run, p.cache, &AudioClearCachePort::purge);
        co_await attempt(run, p.vault, &AudioClearVaultPort::clear);
        co_await attempt(run, p.downloads, &DownloadRepositoryMaintenance::clearRecords);
    }

    // Proving empty (always).
    const auto cache = co_await capture(run, p.cache, &AudioClearCachePort::snapshot);
    // Also checked when deletion was skipped, so a blocked run reports both the owner that blocked
    // it and the data that remains.
    verify(run,
           cache && cache->totalBytes == 0 && cache->entries == 0 && cache->leases == 0 && cache->files == 0,
           "cache accounting, protection leases, or artifacts remain");

    const auto vault = co_await capture(run, p.vault, &AudioClearVaultPort::snapshot);
    verify(run,
           vault && vault->keys == 0 && !vault->sidecarExists && !vault->sidecarTmpExists && !vault->sidecarBakExists &&
               vault->legacyAliases == 0,
           "content key vault data remains");

    // A fresh snapshot is needed, because `downloads` above was taken before clearRecords().
    const auto records = co_await capture(run, p.downloads, &DownloadRepositoryMaintenance::snapshot);
    verify(run, records && records->recordCount == 0 && !records->registryFileExists && !records->registryTmpFileExists,
           "download registry records or artifacts remain");
}

// Ends the drains of the four owners that are asked to abandon one here. Missing owners are
// skipped silently because reopenAll() records them, and an exception is only logged so that the
// remaining drains are still ended.
void AudioDataClearService::abandonStuckDrains()
{
    const AudioDataClearParts &p = m_parts;
    // Whatever still drains goes on in the background; only the refusal to reopen ends here.
    const auto quietly = [](auto &&end) {
        try {
            end();
        } catch (...) {
            Log::warn(QStringLiteral("downloads"), QStringLiteral("stuck drain was not ended"),
                      describeException(std::current_exception()));
        }
    };
    if (p.transfers)
        quietly([&] { p.transfers->abandonDrain(); });
    if (p.downloader)
        quietly([&] { p.downloader->abandonDrain(); });
    if (p.downloads)
        quietly([&] { p.downloads->abandonDrain(); });
    if (p.station)
        quietly([&] { p.station->abandonDrain(); });
}

// Reopens in exactly the reverse of the closing order: transfers closed last and open first,
// support closed first and opens last. Each call is wrapped on its own, so one refusal or missing
// owner is recorded without keeping the others closed.
void AudioDataClearService::reopenAll(Run &run)
{
    const AudioDataClearParts &p = m_parts;
    const auto missing = [] { throw StateError(QStringLiteral("audio data clear participant is missing")); };
    reopen(run, [&] { p.transfers ? p.transfers->reopenAdmission() : missing(); });
    reopen(run, [&] { p.downloader ? p.downloader->reopenAdmission() : missing(); });
    reopen(run, [&] { p.downloads ? p.downloads->reopenAdmission() : missing(); });
    reopen(run, [&] { p.player ? p.player->reopenAdmissionAfterAudioClear() : missing(); });
    reopen(run, [&] { p.station ? p.station->reopenAdmissionAfterAudioClear() : missing(); });
    reopen(run, [&] { p.health ? p.health->reopenAdmission() : missing(); });
    reopen(run, [&] { p.support ? p.support->reopenForFutureSessions() : missing(); });
}

DownloadRepositoryMaintenance &downloadRepositoryMaintenanceOf(DownloadRepository &repository)
{
    // The pointer form of the cast yields null for an unsuitable repository, which allows a
    // StateError with a clear text instead of std::bad_cast. The result refers to the same object,
    // so it is valid only as long as the repository.
    auto *maintenance = dynamic_cast<DownloadRepositoryMaintenance *>(&repository);
    if (!maintenance)
        throw StateError(QStringLiteral("download repository does not expose maintenance"));
    return *maintenance;
}

} // namespace qavi
