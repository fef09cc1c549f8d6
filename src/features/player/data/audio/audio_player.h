#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "features/player/data/audio/audio_route.h"
#include "features/player/data/audio/audio_source.h"

#include <QObject>
#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace qavi {

// Where an audio player is in loading and playing its source.
enum class AudioProcessingState { idle, loading, buffering, ready, completed };

QString audioProcessingStateName(AudioProcessingState state);

// A failure of the audio player: what failed, a message, and for our byte-range sources the
// offset of the first byte that could not be read.
class AudioPlayerError : public std::runtime_error {
public:
    enum class Kind {
        source,  // our byte-range source failed to serve bytes
        network, // a URL source could not be fetched
        format,  // the bytes are not audio the player can decode
        output,  // the output device refused the audio
        other,
    };

    AudioPlayerError(Kind kind, QString message, std::optional<qint64> byteOffset = std::nullopt,
                     std::exception_ptr cause = nullptr);

    Kind kind() const { return m_kind; }
    const QString &message() const { return m_message; }
    const std::optional<qint64> &byteOffset() const { return m_byteOffset; }
    // The error our source reported for the failed read, if any.
    const std::exception_ptr &cause() const { return m_cause; }

    static QString kindName(Kind kind);

private:
    Kind m_kind;
    QString m_message;
    std::optional<qint64> m_byteOffset;
    std::exception_ptr m_cause;
};

// One audio player: one source at a time, a playing flag, position, duration and volume.
// Lives on the event loop; its signals are emitted there.
//
// play() starts playback and completes only when playing stops again (pause, stop, a new
// source, the end of the media or disposal); it fails with the error that stopped it. An error
// is also announced through errorOccurred(); after an error the player is idle.
class AudioPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AudioPlayer() override = default;

    virtual AudioProcessingState processingState() const = 0;
    virtual bool playing() const = 0;
    virtual Duration position() const = 0;
    virtual std::optional<Duration> duration() const = 0;
    virtual Duration bufferedPosition() const = 0;
    virtual double volume() const = 0;

    // Replaces the source: playback stops, the state goes to loading, then ready once the start
    // of the media is decoded. Fails with AudioPlayerError when the source cannot be loaded, and
    // with OperationCancelled when another source, stop() or dispose() came first.
    virtual Task<> setSource(AudioSource source) = 0;
    // The same on exactly the activation's output (the playback host's routed players). The
    // activation is checked (ArgumentError) before anything else; the first routed source opens the
    // output on the activation's sink, and the output then reports on every later activation by
    // its key. An activation for another sink than the open output's fails with StateError: a
    // routed player is never re-routed. Players that cannot route fail with AudioPlayerError.
    virtual Task<> setRoutedSource(AudioSource source, AudioActivation activation);
    virtual Task<> play() = 0;
    virtual Task<> pause() = 0;
    // Stops playback and lets the source go; the state becomes idle.
    virtual Task<> stop() = 0;
    virtual Task<> seek(Duration position) = 0;
    // Linear gain written to the output; values above 1.0 amplify.
    virtual Task<> setVolume(double volume) = 0;
    // The output device by its system name; empty for the system's default output.
    virtual Task<> setOutputDevice(QString deviceName) = 0;
    // This player and `other` take turns on one music (the decks of a crossfade): from now on each
    // one, as it starts to play, goes to the output where the other's music is, so an output
    // chosen for the program in the desktop (which moves the stream that plays) holds for both.
    // Players that cannot do so ignore it.
    virtual void shareOutputWith(AudioPlayer &) {}
    // Ends the player for good: every stream ends with closed().
    virtual Task<> dispose() = 0;

    // Whether something shows the position (a visible screen): then it is reported often while
    // playing. Otherwise reports come only as often as playback decisions need them (after a
    // start or seek, near the end of the track); position() is exact whenever it is asked.
    virtual void setFrequentPositionReports(bool) {}

Q_SIGNALS:
    void playingChanged(bool playing);
    void processingStateChanged(qavi::AudioProcessingState state);
    void positionChanged(qavi::Duration position);
    void durationChanged(std::optional<qavi::Duration> duration);
    void errorOccurred(std::exception_ptr error);
    // The player was disposed: no further events.
    void closed();
};

} // namespace qavi
