/*
 * Coordinates explicit downloads between the record list, the downloader and the audio cache.
 * Public operations apart from the maintenance calls for draining first await one shared
 * reconciliation, which makes records and cache pins agree. A download is counted as a running
 * operation, then entered in the in-flight table, and it writes its record before and after the
 * fetch. Deleting cancels through that table, while draining closes admission, moves the
 * generation and waits for the counted operations. Because state can change at each co_await,
 * conditions are checked again after suspensions, and coroutines hold a shared pointer to the
 * repository while they run.
 */
#include "features/downloads/data/download_repository.h"

#include "core/async/spawn.h"
#include "core/utils/argument_error.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/domain/cache_policy.h"

#include <QScopeGuard>

namespace qavi {

// The text is built once and kept as UTF-8 bytes because what() returns a pointer into it, which
// has to stay valid as long as the exception does.
DownloadAdmissionClosedException::DownloadAdmissionClosedException(const QString &trackId)
    : m_trackId(trackId), m_text(QString(u"DownloadAdmissionClosedException(" + trackId + u")").toUtf8())
{
}

DownloadOperationCanceledException::DownloadOperationCanceledException(const QString &trackId)
    : m_trackId(trackId), m_text(QString(u"DownloadOperationCanceledException(" + trackId + u")").toUtf8())
{
}

DownloadFailureReason downloadFailureReasonFor(const std::exception_ptr &error)
{
    // An exception_ptr can only be told apart by throwing it again and matching handlers, so the
    // pointer must not be null. Both capacity errors end in the same reason; anything unrecognised
    // becomes other.
    try {
        std::rethrow_exception(error);
    } catch (const CacheStorageExhaustedException &) {
        return DownloadFailureReason::deviceStorageFull;
    } catch (const CacheCapacityExceededException &) {
        return DownloadFailureReason::configuredCapacity;
    } catch (const CacheEntryTooLargeException &) {
        return DownloadFailureReason::configuredCapacity;
    } catch (...) {
        return DownloadFailureReason::other;
    }
}

std::shared_ptr<DownloadRepositoryImpl> DownloadRepositoryImpl::create(std::shared_ptr<DownloadRegistry> registry,
                                                                       TrackDownloader &downloader,
                                                                       std::shared_ptr<TrackCacheManager> cache,
                                                                       std::function<AudioQuality()> downloadQuality,
                                                                       DownloadEventReporterFactory reporter,
                                                                       std::optional<SharedCacheDownloads> shared)
{
    return std::shared_ptr<DownloadRepositoryImpl>(new DownloadRepositoryImpl(std::move(registry), downloader,
                                                                              std::move(cache), std::move(downloadQuality),
                                                                              std::move(reporter), std::move(shared)));
}

DownloadRepositoryImpl::DownloadRepositoryImpl(std::shared_ptr<DownloadRegistry> registry, TrackDownloader &downloader,
                                               std::shared_ptr<TrackCacheManager> cache,
                                               std::function<AudioQuality()> downloadQuality,
                                               DownloadEventReporterFactory reporter,
                                               std::optional<SharedCacheDownloads> shared)
    : m_registry(std::move(registry)), m_downloader(downloader), m_cache(std::move(cache)),
      m_downloadQuality(std::move(downloadQuality)), m_reporter(std::move(reporter)), m_shared(std::move(shared))
{
    // deleteDownload calls this function without testing it, so an empty one is refused here
    // rather than at the first delete. The member is tested because the parameter has already been
    // moved from.
    if (m_shared && !m_shared->namedByAnotherPlayer)
        throw ArgumentError(QStringLiteral("shared"), QStringLiteral("must tell which tracks other players name"));
}

// Both a missing factory and a factory that returns an empty reporter end in a function that does
// nothing, so callers can report without a check. Operations take their reporter before their
// first suspension and use that one to the end.
DownloadEventReporter DownloadRepositoryImpl::takeReporter() const
{
    DownloadEventReporter reporter = m_reporter ? m_reporter() : DownloadEventReporter{};
    if (!reporter)
        reporter = [](const QString &, bool, qint64) {};
    return reporter;
}

// ---- listing and reconciliation ----

Task<QList<DownloadedTrack>> DownloadRepositoryImpl::list()
{
    auto self = shared_from_this();
    co_await reconcile();
    co_return m_registry->all();
}

Task<> DownloadRepositoryImpl::reconcile()
{
    auto self = shared_from_this();
    // Concurrent callers find the task already there and share it. After a success it stays set,
    // so later calls complete from it and the registry is not reconciled again.
    if (!m_reconciliation) {
        ++m_reconciliationRun;
        m_reconciliation.emplace(loadAndReconcile());
    }
    // The run number tells a failed waiter whether the stored task is still the one it awaited. If
    // run 1 fails with two waiters, the first clears it and may start run 2; the second then sees
    // 2 instead of 1 and leaves the new task alone. The local copy of the task stays valid even
    // when the member is reset.
    const quint64 run = m_reconciliationRun;
    const SharedTask<> reconciliation = *m_reconciliation;
    try {
        co_await reconciliation;
    } catch (...) {
        // The next caller starts again.
        if (m_reconciliationRun == run)
            m_reconciliation.reset();
        throw;
    }
}

// Records are settled before stray pins, since the pin check relies on which records remain. A
// failure at any step ends the run before the eviction hold is released, and the next reconcile()
// repeats the whole sequence.
Task<> DownloadRepositoryImpl::loadAndReconcile()
{
    auto self = shared_from_this();
    co_await m_registry->load();
    // all() returns its own list, so removing and replacing records inside the loop does not
    // disturb the iteration.
    for (const DownloadedTrack &record : m_registry->all()) {
        // A done record is kept only when its audio is cached, and its pin is then set again;
        // without audio the record goes. A failed record stays as it is, and any other status
        // becomes failed, because no download from before this run can still be working on it.
        if (record.status == DownloadStatus::done) {
            if (m_cache->has(record.id))
                co_await m_cache->setPinned(record.id);
            else
                co_await m_registry->remove(record.id);
        } else if (record.status != DownloadStatus::failed) {
            // Left under way by an earlier run.
            DownloadedTrack::Changes changes;
            changes.status = DownloadStatus::failed;
            co_await m_registry->upsert(record.copyWith(changes));
        }
    }
    // A pin that no record accounts for (a lost or unreadable registry) would keep audio that
    // nothing lists and nothing can delete: make it evictable again. In a shared cache such a pin
    // is another player's download, and only that player releases it.
    if (!m_shared) {
        for (const QString &trackId : m_cache->pinnedTrackIds()) {
            if (!m_registry->get(trackId))
                co_await m_cache->unpin(trackId);
        }
    }
    // The pins are back: a cache that rebuilt its index may evict again.
    co_await m_cache->releaseEvictionHold();
}

// ---- downloads ----

Task<> DownloadRepositoryImpl::download(PlayerTrack track, DownloadUpdate onUpdate)
{
    // Checked before the operation is counted, so a refused download never appears among those a
    // drain waits for.
    if (!m_admissionOpen)
        throw DownloadAdmissionClosedException(track.id);
    auto self = shared_from_this();
    const quint64 operationId = ++m_nextOperationId;
    Promise<void> ended;
    m_runningOperations.emplace(operationId, ended.future());
    // Runs on success and on failure alike. The entry is erased before the promise completes, so a
    // drain that wakes up finds the operation already gone when it looks at the map again.
    const auto finish = qScopeGuard([this, operationId, &ended] {
        m_runningOperations.erase(operationId);
        ended.setValue();
    });
    co_await runDownload(std::move(track), std::move(onUpdate));
}

Task<> DownloadRepositoryImpl::runDownload(PlayerTrack track, DownloadUpdate onUpdate)
{
    auto self = shared_from_this();
    const QString trackId = track.id;
    const DownloadEventReporter report = takeReporter();
    // Both the flag and the generation are needed. A download begun in generation 0 sees the flag
    // open again after a drain and a reopening, but the generation is then 1, so it still counts
    // as cancelled.
    const quint64 generation = m_admissionGeneration;
    const auto admitted = [this, generation] { return m_admissionOpen && m_admissionGeneration == generation; };
    const auto checkAdmission = [&] {
        if (!admitted())
            throw DownloadOperationCanceledException(trackId);
    };
    const auto publish = [&onUpdate](const DownloadedTrack &record) {
        if (onUpdate)
            onUpdate(record);
    };

    co_await reconcile();
    checkAdmission();

    // Finished and still cached means nothing to fetch: the record is published and the call ends.
    // A done record whose audio has left the cache falls through and is downloaded again.
    if (const auto existing = m_registry->get(trackId);
        existing && existing->status == DownloadStatus::done && m_cache->has(trackId)) {
        DownloadedTrack record = *existing;
        // An empty channel id in the request never overwrites a stored one; only a different,
        // non-empty id causes a write.
        if (!track.channelId.isEmpty() && record.channelId != track.channelId) {
            DownloadedTrack::Changes changes;
            changes.channelId = track.channelId;
            record = record.copyWith(changes);
            co_await m_registry->upsert(record);
            checkAdmission();
        }
        publish(record);
        co_return;
    }

    // The running download carries on and publishes its own updates.
    if (m_inFlight.contains(trackId))
        co_return;

    // No suspension lies between the lookup above and this insertion, so two requests for one
    // track cannot both become the running download.
    const auto inFlight = std::make_shared<InFlight>();
    m_inFlight.insert(trackId, inFlight);
    // The entry is removed only if it is still this download's own. Removal comes before
    // completion, so a delete waiting on the promise resumes with the track no longer in flight.
    const auto leave = qScopeGuard([this, trackId, inFlight] {
        if (m_inFlight.value(trackId) == inFlight)
            m_inFlight.remove(trackId);
        inFlight->ended.setValue();
    });
    const auto live = [&] { return admitted() && !inFlight->deleted; };
    const auto checkLive = [&] {
        if (!live())
            throw DownloadOperationCanceledException(trackId);
    };

    // Shared with the progress callback, which the downloader keeps while it runs.
    struct Progress {
        DownloadedTrack record;
    };
    // Held through a shared pointer because the progress callback also changes the record and may
    // be kept beyond this coroutine's frame.
    const auto state = std::make_shared<Progress>(Progress{DownloadedTrack::downloadingFrom(track)});

    // co_await is not allowed inside a catch handler, so the error is stored here and dealt with
    // after the block. That includes the cancellation thrown by checkLive() within the block.
    std::exception_ptr failure;
    try {
        co_await m_registry->upsert(state->record);
        checkLive();
        publish(state->record);

        // Progress lives in memory only; it is never written.
        DownloadProgress onProgress = [state, flight = std::weak_ptr<InFlight>(inFlight),
                                       repository = weak_from_this(), generation, onUpdate](qint64 received,
                                                                                            qint64 total) {
            // Weak pointers keep the callback from extending the life of the download or the
            // repository. Late progress is dropped once the download has ended, was deleted or
            // belongs to an earlier admission generation, so it cannot overwrite a final state.
            const auto running = flight.lock();
            const auto owner = repository.lock();
            if (!running || !owner || running->ended.isDone() || running->deleted || !owner->m_admissionOpen
                || owner->m_admissionGeneration != generation)
                return;
            DownloadedTrack::Changes changes;
            changes.bytes = total;
            changes.receivedBytes = received;
            state->record = state->record.copyWith(changes);
            if (onUpdate)
                onUpdate(state->record);
        };
        const AudioQuality quality = m_downloadQuality ? m_downloadQuality() : AudioQuality::mp3_320;
        const qint64 stored = co_await m_downloader.fetch(trackId, inFlight->cancellation,
                                                          EncryptedFetchPurpose::explicitDownload, quality, {},
                                                          std::move(onProgress));
        // The track may have been deleted or admission closed during the fetch; without this check
        // the record would be written as done after the delete or drain.
        checkLive();
        DownloadedTrack::Changes changes;
        changes.status = DownloadStatus::done;
        // The size the downloader returned replaces the totals from progress, so both byte counts
        // of a done record are equal.
        changes.bytes = stored;
        changes.receivedBytes = stored;
        state->record = state->record.copyWith(changes);
        co_await m_registry->upsert(state->record);
        checkLive();
        publish(state->record);
        report(trackId, true, stored);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;

    // Once the download is no longer live, whatever error ended it is raised as a cancellation,
    // and no failed record is written that would bring a deleted track back.
    if (!live())
        throw DownloadOperationCanceledException(trackId);
    // Normalising comes before the reason is chosen, so the stored reason and the error the caller
    // receives describe the same exception.
    const std::exception_ptr normalized = DeviceStorageExhaustion::normalize(failure, trackId);
    DownloadedTrack::Changes changes;
    changes.status = DownloadStatus::failed;
    changes.failureReason = downloadFailureReasonFor(normalized);
    state->record = state->record.copyWith(changes);
    try {
        co_await m_registry->upsert(state->record);
    } catch (...) {
        // The failed state is still shown; the next change carries it to the file.
    }
    publish(state->record);
    std::rethrow_exception(normalized);
}

Task<> DownloadRepositoryImpl::deleteDownload(QString trackId)
{
    auto self = shared_from_this();
    const DownloadEventReporter report = takeReporter();
    co_await reconcile();

    // A running download of the track would store it again once it ends.
    if (const auto running = m_inFlight.value(trackId)) {
        // The flag is set before cancelling, so the download already counts as deleted when the
        // cancellation takes effect, even if the fetch still finishes successfully.
        running->deleted = true;
        running->cancellation.cancel();
        const Future<void> ended = running->ended.future();
        try {
            co_await ended;
        } catch (...) {
        }
    }

    // Read before the record is removed, since the report at the end needs the size; without a
    // record the default value's size is used.
    const qint64 bytes = m_registry->get(trackId).value_or(DownloadedTrack{}).bytes;
    if (m_shared && m_shared->namedByAnotherPlayer(trackId)) {
        // Another player downloaded it too: its audio and pin stay for that player.
        if (m_cache->has(trackId))
            co_await m_cache->setPinned(trackId);
    } else {
        // The audio goes before the record. If removing it fails, the record is still listed and
        // the delete can be tried again.
        co_await m_cache->remove(trackId);
    }
    co_await m_registry->remove(trackId);
    report(trackId, false, bytes);
}

Task<std::optional<DownloadedTrack>> DownloadRepositoryImpl::recordDecodedDuration(QString trackId, Duration duration)
{
    auto self = shared_from_this();
    co_await reconcile();
    co_return co_await m_registry->fillMissingDuration(std::move(trackId), duration);
}

// ---- maintenance ----

Task<> DownloadRepositoryImpl::closeAdmissionAndDrain()
{
    auto self = shared_from_this();
    // A second caller joins the drain already under way. The future is copied first because
    // m_drain is reset when the drain ends or is abandoned.
    if (m_drain) {
        const Future<void> running = *m_drain;
        co_await running;
        co_return;
    }
    // Closing the flag refuses new downloads; moving the generation cancels those already admitted
    // at their next check.
    m_admissionOpen = false;
    ++m_admissionGeneration;
    Promise<void> drained;
    const Future<void> drain = drained.future();
    m_drain = drain;
    const quint64 generation = ++m_drainGeneration;
    // The lambda captures nothing and takes its values as parameters, which live in the coroutine
    // frame; captures would die with the lambda object while the spawned task still runs.
    auto drive = [](std::shared_ptr<DownloadRepositoryImpl> repository, Promise<void> promise,
                    quint64 generation) -> Task<> {
        std::exception_ptr failure;
        try {
            co_await repository->runDrain();
        } catch (...) {
            failure = std::current_exception();
        }
        // An abandoned drain leaves a later one alone.
        if (generation == repository->m_drainGeneration)
            repository->m_drain.reset();
        // The promise is settled after m_drain was reset above, so a caller resumed by it can
        // reopen admission without meeting the StateError.
        if (failure)
            promise.setException(failure);
        else
            promise.setValue();
    };
    spawn(drive(self, std::move(drained), generation), QStringLiteral("downloads"));
    co_await drain;
}

Task<> DownloadRepositoryImpl::runDrain()
{
    co_await m_downloader.closeAdmissionAndDrain();
    // The futures are copied because operations erase themselves from the map while this loop is
    // suspended. The map is then looked at again until it is empty. Only download() enters
    // operations here; deletes are not waited for.
    while (!m_runningOperations.empty()) {
        std::vector<Future<void>> running;
        for (const auto &[id, ended] : m_runningOperations)
            running.push_back(ended);
        for (const Future<void> &ended : running) {
            try {
                co_await ended;
            } catch (...) {
            }
        }
    }
}

void DownloadRepositoryImpl::reopenAdmission()
{
    if (m_drain)
        throw StateError(QStringLiteral("cannot reopen download admission while draining"));
    m_downloader.reopenAdmission();
    m_admissionOpen = true;
}

void DownloadRepositoryImpl::abandonDrain()
{
    m_downloader.abandonDrain();
    if (!m_drain)
        return;
    // Moving the number disowns the old drain: if that was drain 1, abandoning makes it 2 and the
    // next drain gets 3, so the old one cannot reset the newer m_drain when it ends. Callers
    // already awaiting the old drain keep waiting for it.
    ++m_drainGeneration;
    m_drain.reset();
}

Task<> DownloadRepositoryImpl::clearRecords()
{
    auto self = shared_from_this();
    co_await reconcile();
    co_await m_registry->clear();
}

Task<DownloadRepositorySnapshot> DownloadRepositoryImpl::snapshot()
{
    auto self = shared_from_this();
    co_await reconcile();
    const DownloadRegistrySnapshot registry = co_await m_registry->snapshot();
    DownloadRepositorySnapshot snapshot;
    // Counted after the registry has answered, so the number belongs to the moment the snapshot is
    // returned.
    snapshot.activeOperations = runningOperations();
    snapshot.recordCount = registry.records.size();
    snapshot.registryFileExists = registry.fileExists;
    snapshot.registryTmpFileExists = registry.tmpFileExists;
    co_return snapshot;
}

// ---- readiness ----

void startCacheReconciliationReadiness(std::shared_ptr<DownloadRepository> repository,
                                       std::shared_ptr<CacheReconciliationReadiness> readiness)
{
    // Values are passed as parameters so that the coroutine owns both pointers while it runs in
    // the background. The error is stored first, so the gate is marked once, after the listing has
    // ended.
    auto run = [](std::shared_ptr<DownloadRepository> repo,
                  std::shared_ptr<CacheReconciliationReadiness> gate) -> Task<> {
        std::exception_ptr failure;
        try {
            co_await repo->list();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            gate->markFailed(failure);
        else
            gate->markReady();
    };
    spawn(run(std::move(repository), std::move(readiness)), QStringLiteral("downloads"));
}

} // namespace qavi
