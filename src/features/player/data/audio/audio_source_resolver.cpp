/*
 * Prepares a track for playback by trying the cached container first and falling back to a network
 * stream. prepare() protects the cache entry, lets resolveLocalSource() check the container, and
 * calls prepareRemote() when that yields nothing or the cache is bypassed. Both paths end in a
 * ResolvedSourceLease, which owns the protection and, for some streams, a release hook. These are
 * coroutines that may outlive the resolver, so they copy shared members into locals and check the
 * alive flag after a wait before they use the object again.
 */
#include "features/player/data/audio/audio_source_resolver.h"

#include "core/async/shared_task.h"
#include "core/logging/app_logger.h"
#include "core/storage/file_error.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/encrypted_file_audio_source.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/cache/content_key_vault.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/audio_fetch_errors.h"
#include "features/player/data/downloads/track_fetch_policy.h"
#include "features/player/data/downloads/transfer_types.h"

namespace qavi {

namespace {

const QString kTag = QStringLiteral("player.engine");

// The lease of one prepared source. Disposal runs once: the release hook (if any), then the
// protection lease, which is released even when the hook fails.
class ResolvedSourceLease final : public PreparedSourceLease, public LastReadFailureSource {
public:
    // The protection moves into a shared_ptr because release() needs to own it independently of
    // the lease.
    ResolvedSourceLease(QString trackId, AudioSource source, std::shared_ptr<AudioSourceBinding> binding,
                        CacheProtectionLease protection, std::function<Task<>()> releaseHook,
                        std::function<std::exception_ptr()> lastReadFailure = {})
        : m_trackId(std::move(trackId)), m_source(std::move(source)), m_binding(std::move(binding)),
          m_protection(std::make_shared<CacheProtectionLease>(std::move(protection))),
          m_releaseHook(std::move(releaseHook)), m_lastReadFailure(std::move(lastReadFailure))
    {
    }

    std::exception_ptr lastReadFailure() const override
    {
        // An empty function, as cached and direct URL sources have, gives a null exception_ptr,
        // meaning no known read error.
        return m_lastReadFailure ? m_lastReadFailure() : std::exception_ptr();
    }

    // Covers a lease dropped without dispose(). If a disposal has already begun, nothing is
    // started, so the hook cannot run twice.
    ~ResolvedSourceLease() override
    {
        if (!m_disposal)
            m_disposal.emplace(release(std::move(m_releaseHook), m_protection));
    }

    QString trackId() const override { return m_trackId; }
    const AudioSource &source() const override { return m_source; }
    std::shared_ptr<AudioSourceBinding> binding() const override { return m_binding; }

    // The first call starts the release and stores it; later calls wait for that same release
    // instead of starting another.
    Task<> dispose() override
    {
        if (!m_disposal)
            m_disposal.emplace(release(std::move(m_releaseHook), m_protection));
        co_await *m_disposal;
    }

private:
    // Static: the release may outlive the lease (an undisposed lease is released on destruction).
    static Task<> release(std::function<Task<>()> hook, std::shared_ptr<CacheProtectionLease> protection)
    {
        // The hook's error is kept and rethrown at the end, since co_await is not allowed inside a
        // catch handler and the protection must be given back first.
        std::exception_ptr failure;
        if (hook) {
            try {
                co_await hook();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        co_await protection->dispose();
        if (failure)
            std::rethrow_exception(failure);
    }

    QString m_trackId;
    AudioSource m_source;
    std::shared_ptr<AudioSourceBinding> m_binding;
    // Shared with its release, which may run after the lease is gone.
    std::shared_ptr<CacheProtectionLease> m_protection;
    std::function<Task<>()> m_releaseHook;
    std::function<std::exception_ptr()> m_lastReadFailure;
    // Empty until the first dispose() or the destructor; having a value is what marks the hook as
    // already used up.
    std::optional<SharedTask<>> m_disposal;
};

} // namespace

struct AudioSourceResolver::LocalSource {
    std::shared_ptr<ByteRangeSource> source;
};

AudioSourceResolver::AudioSourceResolver(Dependencies dependencies) : m_deps(std::move(dependencies))
{
    // Fails at construction rather than in the middle of a preparation. The certificate file is
    // not checked because it is optional.
    if (!m_deps.cache || !m_deps.vault || !m_deps.fetchPolicy || !m_deps.participantPort || !m_deps.streamQuality
        || !m_deps.encryptedSourceBuilder)
        throw ArgumentError(QStringLiteral("dependencies"), QStringLiteral("are incomplete"));
}

AudioSourceResolver::~AudioSourceResolver()
{
    *m_alive = false;
}

Task<std::unique_ptr<PreparedSourceLease>> AudioSourceResolver::prepare(PlayerTrack track,
                                                                        PreparationCancellation cancellation,
                                                                        PreparedSourcePurpose purpose, MediaItem,
                                                                        bool bypassCache)
{
    // Taken before the first wait, so overlapping preparations get distinct numbers in the order
    // they were called. A failed or cancelled one uses up its number too, and the remote fallback
    // keeps the number drawn here.
    const qint64 generation = m_sourceGeneration++;
    // Copied because the track itself is moved into prepareRemote() at the end, while the id is
    // still needed until then.
    const QString trackId = track.id;
    auto alive = m_alive;
    auto cache = m_deps.cache;
    auto binding = std::make_shared<AudioSourceBinding>(trackId, generation, PlaybackSourceType::cacheHit);

    // Taken before the container is looked at, so the entry is already protected while it is being
    // checked.
    CacheProtectionLease protection = co_await cache->protect(trackId);
    std::exception_ptr failure;
    std::optional<LocalSource> local;
    try {
        // The resolver may have been destroyed during the wait, and resolveLocalSource() is a
        // member call, so this must come first.
        if (cancellation.isCancelled() || !*alive)
            throw PreparationCancelledException(trackId);
        if (!bypassCache)
            local = co_await resolveLocalSource(trackId, binding);
        // Checked again because the lookup waits as well; a source found for a preparation
        // cancelled meanwhile is dropped here.
        if (cancellation.isCancelled() || !*alive)
            throw PreparationCancelledException(trackId);
    } catch (...) {
        // Held until after the handler, where the protection can be disposed with co_await before
        // the error goes on.
        failure = std::current_exception();
    }
    if (failure || local) {
        if (failure || !local) {
            co_await protection.dispose();
            std::rethrow_exception(failure);
        }
        // No release hook: a cached file has no transfer behind it to call off.
        co_return std::make_unique<ResolvedSourceLease>(trackId, AudioSource::fromByteRange(local->source), binding,
                                                        std::move(protection), std::function<Task<>()>{});
    }
    // The cache gave no source, so its protection is not held during the authorization request;
    // prepareRemote() takes a new one afterwards.
    co_await protection.dispose();
    if (!*alive)
        throw PreparationCancelledException(trackId);
    co_return co_await prepareRemote(std::move(track), std::move(cancellation), purpose, generation);
}

Task<std::unique_ptr<PreparedSourceLease>> AudioSourceResolver::prepareRemote(PlayerTrack track,
                                                                              PreparationCancellation cancellation,
                                                                              PreparedSourcePurpose purpose,
                                                                              qint64 generation)
{
    const QString trackId = track.id;
    auto alive = m_alive;
    // Read once, so the authorization and the encrypted source builder work with the same quality
    // even if the setting changes in between.
    const AudioQuality quality = m_deps.streamQuality();

    StreamAuthorization authorization;
    try {
        // An aborted fetch becomes a cancellation, so callers see one exception type for it; a
        // missing URL becomes a StateError. Other errors pass through unchanged, and no protection
        // is held yet that would need releasing.
        authorization = co_await m_deps.fetchPolicy->authorizeStream(trackId, quality, cancellation);
    } catch (const AudioFetchAborted &) {
        throw PreparationCancelledException(trackId);
    } catch (const MissingStreamUrlException &) {
        throw StateError(u"no stream url for " + trackId);
    }
    if (!*alive || !m_deps.participantPort->isCurrent(m_deps.participantPort->participant()))
        throw PreparationCancelledException(trackId);

    auto cache = m_deps.cache;
    CacheProtectionLease protection = co_await cache->protect(trackId);
    std::exception_ptr failure;
    std::optional<RemoteAudioSource> remote;
    std::shared_ptr<AudioSourceBinding> binding;
    try {
        if (cancellation.isCancelled() || !*alive)
            throw PreparationCancelledException(trackId);
        const bool encrypted = authorization.isEncrypted();
        // A new binding replaces the cacheHit one from prepare(), with the same generation but the
        // type that tells how the stream is played.
        binding = std::make_shared<AudioSourceBinding>(
            trackId, generation, encrypted ? PlaybackSourceType::downloadThrough : PlaybackSourceType::direct);
        if (encrypted) {
            // The local copy keeps the function object and its captures alive while its task runs,
            // even if the resolver is destroyed meanwhile.
            auto builder = m_deps.encryptedSourceBuilder;
            remote.emplace(co_await builder(authorization, binding, purpose, quality, cancellation));
        } else {
            remote.emplace(AudioSource::fromUrl(authorization.url, m_deps.caCertificatesFile));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await protection.dispose();
        std::rethrow_exception(failure);
    }
    // Without a failure, remote is set. Its hook and read-error function stay empty for a direct
    // URL.
    co_return std::make_unique<ResolvedSourceLease>(trackId, std::move(remote->source), binding, std::move(protection),
                                                    std::move(remote->releaseHook),
                                                    std::move(remote->lastReadFailure));
}

// Returns nullopt when the track should be streamed instead. Exceptions not caught below leave
// this method and make the preparation fail rather than fall back to streaming.
Task<std::optional<AudioSourceResolver::LocalSource>>
AudioSourceResolver::resolveLocalSource(QString trackId, std::shared_ptr<AudioSourceBinding> binding)
{
    auto cache = m_deps.cache;
    auto vault = m_deps.vault;
    // Stateless; a local copy, since the resolver may go away while this waits.
    const EncryptedChunkCodec codec;
    if (!cache->has(trackId))
        co_return std::nullopt;
    const ContentKeyLookup lookup = co_await vault->lookup(trackId);
    if (!lookup.key) {
        // A healthy vault without the key means the container can never be read again; a degraded
        // one may only be unable to answer right now, so the entry stays.
        if (!lookup.degraded)
            co_await cache->remove(trackId);
        co_return std::nullopt;
    }

    const QString path = cache->fileFor(trackId);
    // Stays usable only if the file opens and every check below passes, which is also what
    // guarantees that header is set when the usable case dereferences it.
    CachedFileCheck verdict = CachedFileCheck::usable;
    std::optional<ChunkContainerHeader> header;
    std::shared_ptr<const ContainerFile> file;
    try {
        file = std::make_shared<const ContainerFile>(ContainerFile::openForReading(path));
    } catch (const FileErrorException &) {
        verdict = CachedFileCheck::unreadable;
    }
    if (file) {
        try {
            const RangeReader reader = rangeReaderFor(file);
            header = co_await codec.readHeader(reader);
            // Compares the header with the real file size, so a truncated container is found now
            // and not in the middle of playback.
            header->validatePhysicalLength(file->size());
            // Authenticates the first chunk under the key without reading the rest.
            if (header->plaintextLength > 0)
                co_await codec.decryptRange(*header, *lookup.key, 1, 0, reader);
        } catch (const ChunkAuthenticationError &) {
            verdict = CachedFileCheck::undecryptable;
        } catch (const EncryptedContainerFormatError &) {
            verdict = CachedFileCheck::undecryptable;
        } catch (const EncryptedContainerLengthException &) {
            verdict = CachedFileCheck::undecryptable;
        } catch (const FileErrorException &) {
            verdict = CachedFileCheck::unreadable;
        }
        // Gives up this handle before the entry is touched or removed. The playable source is
        // given the path, not this file object.
        file.reset();
    }

    switch (verdict) {
    case CachedFileCheck::usable: {
        co_await cache->touch(trackId);
        QString contentType = cache->contentTypeFor(trackId);
        // The cache may have no content type for the entry, so a default stands in.
        if (contentType.isEmpty())
            contentType = TrackCacheManager::kDefaultContentType;
        co_return LocalSource{std::make_shared<EncryptedFileAudioSource>(path, *lookup.key, contentType, *header,
                                                                         std::move(binding))};
    }
    // Wrong key, bad format and wrong length end here. The entry is removed, so later preparations
    // do not repeat the failed check.
    case CachedFileCheck::undecryptable:
        Log::warn(kTag, QStringLiteral("cached track is undecryptable; streaming it instead"));
        co_await cache->remove(trackId);
        co_return std::nullopt;
    // A file error may pass, so the entry stays and only this preparation goes to the network.
    case CachedFileCheck::unreadable:
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

} // namespace qavi
