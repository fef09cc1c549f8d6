/*
 * Serves byte ranges of a track's plaintext while its encrypted container is still growing, and
 * builds such sources for the resolver. A reader maps each range onto chunks, blocks in the read
 * head until a chunk is available, then decrypts it from the file the head currently names.
 * Failures are stored on the source, under a mutex, and recorded through the session. The builder
 * starts a session, waits for its head to become ready, and returns a byte-range source or a plain
 * URL source, both with a release hook that cancels and drains the session.
 */
#include "features/player/data/audio/downloading_audio_source.h"

#include "core/async/spawn.h"
#include "core/storage/file_error.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/track_fetch_policy.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

namespace qavi {

namespace {

bool isVanishedPath(const FileErrorException &error)
{
    return error.error().code == ENOENT;
}

ByteRangeReadError readError(qint64 offset)
{
    return ByteRangeReadError{offset, QStringLiteral("DownloadThroughException"),
                              std::make_exception_ptr(DownloadThroughException())};
}

} // namespace

// Runs on a streaming thread; blocks in the read head until the chunk it needs is on disk.
class DownloadingAudioSource::Reader final : public ByteRangeReader {
public:
    // Whether the reader is progressive is decided once, at opening, and doesn't change when the
    // download finishes later.
    explicit Reader(std::shared_ptr<DownloadingAudioSource> source)
        : m_source(std::move(source)), m_session(m_source->m_session),
          m_progressive(m_session->head()->isGrowing())
    {
    }

    // The session can outlive the reader, so the listener is removed here; otherwise the head
    // would go on calling a callback whose reader is gone.
    ~Reader() override
    {
        if (m_listener)
            m_session->head()->removeListener(*m_listener);
    }

    bool isProgressive() const override { return m_progressive; }

    qint64 readableFrom(qint64 offset) const override { return m_session->head()->readableFrom(offset); }

    void setOnReadable(std::function<void()> callback) override
    {
        // The first callback stays; later ones are ignored, and a reader opened on a finished file
        // registers none.
        if (!m_progressive || m_listener)
            return;
        m_listener = m_session->head()->addListener(std::move(callback));
    }

    // Collects the range chunk by chunk. With chunks of 65536 bytes, 100 bytes at offset 65500
    // take 36 bytes from chunk 0, then `p` becomes 65536 and the other 64 come from chunk 1.
    ByteRangeReadResult read(qint64 offset, qint64 length) override
    {
        const auto &head = m_session->head();
        // A failed head refuses the whole request, even for bytes that are already on disk.
        if (const auto failure = head->failure())
            return failRequest(offset, failure, offset, offset + length, std::nullopt);
        const qint64 total = head->totalLength();
        // A negative length counts as 0 and the end is cut to the track's length, so a read at or
        // past the end returns empty data, not an error.
        const qint64 end = std::min(offset + std::max<qint64>(length, 0), total);
        QByteArray out;
        qint64 p = offset;
        while (p < end) {
            const qint64 chunk = p / EncryptedChunkCodec::kChunkSize;
            switch (head->awaitChunk(chunk, m_aborted)) {
            // Closing is no playback failure: no evidence is recorded and the bytes gathered so
            // far are dropped.
            case DownloadReadHead::ChunkWait::aborted:
                return ByteRangeReadError{p, QStringLiteral("the reader was closed"), nullptr};
            case DownloadReadHead::ChunkWait::failed:
                return failRequest(p, head->failure(), offset, end, chunk);
            case DownloadReadHead::ChunkWait::ended:
                return out;
            case DownloadReadHead::ChunkWait::available:
                break;
            }
            QByteArray plain;
            try {
                plain = readChunk(chunk);
            } catch (...) {
                const auto error = std::current_exception();
                m_source->setLastReadFailure(error);
                m_session->recordFailure(error, chunk);
                return ByteRangeReadError{p, QStringLiteral("DownloadThroughException"), error};
            }
            const qint64 chunkStart = chunk * EncryptedChunkCodec::kChunkSize;
            // `limit` and `from` count from the start of the chunk, not of the track.
            const qint64 limit = std::min<qint64>(plain.size(), end - chunkStart);
            const qint64 from = p - chunkStart;
            // The chunk gave fewer bytes than the position needs. Without this exit `p` would not
            // advance and the loop would not end.
            if (from >= limit)
                break;
            out += plain.mid(from, limit - from);
            p = chunkStart + limit;
        }
        return out;
    }

    void abort() override
    {
        // Set before the wake-up, so a read() blocked in awaitChunk() finds the flag when it looks
        // again.
        m_aborted = true;
        m_session->head()->wakeAll();
    }

private:
    // `at` is the position the read had reached, while `rangeStart` and `rangeEnd` describe the
    // request for the evidence.
    ByteRangeReadResult failRequest(qint64 at, std::exception_ptr failure, qint64 rangeStart, qint64 rangeEnd,
                                    std::optional<qint64> chunk)
    {
        m_source->setLastReadFailure(failure);
        m_session->recordFailure(failure, chunk, rangeStart, rangeEnd);
        return readError(at);
    }

    // The chunk's plaintext. A staging file renamed into the cache between choosing it and
    // opening it is read once more, from the installed container.
    QByteArray readChunk(qint64 index)
    {
        // Reads are not aligned with chunks: most of them end inside the chunk the next one starts in.
        std::lock_guard lock(m_lastChunkMutex);
        if (m_lastChunkIndex == index)
            return m_lastChunk;
        // The index is updated after decryption succeeds. If decryptChunk() throws, the old index
        // and the old bytes still belong together.
        m_lastChunk = decryptChunk(index);
        m_lastChunkIndex = index;
        return m_lastChunk;
    }

    QByteArray decryptChunk(qint64 index)
    {
        const auto &head = m_session->head();
        for (int attempt = 0;; ++attempt) {
            // Asked anew on each attempt, so the second one gets the path that is valid after the
            // rename.
            const DownloadReadHead::ReadGeneration generation = head->readGeneration();
            head->afterLocatingFile(generation.path);
            try {
                const ContainerFile file = ContainerFile::openForReading(generation.path);
                const ChunkContainerHeader &header = generation.header;
                const qint64 start = index * header.chunkSize;
                // The last chunk may be short: with 65536-byte chunks and 100000 bytes of
                // plaintext, chunk 1 starts at 65536 and holds 34464.
                const qint64 count = std::min(header.chunkSize, header.plaintextLength - start);
                return m_codec.decryptRangeBlocking(header, generation.contentKey, count, start,
                                                    [&file](qint64 at, qint64 n) { return file.readAt(at, n); });
            } catch (const FileErrorException &error) {
                // One retry, and just for a missing file. A second miss or another file error goes
                // up to read(), which records it.
                if (attempt == 0 && isVanishedPath(error))
                    continue;
                throw;
            }
        }
    }

    // The player may keep its reader longer than the lease keeps the source.
    const std::shared_ptr<DownloadingAudioSource> m_source;
    // Keeps the source's session (and so its head) alive while the player reads.
    const std::shared_ptr<DownloadThroughSession> m_session;
    const EncryptedChunkCodec m_codec{};
    const bool m_progressive;
    std::optional<DownloadReadHead::ListenerId> m_listener;
    // Atomic because abort() sets it while read() may be blocked on another thread.
    std::atomic<bool> m_aborted{false};
    // The plaintext of the chunk read last (one chunk per reader at most).
    std::mutex m_lastChunkMutex;
    // Matches no chunk, so the first read always decrypts.
    qint64 m_lastChunkIndex = -1;
    QByteArray m_lastChunk;
};

DownloadingAudioSource::DownloadingAudioSource(std::shared_ptr<DownloadThroughSession> session)
    : m_session(std::move(session))
{
}

// The source must be owned by a shared_ptr, or shared_from_this() throws.
std::unique_ptr<ByteRangeReader> DownloadingAudioSource::openReader()
{
    return std::make_unique<Reader>(shared_from_this());
}

std::exception_ptr DownloadingAudioSource::lastReadFailure() const
{
    std::lock_guard lock(m_mutex);
    return m_lastReadFailure;
}

// Called from the streaming thread while others may ask for the value, hence the lock. A later
// successful read doesn't clear it.
void DownloadingAudioSource::setLastReadFailure(std::exception_ptr error)
{
    std::lock_guard lock(m_mutex);
    m_lastReadFailure = std::move(error);
}

EncryptedSourceBuilder downloadThroughSourceBuilder(DownloadThroughContext context)
{
    // `context` is a capture of a coroutine lambda and is read again after the first suspension,
    // so the callable has to stay alive until its task is done.
    return [context](StreamAuthorization authorization, std::shared_ptr<AudioSourceBinding> binding,
                     PreparedSourcePurpose purpose, AudioQuality quality,
                     PreparationCancellation cancellation) -> Task<RemoteAudioSource> {
        DownloadThroughSession::Inputs inputs;
        inputs.trackId = authorization.trackId.isEmpty() ? binding->trackId() : authorization.trackId;
        inputs.cache = context.cache;
        inputs.fetchPolicy = context.fetchPolicy;
        inputs.signedUrl = authorization.url;
        inputs.contentKey = authorization.contentKey;
        inputs.contentType = authorization.contentType;
        inputs.transfers = context.transfers;
        inputs.participantPort = context.participantPort;
        inputs.quality = quality;
        inputs.purpose = purpose == PreparedSourcePurpose::standby ? TransferPurpose::standbyPreparation
                                                                   : TransferPurpose::activePlayback;
        // Just the URL of the new authorization is used; the session keeps the content key it was
        // created with.
        inputs.reauthorize = [authorizations = context.authorizations, trackId = inputs.trackId,
                              quality]() -> Task<QUrl> {
            const StreamAuthorization fresh = co_await authorizations->authorize(trackId, quality);
            co_return fresh.url;
        };
        inputs.binding = binding;
        // Copied out before `inputs` is moved, for the cancellation exception below.
        const QString trackId = inputs.trackId;
        auto session = DownloadThroughSession::create(std::move(inputs));
        // Registered before start(), so a cancel during preparation reaches the session. The
        // callback cannot await, so it spawns the drain.
        auto registration = cancellation.onCancel(
            [session] { spawn(session->cancelAndDrain(), QStringLiteral("player.cache")); });
        session->start();
        const auto ready = session->head()->ready();
        co_await ready;
        registration.reset();
        if (cancellation.isCancelled()) {
            // The callback may have begun this already; the call then waits for the same
            // completion.
            co_await session->cancelAndDrain();
            throw PreparationCancelledException(trackId);
        }
        auto release = [session]() -> Task<> { co_await session->cancelAndDrain(); };
        // In direct mode the release hook still holds the session, so letting go of the source
        // cancels and drains it too.
        if (session->isDirectMode())
            co_return RemoteAudioSource(AudioSource::fromUrl(authorization.url, context.caCertificatesFile), release);
        if (const auto failure = session->head()->failure()) {
            // Drained before the error is thrown, so the caller doesn't see the failure while a
            // response is still open.
            co_await session->cancelAndDrain();
            std::rethrow_exception(failure);
        }
        auto source = std::make_shared<DownloadingAudioSource>(session);
        RemoteAudioSource remote(AudioSource::fromByteRange(source), release);
        remote.lastReadFailure = [source] { return source->lastReadFailure(); };
        co_return remote;
    };
}

} // namespace qavi
