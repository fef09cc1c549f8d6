#pragma once

#include "features/health/data/health_runner.h"
#include "features/player/domain/audio_quality.h"

#include <functional>
#include <memory>

namespace qavi {

class AudioHttpClient;
class StreamAuthorizationRepository;
class TrackFetchPolicy;

struct HealthTrackSelection {
    QString trackId;
    AudioQuality quality = AudioQuality::mp3_128;
};

class HealthTrackSelector {
public:
    virtual ~HealthTrackSelector() = default;
    virtual Task<std::optional<HealthTrackSelection>> select() = 0;
};

// Asks its sources in order; the first non-empty id wins. The last source is asynchronous and is
// asked only when the others gave nothing.
class CompositeHealthTrackSelector final : public HealthTrackSelector {
public:
    using Source = std::function<std::optional<QString>()>;
    using AsyncSource = std::function<Task<std::optional<QString>>()>;
    CompositeHealthTrackSelector(std::vector<Source> sources, AsyncSource last)
        : m_sources(std::move(sources)), m_last(std::move(last))
    {
    }
    Task<std::optional<HealthTrackSelection>> select() override;

private:
    std::vector<Source> m_sources;
    AsyncSource m_last;
};

// The audio client and fetch policy of one CDN probe run, the same ones playback uses.
class HealthCdnAccess {
public:
    HealthCdnAccess(std::unique_ptr<AudioHttpClient> client, StreamAuthorizationRepository &authorizations,
                    Scheduler &scheduler, const Clock &clock);
    ~HealthCdnAccess();
    TrackFetchPolicy &policy() { return *m_policy; }
    // Aborts what is in flight; once.
    void close();

private:
    std::unique_ptr<AudioHttpClient> m_client;
    std::unique_ptr<TrackFetchPolicy> m_policy;
};

// Reads the first 1024 bytes of a signed stream URL with a range request.
class SignedAudioCdnHealthProbe final : public HealthProbe {
public:
    static constexpr qint64 kRangeBytes = 1024;
    HealthProbeKind kind() const override { return HealthProbeKind::signedAudioCdn; }
    Task<HealthProbeResult> run(const HealthProbeContext &context, HealthCancellationToken token) override;
};

} // namespace qavi
