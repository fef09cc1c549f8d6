#pragma once

#include "features/player/data/audio/device_media_session.h"

#include <QObject>

#include <memory>

namespace qavi {

class NowPlayingController;

// What the controller does with each of the system's commands right now: play resumes a paused
// selection, pause pauses a playing one, next and previous step through the play order (around
// its ends only while the loop is on). Nothing while admission is closed or after disposal.
MediaActionAvailability mediaActionAvailabilityOf(const NowPlayingController &controller);

// Keeps the device's media-session binding told what the controller can act on, following its
// state, queue and options.
class MediaActionAvailabilityPublisher {
public:
    // Borrows the controller, which outlives the publisher.
    explicit MediaActionAvailabilityPublisher(const NowPlayingController &controller);
    ~MediaActionAvailabilityPublisher();

    // The binding of the engine now playing (none: nothing is published).
    void setSession(std::shared_ptr<DeviceMediaSession> session);
    // Looks again (after a change that the controller does not announce, such as admission).
    void refresh();

private:
    const NowPlayingController &m_controller;
    // Shared with the engine that publishes its transport through it.
    std::shared_ptr<DeviceMediaSession> m_session;
    QObject m_context;
};

} // namespace qavi
