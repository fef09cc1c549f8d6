#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "features/player/data/audio/event_stream.h"
#include "features/player/domain/engine_records.h"

#include <QString>

#include <functional>

namespace qavi {

// What the system's now-playing display shows of a track.
struct MediaItem {
    QString id;
    QString title;
    QString album;
    QString artist;
    bool playable = true;
    // Zero while not known.
    Duration duration{0};
    // The cover image's address; empty when the track has none.
    QString artUri;

    bool operator==(const MediaItem &) const = default;
};

// The media-session service's processing states.
enum class MediaProcessingState { idle, loading, buffering, ready, completed };

// One transport report of a device's engine.
struct MediaTransport {
    Duration bufferedPosition{0};
    bool playing = false;
    Duration position{0};
    MediaProcessingState processingState = MediaProcessingState::idle;
    bool seekAllowed = true;

    bool operator==(const MediaTransport &) const = default;
};

// Which of the system's transport commands the device's player can act on now.
struct MediaActionAvailability {
    bool canPlay = false;
    bool canPause = false;
    bool canGoNext = false;
    bool canGoPrevious = false;

    bool operator==(const MediaActionAvailability &) const = default;
};

// One device's binding to the process's media session: the device's engine publishes through it
// and receives the system's commands from it. Only the selected device's binding reaches the
// system.
class DeviceMediaSession {
public:
    using SeekHandler = std::function<Task<>(Duration)>;

    virtual ~DeviceMediaSession() = default;
    virtual QString deviceId() const = 0;
    virtual void setNowPlaying(const MediaItem &item) = 0;
    virtual void publishTransport(const MediaTransport &transport) = 0;
    // What the player can act on; the system offers only those commands.
    virtual void publishAvailableActions(const MediaActionAvailability &) {}
    // Delivered on a later turn of the event loop.
    virtual EventStream<PlayerMediaAction> actions() const = 0;
    // The engine's seek, called for seeks from the system while seeking is allowed.
    virtual void setSeekHandler(SeekHandler handler) = 0;
    virtual bool isDisposed() const = 0;
    // Idempotent: every call gets the first call's result.
    virtual Task<> dispose() = 0;
};

} // namespace qavi
