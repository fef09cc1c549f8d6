#pragma once

#include "features/player/data/audio/audio_player.h"

#include <QString>

#include <chrono>
#include <memory>
#include <vector>

namespace qavi {

class Scheduler;

// The audio player over GStreamer: one long-lived playbin whose audio sink is a bin of a volume
// element in front of the output, so gains above 1.0 and fades are heard at once.
// The output is the project's own element over a stream of the player's own on the sound server:
// on the system's default output (or the preferred device), moved along with it, or, for a routed
// player (the playback host's), on exactly its activation's sink, which the server may not move
// elsewhere. GStreamer's own sound-server element is not used: its state changes and queries wait
// on the server with no bound the program can set, on whatever thread makes them. Ours wait only on
// the streaming thread, and every state change interrupts that wait, so a stalled sound server
// never holds the event loop.
// Byte-range sources are served through appsrc in random-access mode on the streaming thread;
// URL sources go through the HTTP source with the configured trust. The bus and every
// streaming-thread event reach the event loop through queued calls only.
class GstAudioPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    // The output named by the sound server rather than by a GStreamer element.
    static constexpr QStringView kSoundServerOutput = u"soundserver";

    struct Options {
        // The output: kSoundServerOutput, or a GStreamer element ("fakesink" where nothing needs to
        // be heard).
        QString sinkFactory = kSoundServerOutput.toString();
        // fakesink only: render at real-time pace (true) or as fast as decoding goes (false).
        bool fakeSinkSync = true;
        // The output device by its system name (a PulseAudio sink name); empty for the default.
        // Taken with the next source.
        QString outputDevice;
        // The stream role the sound server sees.
        QString mediaRole = QStringLiteral("music");
        // How often the position is reported while reports are needed: while something shows
        // it, and after a start or seek until the position moves on.
        std::chrono::milliseconds positionInterval{100};
        // The longest gap between reports otherwise (each one wakes the event loop).
        std::chrono::milliseconds idlePositionInterval{5000};
        // Times before the end at which playback decisions fall (standby preparation, the start
        // of a crossfade): a report is aimed at each (see PositionReportTimer).
        std::vector<Duration> decisionMarks{std::chrono::seconds(30), std::chrono::seconds(3)};
        // How long the sound server may take to open the output's stream. A server that stalls,
        // or that ended the stream while it was being opened, never answers: past this bound the
        // load fails as the output's, and the next source opens another stream. Counted on the
        // sound server client's own thread, so it holds whatever the event loop is doing.
        Duration outputOpenBound = std::chrono::seconds(5);
        // Timers for the position reports; the event loop's scheduler when none is given.
        Scheduler *scheduler = nullptr;
    };

    // Throws AudioPlayerError when GStreamer or the output element is not available.
    GstAudioPlayer();
    explicit GstAudioPlayer(Options options, QObject *parent = nullptr);
    ~GstAudioPlayer() override;

    AudioProcessingState processingState() const override;
    bool playing() const override;
    Duration position() const override;
    std::optional<Duration> duration() const override;
    Duration bufferedPosition() const override;
    double volume() const override;

    Task<> setSource(AudioSource source) override;
    Task<> setRoutedSource(AudioSource source, AudioActivation activation) override;
    Task<> play() override;
    Task<> pause() override;
    Task<> stop() override;
    Task<> seek(Duration position) override;
    Task<> setVolume(double volume) override;
    Task<> setOutputDevice(QString deviceName) override;
    void shareOutputWith(AudioPlayer &other) override;
    Task<> dispose() override;
    void setFrequentPositionReports(bool wanted) override;

    // Makes sure GStreamer is initialised; throws AudioPlayerError when it cannot be.
    static void ensureRuntime();

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace qavi
