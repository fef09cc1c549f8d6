#pragma once

#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "features/player/data/audio/audio_player.h"
#include "features/player/data/audio/audio_source_preparer.h"
#include "features/player/data/audio/prepared_source_lease.h"

#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace qavi::test {

// An audio player for deck and crossfade logic on virtual time. While playing it advances its
// position by one tick per tick of the scheduler (a ManualTime) and completes at its duration.
// Every call is recorded; the test can hold loads, volume writes and commands, inject errors and
// drive the state by hand.
class FakeAudioPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    struct Behaviour {
        // The duration known once a source is loaded; none for an unknown duration.
        std::optional<Duration> loadedDuration = std::chrono::seconds(180);
        // False: setSource stays loading until finishLoad().
        bool loadCompletes = true;
        std::exception_ptr loadError;
        // While playing, the position advances on every tick (false: it never advances).
        bool advances = true;
        Duration tick = std::chrono::milliseconds(100);
        std::exception_ptr volumeError;
        // True: volume writes wait until releaseVolumeWrites().
        bool holdVolumeWrites = false;
        bool pauseHangs = false;
        bool stopHangs = false;
        bool seekHangs = false;
        // Routed sources: when set, the output acknowledges each activation on this registry as
        // soon as it is given (the trace arrives on a later turn of the event loop).
        AudioRouteRegistry *acknowledgeOn = nullptr;
    };

    explicit FakeAudioPlayer(Scheduler &scheduler, QString name = {});
    ~FakeAudioPlayer() override;

    Behaviour behaviour;

    AudioProcessingState processingState() const override { return m_state; }
    bool playing() const override { return m_playing; }
    Duration position() const override { return m_position; }
    std::optional<Duration> duration() const override { return m_duration; }
    Duration bufferedPosition() const override { return m_position; }
    double volume() const override { return m_volume; }

    Task<> setSource(AudioSource source) override;
    // As setSource, recorded as "setRoutedSource". Like a real routed player it checks the
    // activation first and refuses an activation for another sink than its first one.
    Task<> setRoutedSource(AudioSource source, AudioActivation activation) override;
    Task<> play() override;
    Task<> pause() override;
    Task<> stop() override;
    Task<> seek(Duration position) override;
    Task<> setVolume(double volume) override;
    Task<> setOutputDevice(QString deviceName) override;
    Task<> dispose() override;

    // What happened, in order: "setSource", "play", "pause", "stop", "seek <ms>", "volume <v>", "dispose".
    QStringList calls;
    // When set, every call is also appended here as "<name>: <call>" (order across players).
    QStringList *journal = nullptr;
    // Every volume that reached the player.
    std::vector<double> volumes;
    // Every activation of a routed source, in order.
    std::vector<AudioActivation> activations;
    int countOf(const QString &call) const { return int(calls.count(call)); }
    const QString &name() const { return m_name; }
    bool isDisposed() const { return m_disposed; }

    // Test controls.
    void setPosition(Duration position);
    void setDurationValue(std::optional<Duration> duration);
    void setStateValue(AudioProcessingState state);
    void setPlayingFlag(bool playing);
    // An error while playing: announced, fails the running play(), the player goes idle.
    void failPlayback(std::exception_ptr error);
    // The media ends: completed, the running play() returns.
    void complete();
    // Ends a held load (successfully, or with `error`).
    void finishLoad(std::exception_ptr error = nullptr);
    // Lets every held volume write through.
    void releaseVolumeWrites();
    // Ends the running play() normally without changing the state (as a player does on its own).
    void endPlaySession();
    // The routed output's report of `kind` on the last activation (nothing before the first one).
    void reportRoute(const QString &kind, AudioRouteRegistry &registry = AudioRouteRegistry::instance());

private:
    void record(const QString &call);
    Task<> load();
    void startTicking();
    void onTick();
    Task<> hang();

    Scheduler &m_scheduler;
    QString m_name;
    AudioProcessingState m_state = AudioProcessingState::idle;
    bool m_playing = false;
    Duration m_position{0};
    std::optional<Duration> m_duration;
    double m_volume = 1.0;
    bool m_disposed = false;
    std::optional<Promise<void>> m_load;
    std::optional<Promise<void>> m_session;
    std::vector<Promise<void>> m_heldVolumeWrites;
    Promise<void> m_never;
    Scheduler::Timer m_ticker;
};

// A byte-range source that serves nothing (the fake player never reads).
class NullByteRangeSource final : public ByteRangeSource {
public:
    qint64 length() const override { return 0; }
    QString contentType() const override { return QStringLiteral("audio/mpeg"); }
    std::unique_ptr<ByteRangeReader> openReader() override { return nullptr; }
};

// A prepared-source lease for tests: counts its disposals.
class FakeSourceLease final : public PreparedSourceLease {
public:
    explicit FakeSourceLease(QString trackId, std::optional<AudioSource> source = std::nullopt,
                             PlaybackSourceType type = PlaybackSourceType::cacheHit, qint64 sourceGeneration = 1);
    ~FakeSourceLease() override;

    QString trackId() const override { return m_trackId; }
    const AudioSource &source() const override { return m_source; }
    std::shared_ptr<AudioSourceBinding> binding() const override { return m_binding; }
    Task<> dispose() override;

    // Shared with the test, which outlives or not the lease.
    std::shared_ptr<int> disposals = std::make_shared<int>(0);

private:
    QString m_trackId;
    AudioSource m_source;
    std::shared_ptr<AudioSourceBinding> m_binding;
};

// A preparer whose every source is ready at once: a lease for the asked track.
class ImmediateSourcePreparer final : public AudioSourcePreparer {
public:
    Task<std::unique_ptr<PreparedSourceLease>> prepare(PlayerTrack track, PreparationCancellation, PreparedSourcePurpose,
                                                       MediaItem, bool) override
    {
        co_return std::make_unique<FakeSourceLease>(track.id);
    }
};

} // namespace qavi::test
