/*
 * Plays a track from the very file its download is writing, or from the installed container when
 * another holder of the transfer has already fetched it. start() spawns run(), which claims the
 * transfer and then goes on as owner in transferAsOwner() or as joiner in adoptSharedOutcome(); a
 * joined transfer that ends without commit or failure sends it back to claim again. Progress,
 * readiness and failure reach the readers through the shared read head, while m_lifecycle records
 * the state for the event loop. cancelAndDrain() raises m_cancelRequested, cancels the token and
 * the claim, and completes after run() has ended and the promises in m_drains are settled.
 */
#include "features/player/data/audio/download_through_session.h"

#include "core/async/errors.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/network/transport_failure.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/audio_source_resolver.h"
#include "features/player/data/audio/installed_container_generation.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/audio_fetch_errors.h"
#include "features/player/data/downloads/encrypted_container_writer.h"
#include "features/player/data/downloads/track_fetch_policy.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"

namespace qavi {

namespace {

const QString kCacheTag = QStringLiteral("player.cache");

// Rethrows to test the type, so a class derived from E matches too. `error` must hold an
// exception: rethrowing a null pointer is undefined.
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

QString textOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return QString::fromUtf8(caught.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The first matching clause wins, so a handler for a base class has to stay below those of its
// derived classes. `tls` is written for a TLS failure and left as it was for the other causes.
AudioFailureCause causeOf(const std::exception_ptr &error, std::optional<AudioTlsFailureCategory> &tls)
{
    try {
        std::rethrow_exception(error);
    } catch (const AudioTlsFailure &failure) {
        tls = failure.category();
        return AudioFailureCause::tls;
    } catch (const AudioHttpFailure &) {
        return AudioFailureCause::httpStatus;
    } catch (const AudioFetchAborted &) {
        return AudioFailureCause::cancelled;
    } catch (const EncryptedContainerWriteAborted &) {
        return AudioFailureCause::cancelled;
    } catch (const DownloadThroughCanceled &) {
        return AudioFailureCause::cancelled;
    } catch (const TimeoutError &) {
        return AudioFailureCause::timeout;
    } catch (const InvalidAudioRangeException &) {
        return AudioFailureCause::truncatedBody;
    } catch (const TransportFailureBase &) {
        return AudioFailureCause::truncatedBody;
    } catch (...) {
        return AudioFailureCause::unknown;
    }
}

// Cancels `token` and wakes the readers once the coordinator asks the owner to give up (a broken
// signal, from an ownership that went away, does nothing).
Task<> abortWhen(Future<TransferCancellation> signal, CancellationToken token, std::shared_ptr<DownloadReadHead> head)
{
    try {
        co_await signal;
        token.cancel();
        head->wakeAll();
    } catch (...) {
    }
}

} // namespace

std::shared_ptr<DownloadThroughSession> DownloadThroughSession::create(Inputs inputs)
{
    // The constructor is private, which rules out make_shared. The shared_ptr has to exist before
    // run() or cancelAndDrain() calls shared_from_this().
    return std::shared_ptr<DownloadThroughSession>(new DownloadThroughSession(std::move(inputs)));
}

// m_head is built from m_in, so m_in has to stay declared before it in the class. `inputs.cache`
// is dereferenced here and must not be null.
DownloadThroughSession::DownloadThroughSession(Inputs inputs)
    : m_in(std::move(inputs)),
      m_head(std::make_shared<DownloadReadHead>(m_in.cache->fileFor(m_in.trackId), m_in.contentKey))
{
}

void DownloadThroughSession::start()
{
    if (m_started)
        return;
    m_started = true;
    // Set before the spawn, so a cancelAndDrain() that arrives before run() gets its first turn
    // still leaves the final drain to run().
    m_running = true;
    spawn(run(), kCacheTag);
}

bool DownloadThroughSession::participantActive() const
{
    return m_in.participantPort->isCurrent(m_in.participantPort->participant());
}

// Asked after the response opens and again while the body is written. Our own cancel, a request
// from the coordinator and a participant that is no longer current each stop the transfer.
bool DownloadThroughSession::shouldAbort(const TransferOwnership &ownership) const
{
    return m_cancelRequested || ownership.cancelRequest().has_value() || !participantActive();
}

// The promise is kept in m_drains for finishDrain() to wait on. Whoever asks for one must see it
// settled on each way out, or cancelAndDrain() never completes.
std::shared_ptr<Promise<void>> DownloadThroughSession::newDrain()
{
    auto drain = std::make_shared<Promise<void>>();
    m_drains.push_back(drain);
    return drain;
}

void DownloadThroughSession::recordFailure(std::exception_ptr error, std::optional<qint64> failedChunk,
                                           std::optional<qint64> rangeStart,
                                           std::optional<qint64> rangeEndExclusive) const
{
    if (!m_in.binding || !m_in.participantPort->isActive())
        return;
    AudioSourceFailureEvidence evidence;
    evidence.stage = AudioFailureStage::transfer;
    // Has to come before the move of `error` below, which leaves the pointer empty.
    evidence.cause = causeOf(error, evidence.tlsCategory);
    evidence.byteDomain = AudioByteDomain::plaintextRange;
    evidence.failedChunk = failedChunk;
    evidence.rangeStart = rangeStart;
    evidence.rangeEndExclusive = rangeEndExclusive;
    evidence.error = std::move(error);
    m_in.binding->record(std::move(evidence));
}

// Puts the session in the failed state and passes the error to the readers. The log line depends
// on an active participant, but the head is failed regardless, so waiting readers are released.
void DownloadThroughSession::failWith(std::exception_ptr error)
{
    m_lifecycle = DownloadThroughLifecycle::failed;
    if (participantActive())
        Log::warn(kCacheTag, u"download-through cache failed for " + m_in.trackId, textOf(error));
    m_head->fail(std::move(error));
}

Task<> DownloadThroughSession::run()
{
    // Holds the session for the whole run, since callers may drop their last reference while a
    // claim or transfer is suspended.
    auto self = shared_from_this();
    try {
        for (;;) {
            // Checked before each claim, including the one that follows an abandoned join, so a
            // cancelled session doesn't claim again.
            if (m_cancelRequested) {
                m_lifecycle = DownloadThroughLifecycle::canceled;
                break;
            }
            if (!participantActive()) {
                failWith(std::make_exception_ptr(
                    TransferParticipantInactiveException(m_in.participantPort->participant())));
                break;
            }
            m_lifecycle = DownloadThroughLifecycle::claiming;
            try {
                m_claimRequest = m_in.transfers->claim(TransferSpec{m_in.trackId, m_in.quality},
                                                       m_in.participantPort, m_in.purpose);
            } catch (...) {
                failWith(std::current_exception());
                break;
            }
            // A cancelAndDrain() that ran inside claim() could not see this request yet, so the
            // cancel is passed on here.
            if (m_cancelRequested)
                m_claimRequest->cancel();
            const auto result = m_claimRequest->result();
            const TransferClaim claim = co_await result;
            if (const auto *owner = std::get_if<std::shared_ptr<TransferOwnership>>(&claim)) {
                co_await transferAsOwner(*owner);
                break;
            }
            if (const auto *join = std::get_if<std::shared_ptr<TransferJoin>>(&claim)) {
                if (co_await adoptSharedOutcome(*join))
                    continue;
                break;
            }
            // The claim gave neither ownership nor a join. That is the expected end after our own
            // cancel, and a failure otherwise.
            if (!m_cancelRequested)
                failWith(std::make_exception_ptr(StateError(u"transfer claim canceled for " + m_in.trackId)));
            break;
        }
    } catch (...) {
        failWith(std::current_exception());
    }
    // Nothing suspends between here and the check of m_cancelDrained. A cancel that came earlier
    // is therefore drained by run(), and a later one finds m_running false and spawns the drain
    // itself.
    m_running = false;
    // States such as committed or failed, reached after the cancel, are kept.
    if (m_cancelRequested && m_lifecycle == DownloadThroughLifecycle::canceling)
        m_lifecycle = DownloadThroughLifecycle::canceled;
    if (m_cancelDrained)
        co_await finishDrain();
}

Task<> DownloadThroughSession::transferAsOwner(std::shared_ptr<TransferOwnership> ownership)
{
    spawn(abortWhen(ownership->cancellation(), m_abort, m_head), kCacheTag);
    // Registered before the request goes out, so a cancel during opening also waits for the
    // response to be drained.
    const auto drained = newDrain();
    m_lifecycle = DownloadThroughLifecycle::transferring;

    std::unique_ptr<AudioHttpResponse> response;
    std::optional<ContainerFile> file;
    QString staging;
    std::exception_ptr failure;
    try {
        response = co_await m_in.fetchPolicy->openAudioStream(m_in.signedUrl, m_abort, m_in.reauthorize, drained);
        // The cancel may have come while the stream was opening. The response is drained first,
        // then the throw leads into the shared cleanup, which releases the ownership.
        if (shouldAbort(*ownership)) {
            co_await m_in.fetchPolicy->drainResponse(std::move(response));
            completeDrained(drained);
            throw EncryptedContainerWriteAborted();
        }
        const std::optional<qint64> length = response->contentLength();
        // A length of 0 is treated like a missing one and leads to direct mode.
        if (length && *length > 0) {
            const ChunkContainerHeader header = m_codec.buildHeader(*length);
            // `staging` is set before the file is opened, so a failed open still gets its
            // leftovers removed below.
            staging = m_in.cache->fileFor(m_in.trackId) + u".tmp";
            file.emplace(ContainerFile::openForWriting(staging));
            file->write(EncryptedChunkCodec::serializeHeader(header));
            // Announced once the header is written, because from here on readers may open the
            // staging file.
            m_head->beginContainer(header, staging);
            auto body = m_in.fetchPolicy->abortableBody(*response, m_abort, kIdleDeadline, drained);
            auto head = m_head;
            auto onChunk = [head](qint64 chunks, qint64) { head->chunkCommitted(chunks); };
            // Capturing `this` is sound because the writer is awaited here, while run() holds the
            // session.
            auto isAborted = [this, ownership] { return shouldAbort(*ownership); };
            co_await writeEncryptedContainerBody(std::move(body), m_codec, header, m_in.contentKey, onChunk, *file,
                                                 isAborted, m_in.trackId, true);
            // Closed before commit() runs the install step that moves the file into the cache.
            file->close();
            file.reset();
            m_head->writingFinished();
            const QString contentType =
                m_in.contentType.isEmpty() ? TrackCacheManager::kDefaultContentType : m_in.contentType;
            // A coroutine lambda keeps its captures in the lambda object, not in the coroutine
            // frame, so `install` is a named local that lives until the awaited commit() is done.
            auto install = [cache = m_in.cache, trackId = m_in.trackId, key = m_in.contentKey, contentType,
                            staging]() -> Task<> { co_await cache->promote(trackId, key, contentType, staging); };
            co_await ownership->commit(install);
            m_lifecycle = DownloadThroughLifecycle::committed;
            m_head->promoted();
        } else {
            // Without a length nothing is cached: the response is let go and the player streams
            // the signed URL itself.
            ownership->releaseCanceled();
            // Set before markReady(), because the source builder wakes on readiness and then asks
            // isDirectMode(). Draining comes after, so the player need not wait for it.
            m_directMode = true;
            m_lifecycle = DownloadThroughLifecycle::direct;
            m_head->markReady();
            co_await m_in.fetchPolicy->drainResponse(std::move(response));
            completeDrained(drained);
        }
    } catch (...) {
        // A handler cannot contain co_await, so the error is stored and the cleanup that has to
        // drain runs after the try block.
        failure = std::current_exception();
    }
    if (failure) {
        // Covers a failure that left the response open, for instance while creating the staging
        // file.
        if (response && !drained->future().isDone())
            co_await m_in.fetchPolicy->drainResponse(std::move(response));
        completeDrained(drained);
        if (file) {
            // An error on closing is dropped so that the original failure is the one reported.
            try {
                file->close();
            } catch (...) {
            }
            file.reset();
        }
        if (!staging.isEmpty())
            cachefs::removeQuietly(staging);
        // Being superseded or aborted is no failure of the track: the ownership is released as
        // cancelled, nothing is logged and the state doesn't become failed. The head still fails
        // with DownloadThroughCanceled, so readers don't wait on a file that was removed.
        const bool calledOff = m_cancelRequested || ownership->cancelRequest().has_value()
                               || isA<TransferSupersededException>(failure) || isA<AudioFetchAborted>(failure)
                               || isA<EncryptedContainerWriteAborted>(failure);
        if (!calledOff) {
            ownership->releaseFailed(failure);
            failWith(failure);
        } else {
            ownership->releaseCanceled();
            m_head->fail(std::make_exception_ptr(DownloadThroughCanceled(m_in.trackId)));
        }
    }
    // Also reached after a commit or an earlier release, so no path that gets here leaves the
    // ownership held.
    ownership->releaseCanceled();
}

Task<bool> DownloadThroughSession::adoptSharedOutcome(std::shared_ptr<TransferJoin> join)
{
    m_lifecycle = DownloadThroughLifecycle::joined;
    // Whichever comes first settles this promise: the owner's outcome, or our own abort with an
    // empty value. Both sides check isDone(), since the loser arrives at a promise already set.
    auto outcomeOrAbort = std::make_shared<Promise<std::optional<TransferOutcome>>>();
    auto registration = m_abort.onCancel([outcomeOrAbort] {
        if (!outcomeOrAbort->future().isDone())
            outcomeOrAbort->setValue(std::nullopt);
    });
    // Takes its data as parameters, not captures: parameters are moved into the coroutine frame
    // and so survive this function, which may return on an abort while the spawned task still
    // waits.
    auto forward = [](Future<TransferOutcome> outcome,
                      std::shared_ptr<Promise<std::optional<TransferOutcome>>> into) -> Task<> {
        std::optional<TransferOutcome> value;
        try {
            value = co_await outcome;
        } catch (...) {
        }
        if (!into->future().isDone())
            into->setValue(std::move(value));
    };
    spawn(forward(join->outcome(), outcomeOrAbort), kCacheTag);
    const auto future = outcomeOrAbort->future();
    const std::optional<TransferOutcome> outcome = co_await future;
    registration.reset();

    // An empty value means an abort or an outcome that broke with an exception.
    if (!outcome || m_cancelRequested) {
        join->leave();
        co_return false;
    }
    // The wait may have been long, so the participant is checked anew before the shared result is
    // used.
    if (!participantActive()) {
        join->leave();
        failWith(std::make_exception_ptr(TransferParticipantInactiveException(m_in.participantPort->participant())));
        co_return false;
    }
    if (std::holds_alternative<TransferCommitted>(*outcome)) {
        if (m_in.cache->has(m_in.trackId))
            co_await serveFromPromotedFile();
        else
            failWith(std::make_exception_ptr(
                StateError(u"shared transfer committed but " + m_in.trackId + u" is not cached")));
        co_return false;
    }
    if (const auto *failed = std::get_if<TransferFailed>(&*outcome)) {
        failWith(failed->error);
        co_return false;
    }
    // The shared transfer ended with neither a commit nor a failure. Returning true makes run()
    // claim again, and this session may then become the owner.
    join->leave();
    co_return true;
}

// Opens the container that the other owner installed. A failure in looking up the key, reading the
// header or checking the length becomes the session's failure.
Task<> DownloadThroughSession::serveFromPromotedFile()
{
    std::exception_ptr failure;
    try {
        InstalledContainerAccess access;
        access.lookupKey = [cache = m_in.cache, trackId = m_in.trackId] { return cache->lookupContentKey(trackId); };
        access.readHeader = [path = m_in.cache->fileFor(m_in.trackId)] {
            const ContainerFile file = ContainerFile::openForReading(path);
            ChunkContainerHeader header = EncryptedChunkCodec::parseHeader(file.readAt(0, ChunkContainerHeader::kLength));
            // A cut or padded container is refused before any byte is served, as every other
            // reader of an installed container does.
            header.validatePhysicalLength(file.size());
            return header;
        };
        const InstalledContainerGeneration generation =
            co_await openInstalledContainerGeneration(m_in.trackId, std::move(access));
        m_lifecycle = DownloadThroughLifecycle::committed;
        // The key comes from the cache entry, not from m_in.contentKey, because this session did
        // not write the container.
        m_head->serveCommitted(generation.header, generation.contentKey);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        failWith(failure);
}

Task<> DownloadThroughSession::cancelAndDrain()
{
    auto self = shared_from_this();
    // The first call does the work; later ones skip to the wait on the same promise.
    if (!m_cancelDrained) {
        m_cancelDrained = std::make_shared<Promise<void>>();
        // Set before the token and the claim are cancelled, so code resumed by either already sees
        // the request.
        m_cancelRequested = true;
        switch (m_lifecycle) {
        case DownloadThroughLifecycle::committed:
        case DownloadThroughLifecycle::direct:
        case DownloadThroughLifecycle::failed:
        case DownloadThroughLifecycle::canceled:
            break;
        default:
            m_lifecycle = DownloadThroughLifecycle::canceling;
        }
        m_abort.cancel();
        if (m_claimRequest)
            m_claimRequest->cancel();
        m_head->fail(std::make_exception_ptr(DownloadThroughCanceled(m_in.trackId)));
        // Not started yet, or already ended: no run() is left to finish the drain.
        if (!m_running) {
            if (m_lifecycle == DownloadThroughLifecycle::canceling || m_lifecycle == DownloadThroughLifecycle::idle)
                m_lifecycle = DownloadThroughLifecycle::canceled;
            spawn(finishDrain(), kCacheTag);
        }
    }
    const auto done = m_cancelDrained->future();
    co_await done;
}

Task<> DownloadThroughSession::finishDrain()
{
    // Two callers are possible. After a cancelAndDrain() on an idle session, a late start() still
    // runs run(), which stops at its first check and comes here again; a second setValue() must
    // not follow.
    if (m_drainStarted)
        co_return;
    m_drainStarted = true;
    auto self = shared_from_this();
    // Walks a copy because the loop suspends at each drain. An error in a drain is ignored, as
    // what counts is that it has ended.
    for (const auto &drain : std::vector(m_drains)) {
        try {
            const auto future = drain->future();
            co_await future;
        } catch (...) {
        }
    }
    m_cancelDrained->setValue();
}

} // namespace qavi
