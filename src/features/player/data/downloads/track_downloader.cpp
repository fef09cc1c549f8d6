/*
 * Fetches a track's audio into an encrypted staging container and promotes it into the cache, or
 * adopts the outcome of a transfer it joins. A fetch is authorized first and then claims the
 * transfer; the answer selects the owner path, which streams, writes and commits, or the join
 * path, which waits and may start over. Explicit downloads are also registered in a map, which
 * closing admission cancels and the drain waits to see empty; prefetches bypass both. The
 * coroutines of a fetch share one Job, so its token and callbacks live as long as any of them
 * needs it.
 */
#include "features/player/data/downloads/track_downloader.h"

#include "core/async/scheduler.h"
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/encrypted_container_writer.h"
#include "features/player/domain/cache_policy.h"

namespace qavi {

QString encryptedFetchPurposeText(EncryptedFetchPurpose purpose)
{
    return purpose == EncryptedFetchPurpose::explicitDownload ? QStringLiteral("EncryptedFetchPurpose.explicitDownload")
                                                              : QStringLiteral("EncryptedFetchPurpose.prefetch");
}

namespace {

QString downloadText(const QString &message, const std::exception_ptr &cause)
{
    if (!cause)
        return u"TrackDownloadException: " + message;
    return u"TrackDownloadException: " + message + u" (" + describeException(cause) + u")";
}

TransferPurpose transferPurposeOf(EncryptedFetchPurpose purpose)
{
    return purpose == EncryptedFetchPurpose::explicitDownload ? TransferPurpose::explicitDownload
                                                              : TransferPurpose::prefetch;
}

bool isPinned(EncryptedFetchPurpose purpose)
{
    return purpose == EncryptedFetchPurpose::explicitDownload;
}

// A joiner starts over only after these two reasons; any other cancellation of the shared transfer
// ends its fetch with an exception in adoptSharedOutcome().
bool joinerMayReclaim(TransferCancelReason reason)
{
    return reason == TransferCancelReason::ownerAbandoned || reason == TransferCancelReason::participantInvalidated;
}

// Tests the type by rethrowing, because an exception_ptr cannot be inspected directly. Derived
// types match too, so an EncryptedFetchCanceled also counts as a TrackDownloadException. `error`
// must not be null.
template<typename E>
bool isA(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Cancels `token` once `signal` completes (a broken signal, from an ownership that went away,
// cancels nothing).
Task<> cancelWhen(Future<TransferCancellation> signal, CancellationToken token)
{
    try {
        co_await signal;
        token.cancel();
    } catch (...) {
    }
}

} // namespace

TrackDownloadException::TrackDownloadException(QString message, std::exception_ptr cause)
    : TrackDownloadException(message, cause, downloadText(message, cause))
{
}

// The text is kept as UTF-8 bytes so that what() can return a pointer that stays valid as long as
// the exception does.
TrackDownloadException::TrackDownloadException(QString message, std::exception_ptr cause, const QString &text)
    : m_message(std::move(message)), m_cause(std::move(cause)), m_text(text.toUtf8())
{
}

// One fetch: what it asked for and the token it runs under.
struct TrackDownloader::Job {
    QString trackId;
    // The caller's own token for a prefetch; for an explicit download, one that both the caller
    // and a drain can cancel.
    CancellationToken token;
    EncryptedFetchPurpose purpose;
    AudioQuality quality;
    ValidateBeforeInstall beforePromotion;
    // May be empty; it is checked before each call.
    DownloadProgress onProgress;
};

TrackDownloader::TrackDownloader(std::shared_ptr<TrackCacheManager> cache,
                                 std::shared_ptr<TrackTransferCoordinator> transfers,
                                 std::shared_ptr<TransferParticipantPort> participantPort, AudioHttpClient &httpClient,
                                 StreamAuthorizationRepository &authorizations, Scheduler &scheduler,
                                 const Clock &clock)
    : m_cache(std::move(cache)), m_transfers(std::move(transfers)), m_participantPort(std::move(participantPort)),
      m_policy(httpClient, authorizations, scheduler, clock), m_scheduler(scheduler)
{
}

// Running fetches hold their own reference to this flag and read it after their await, so they
// leave the members alone once the downloader is gone.
TrackDownloader::~TrackDownloader()
{
    *m_alive = false;
}

// Passes no caller token, so the job's token is cancelled only by closeAdmissionAndDrain().
Task<qint64> TrackDownloader::download(QString trackId, DownloadProgress onProgress, AudioQuality quality)
{
    co_return co_await fetch(std::move(trackId), std::nullopt, EncryptedFetchPurpose::explicitDownload, quality, {},
                             std::move(onProgress));
}

Task<qint64> TrackDownloader::fetch(QString trackId, std::optional<EncryptedFetchCancellation> token,
                                    EncryptedFetchPurpose purpose, AudioQuality quality,
                                    ValidateBeforeInstall beforePromotion, DownloadProgress onProgress)
{
    auto job = std::make_shared<Job>();
    job->trackId = trackId;
    job->purpose = purpose;
    job->quality = quality;
    job->beforePromotion = std::move(beforePromotion);
    job->onProgress = std::move(onProgress);
    if (purpose == EncryptedFetchPurpose::prefetch) {
        // Without a caller token the prefetch gets a fresh one, which nothing here cancels.
        job->token = token ? token->signal() : CancellationToken();
        co_return co_await fetchProper(job);
    }
    if (!m_admissionOpen)
        throw TrackDownloaderAdmissionClosedException();

    // The fetch runs under a cancellation of its own, because two parties may end it: the drain
    // through the copy in the map, and the caller through `follow`, which forwards the caller's
    // token while this coroutine is running.
    EncryptedFetchCancellation own;
    job->token = own.signal();
    CancellationToken::Registration follow;
    if (token)
        follow = token->signal().onCancel([own] { own.cancel(); });
    const quint64 id = ++m_nextFetchId;
    m_explicitFetches.emplace(id, own);
    auto alive = m_alive;
    std::exception_ptr failure;
    qint64 bytes = 0;
    // The exception is parked, not passed on, because the bookkeeping below has to run after a
    // failure as well. Without it the map would never become empty and a drain would wait forever.
    try {
        bytes = co_await fetchProper(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive) {
        m_explicitFetches.erase(id);
        if (m_explicitFetches.empty()) {
            // The exchange empties the member before any waiter is completed, so code resumed by
            // setValue() can register a new waiter without disturbing this loop.
            for (const auto &waiter : std::exchange(m_idleWaiters, {}))
                waiter->setValue();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return bytes;
}

// Chooses the call by purpose and turns the policy's abort into EncryptedFetchCanceled, the type a
// caller gets for its own cancellation. Other errors pass unchanged.
Task<StreamAuthorization> TrackDownloader::authorizeFor(QString trackId, EncryptedFetchPurpose purpose,
                                                        AudioQuality quality, CancellationToken token)
{
    std::exception_ptr failure;
    try {
        if (purpose == EncryptedFetchPurpose::explicitDownload)
            co_return co_await m_policy.authorizeDownload(trackId, quality, token);
        co_return co_await m_policy.authorizeStream(trackId, quality, token);
    } catch (const AudioFetchAborted &) {
        failure = std::make_exception_ptr(EncryptedFetchCanceled(trackId));
    }
    std::rethrow_exception(failure);
}

// Also the point where a joiner starts over, so each round gets a new authorization and makes a
// new claim.
Task<qint64> TrackDownloader::fetchProper(std::shared_ptr<Job> job)
{
    const StreamAuthorization authorization =
        co_await authorizeFor(job->trackId, job->purpose, job->quality, job->token);
    if (!authorization.isEncrypted())
        throw DownloadNotSupported(job->trackId);
    // Checked after the await, since the participant may have changed while the authorization was
    // under way. A participant that is no longer current makes no claim and ends as canceled.
    if (!m_participantPort->isCurrent(m_participantPort->participant()))
        throw EncryptedFetchCanceled(job->trackId);

    auto request = m_transfers->claim(TransferSpec{job->trackId, job->quality}, m_participantPort,
                                      transferPurposeOf(job->purpose));
    auto registration = job->token.onCancel([request] { request->cancel(); });
    const auto result = request->result();
    const TransferClaim claim = co_await result;

    if (const auto *owner = std::get_if<std::shared_ptr<TransferOwnership>>(&claim))
        co_return co_await fetchAsOwner(job, *owner, authorization);
    if (const auto *join = std::get_if<std::shared_ptr<TransferJoin>>(&claim))
        co_return co_await adoptSharedOutcome(job, *join);
    // An answer with neither ownership nor join means the claim ended without a transfer. The
    // token tells the caller's own cancellation from one that came from elsewhere.
    if (job->token.isCancelled())
        throw EncryptedFetchCanceled(job->trackId);
    throw TrackDownloadException(u"transfer claim canceled for " + job->trackId);
}

// Streams the response into a staging file next to the cache entry and promotes it within the
// ownership's commit. A failure is parked so that the file is closed, the staging file removed and
// the ownership released before the caller sees an exception.
Task<qint64> TrackDownloader::fetchAsOwner(std::shared_ptr<Job> job, std::shared_ptr<TransferOwnership> ownership,
                                           StreamAuthorization authorization)
{
    // Two sources feed `abort`: the ownership's cancellation and the job's token. It only stops
    // the network work; which source fired is asked again after a failure, because the two lead to
    // different exceptions.
    CancellationToken abort;
    cancelWhen(ownership->cancellation(), abort);
    auto followToken = job->token.onCancel([abort] { abort.cancel(); });

    // The path is made from the track alone, not from its quality, so it relies on a single owner
    // per track writing at a time.
    const QString staging = m_cache->fileFor(job->trackId) + u".download";
    std::optional<ContainerFile> file;
    std::exception_ptr failure;
    qint64 containerBytes = 0;
    try {
        // The policy calls this when the first address is answered with 401 or 403. Only the new
        // URL is used; the content key and type remain those of the first authorization.
        auto reauthorize = [this, job]() -> Task<QUrl> {
            const StreamAuthorization fresh = co_await authorizeFor(job->trackId, job->purpose, job->quality, job->token);
            co_return fresh.url;
        };
        auto response = co_await m_policy.openAudioStream(authorization.url, abort, reauthorize);
        const auto contentLength = response->contentLength();
        // The container header is built from the total before any body byte is read, so a missing
        // length and a length of zero are both refused.
        if (!contentLength || *contentLength <= 0)
            throw TrackDownloadException(u"no content length for " + job->trackId);
        const qint64 total = *contentLength;
        const ChunkContainerHeader header = m_codec.buildHeader(total);
        file.emplace(ContainerFile::openForWriting(staging));
        file->write(EncryptedChunkCodec::serializeHeader(header));
        auto body = m_policy.abortableBody(*response, abort, kIdleDeadline);
        auto onChunk = [job, total](qint64, qint64 plaintextBytes) {
            if (job->onProgress)
                job->onProgress(plaintextBytes, total);
        };
        // Asks the ownership and the token directly, because an aborted body ends like a complete
        // one. The writer needs this check to tell a cancellation from the real end.
        auto isAborted = [ownership, token = job->token] {
            return ownership->cancelRequest().has_value() || token.isCancelled();
        };
        co_await writeEncryptedContainerBody(std::move(body), m_codec, header, authorization.contentKey, onChunk,
                                             *file, isAborted, job->trackId);
        // Closing inside the try block makes an error from it fail the fetch; the reset tells the
        // cleanup below that no file is open.
        file->close();
        file.reset();
        // The result is the size of the container on disk, header included, and not the plaintext
        // `total`.
        containerBytes = cachefs::fileLength(staging);
        const QString contentType =
            authorization.contentType.isEmpty() ? TrackCacheManager::kDefaultContentType : authorization.contentType;
        // Handed to commit() instead of being awaited here, which leaves it to the ownership
        // whether and when the promotion runs.
        auto install = [this, job, authorization, contentType, staging]() -> Task<> {
            co_await m_cache->promote(job->trackId, authorization.contentKey, contentType, staging,
                                      PromoteOptions(isPinned(job->purpose), job->beforePromotion));
        };
        co_await ownership->commit(install);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        ownership->releaseCanceled();
        co_return containerBytes;
    }

    // Nothing of a failed fetch stays behind.
    if (file) {
        // An error from closing must not replace the failure that led here.
        try {
            file->close();
        } catch (...) {
        }
        file.reset();
    }
    cachefs::removeQuietly(staging);

    // A cancellation can surface as different errors depending on the step it hits, so both
    // sources are asked as well as the exception type. A write that fails for another reason while
    // the token is cancelled therefore counts as canceled.
    const bool canceled = ownership->cancelRequest().has_value() || job->token.isCancelled()
                          || isA<TransferSupersededException>(failure) || isA<AudioFetchAborted>(failure)
                          || isA<EncryptedContainerWriteAborted>(failure);
    if (canceled) {
        ownership->releaseCanceled();
        // Only the job's own token yields EncryptedFetchCanceled. A transfer taken away from this
        // owner gives a plain TrackDownloadException with the failure as its cause.
        if (job->token.isCancelled())
            throw EncryptedFetchCanceled(job->trackId);
        throw TrackDownloadException(u"download superseded for " + job->trackId, failure);
    }
    // Normalizing comes before the release, so the ownership receives the same error that the
    // checks below examine.
    const std::exception_ptr normalized = DeviceStorageExhaustion::normalize(failure, job->trackId);
    ownership->releaseFailed(normalized);
    // Both types reach the caller unwrapped, so derived exceptions keep their type.
    if (isA<TrackDownloadException>(normalized) || isA<CacheAdmissionException>(normalized))
        std::rethrow_exception(normalized);
    try {
        std::rethrow_exception(normalized);
    } catch (const StateError &error) {
        // The error's text becomes the message and no cause is attached: a StateError reading "x"
        // gives "TrackDownloadException: x".
        throw TrackDownloadException(QString::fromUtf8(error.what()));
    } catch (...) {
    }
    throw TrackDownloadException(u"download failed for " + job->trackId, failure);
}

Task<qint64> TrackDownloader::adoptSharedOutcome(std::shared_ptr<Job> job, std::shared_ptr<TransferJoin> join)
{
    // Settled by the owner's outcome or by this job's cancellation, which is represented by an
    // empty optional.
    auto outcomeOrCancel = std::make_shared<Promise<std::optional<TransferOutcome>>>();
    auto registration = job->token.onCancel([outcomeOrCancel] { outcomeOrCancel->setValue(std::nullopt); });
    // Runs detached and may still be waiting after this coroutine has returned. The lambda object
    // is a temporary, so it captures nothing; its parameters live in the coroutine's own frame.
    [](Future<TransferOutcome> outcome, std::shared_ptr<Promise<std::optional<TransferOutcome>>> into) -> Task<> {
        try {
            into->setValue(co_await outcome);
        } catch (...) {
            into->setException(std::current_exception());
        }
    }(join->outcome(), outcomeOrCancel);
    const auto future = outcomeOrCancel->future();
    const std::optional<TransferOutcome> outcome = co_await future;
    registration.reset();

    if (!outcome) {
        // Only this job gives up here; the outcome was not known yet, so the join is left
        // explicitly.
        join->leave();
        throw EncryptedFetchCanceled(job->trackId);
    }
    if (std::holds_alternative<TransferCommitted>(*outcome)) {
        // The owner pins according to its own purpose, so an explicit download that joined a
        // prefetch has to pin the entry itself.
        if (isPinned(job->purpose)) {
            std::exception_ptr failure;
            try {
                co_await m_cache->setPinned(job->trackId);
            } catch (...) {
                failure = DeviceStorageExhaustion::normalize(std::current_exception(), job->trackId);
            }
            if (failure)
                std::rethrow_exception(failure);
        }
        // The entry may have been removed since the commit, for example while pinning was awaited,
        // so its size and presence are both checked before success is reported.
        const auto bytes = m_cache->entryBytes(job->trackId);
        if (!bytes || !m_cache->has(job->trackId))
            throw TrackDownloadException(u"shared transfer committed but " + job->trackId + u" is not cached");
        co_return *bytes;
    }
    if (const auto *failed = std::get_if<TransferFailed>(&*outcome)) {
        if (isA<TrackDownloadException>(failed->error) || isA<CacheAdmissionException>(failed->error))
            std::rethrow_exception(failed->error);
        throw TrackDownloadException(u"shared transfer failed for " + job->trackId, failed->error);
    }
    const auto &canceled = std::get<TransferCanceled>(*outcome);
    // Starting over takes a suitable reason, a current participant and an uncancelled token. The
    // new round may end as owner or as joiner again.
    if (joinerMayReclaim(canceled.cancellation.reason) && m_participantPort->isCurrent(m_participantPort->participant())
        && !job->token.isCancelled())
        co_return co_await fetchProper(job);
    throw TrackDownloadException(u"shared transfer for " + job->trackId + u" was canceled ("
                                 + canceled.cancellation.toString() + u")");
}

// The first call closes admission and starts the drain; calls made while it runs find m_drain set
// and wait for the same task.
Task<> TrackDownloader::closeAdmissionAndDrain()
{
    if (!m_drain) {
        m_admissionOpen = false;
        // Walks a copy, because a cancelled fetch may resume at once and erase its own entry from
        // the map.
        for (const auto &[id, running] : std::map(m_explicitFetches))
            running.cancel();
        m_drain = SharedTask<>(runDrain());
        if (m_drain->isDone()) {
            // Nothing to wait for: the drain ended before it was recorded.
            const auto finished = *std::exchange(m_drain, std::nullopt);
            co_await finished;
            co_return;
        }
    }
    // Copied because runDrain() resets the member as its last step, while callers may still be
    // waiting on the task.
    const auto drain = *m_drain;
    co_await drain;
}

// Waits for the promise that the last explicit fetch completes; with no fetch running it ends
// without suspending.
Task<> TrackDownloader::runDrain()
{
    auto alive = m_alive;
    const quint64 generation = m_drainGeneration;
    if (!m_explicitFetches.empty()) {
        auto idle = std::make_shared<Promise<void>>();
        m_idleWaiters.push_back(idle);
        const auto future = idle->future();
        try {
            co_await future;
        } catch (const OperationCancelled &) {
            // The downloader went away.
        }
    }
    // Clears only the drain it belongs to. If a drain begun at generation 0 is abandoned, the
    // member becomes 1, and the late end of the old drain leaves a newer one in place.
    if (*alive && generation == m_drainGeneration)
        m_drain.reset();
}

void TrackDownloader::abandonDrain()
{
    if (!m_drain)
        return;
    // Makes the generation held by the waiting runDrain() stale. Admission stays closed until
    // reopenAdmission() is called.
    ++m_drainGeneration;
    m_drain.reset();
}

void TrackDownloader::reopenAdmission()
{
    // A set m_drain is what counts as draining, so after abandonDrain() admission can reopen even
    // while old downloads are still ending.
    if (m_drain)
        throw StateError(QStringLiteral("cannot reopen downloader admission while draining"));
    m_admissionOpen = true;
}

} // namespace qavi
