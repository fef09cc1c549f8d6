#pragma once

#include "features/player/data/audio/audio_source_preparer.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "features/player/domain/audio_quality.h"
#include "features/player/domain/stream_authorization.h"

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

namespace qavi {

class ContentKeyVault;
class TrackCacheManager;
class TrackFetchPolicy;
class TransferParticipantPort;

// The vault holds no key for a track whose container was just installed or is being read.
// Text "SharedContentKeyUnavailableException: no vault key for <track id> (degraded: <flag>)".
class SharedContentKeyUnavailableException : public std::runtime_error {
public:
    SharedContentKeyUnavailableException(const QString &trackId, bool degraded)
        : std::runtime_error(QString(u"SharedContentKeyUnavailableException: no vault key for " + trackId
                                     + u" (degraded: " + (degraded ? u"true" : u"false") + u")")
                                 .toStdString()),
          m_trackId(trackId), m_degraded(degraded)
    {
    }
    const QString &trackId() const { return m_trackId; }
    bool degraded() const { return m_degraded; }

private:
    QString m_trackId;
    bool m_degraded;
};

// A source over the network, with what must run when its lease is released (the download-through
// source's cancel-and-drain), if anything.
struct RemoteAudioSource {
    RemoteAudioSource(AudioSource source, std::function<Task<>()> releaseHook = {})
        : source(std::move(source)), releaseHook(std::move(releaseHook))
    {
    }
    AudioSource source;
    std::function<Task<>()> releaseHook;
    // The last error of a read, for sources that keep one.
    std::function<std::exception_ptr()> lastReadFailure;
};

// What an encrypted stream authorization becomes: a source that plays while the track is written
// into the cache. Given the authorization, the source's binding, the purpose and the quality.
using EncryptedSourceBuilder = std::function<Task<RemoteAudioSource>(
    StreamAuthorization authorization, std::shared_ptr<AudioSourceBinding> binding, PreparedSourcePurpose purpose,
    AudioQuality quality, PreparationCancellation cancellation)>;

// Turns a track into a playable source: the complete container in the device's cache when its key
// is in the vault and a one-byte trial decryption passes; otherwise a stream authorization, played
// while it is downloaded (encrypted streams) or directly from its signed URL. Every source comes
// as a lease with the track's cache protection, released exactly once; a failed or cancelled
// preparation releases what it took. Runs on the event loop; several preparations may overlap.
class AudioSourceResolver final : public AudioSourcePreparer {
public:
    struct Dependencies {
        Dependencies() {}
        // Shared with the device runtime.
        std::shared_ptr<TrackCacheManager> cache;
        // Process-wide, shared with every cache.
        std::shared_ptr<ContentKeyVault> vault;
        // Borrowed; outlives the resolver.
        TrackFetchPolicy *fetchPolicy = nullptr;
        // Shared with the device runtime and its transfers.
        std::shared_ptr<TransferParticipantPort> participantPort;
        std::function<AudioQuality()> streamQuality;
        EncryptedSourceBuilder encryptedSourceBuilder;
        // Certificates to trust for direct URL sources instead of the system's (tests, private CAs).
        std::optional<QString> caCertificatesFile;
    };

    explicit AudioSourceResolver(Dependencies dependencies);
    ~AudioSourceResolver() override;

    Task<std::unique_ptr<PreparedSourceLease>> prepare(PlayerTrack track, PreparationCancellation cancellation,
                                                       PreparedSourcePurpose purpose, MediaItem mediaItem,
                                                       bool bypassCache) override;

    // The next source generation (0 at first; only grows).
    qint64 nextSourceGeneration() const { return m_sourceGeneration; }

private:
    enum class CachedFileCheck { usable, unreadable, undecryptable };
    struct LocalSource;

    Task<std::optional<LocalSource>> resolveLocalSource(QString trackId, std::shared_ptr<AudioSourceBinding> binding);
    Task<std::unique_ptr<PreparedSourceLease>> prepareRemote(PlayerTrack track, PreparationCancellation cancellation,
                                                             PreparedSourcePurpose purpose, qint64 generation);

    Dependencies m_deps;
    qint64 m_sourceGeneration = 0;
    // Lets preparations that outlive the resolver see that it is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
