#pragma once

// The process's one watch of the sound server's outputs.
//
// Whatever lists or watches the outputs holds a lease on it: the first lease starts it, the last
// one stops it. It is the program's own client of the server (PulseSinkList): every question it
// asks may go unanswered while the server stalls, and then changes nothing.
//
// Its connection ends with the server: a lease that follows the server (follow()) has the watch
// stopped when the server goes and started again when it returns (SoundServerSentinel tells both).
// A connection of the watch that ends while the server stays (the server dropped the client, or a
// connection attempt timed out against a stalled server) is made again by the watch itself, within
// about two seconds, and at once when the sentinel tells that the server answers again.

#include "core/platform/pulse_sink_list.h"
#include "core/platform/sound_server_sentinel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class AudioSinkMonitorLease {
public:
    // Called on the sound server's threads for every output added, removed or changed, for as
    // long as its lease lives. It must not block and must not take a lease itself.
    using Listener = std::function<void()>;

    // A lease, starting the watch if no other lease holds it. Blocks while the sound server is
    // asked (for at most a few seconds), so call it off the event loop. Null when the watch could
    // not start (no sound server to ask, or no client library to ask it with). The listener is
    // heard from before the watch starts: a lease that starts it is told of its first listing.
    static std::shared_ptr<AudioSinkMonitorLease> acquire(Listener listener = {});

    // A lease that follows the sound server, even when none runs yet: while one runs the monitor
    // runs on it; when it goes the monitor stops, and within about two seconds of its return the
    // monitor starts again. The listener hears every output change, and also each loss and each
    // return of the server (the outputs then changed all at once), and each time the server answers
    // again after a stall (what it refused meanwhile may be asked again). Blocks like acquire(). Null
    // only when the sound server's client library cannot be loaded.
    static std::shared_ptr<AudioSinkMonitorLease> follow(Listener listener);

    // Whether the watch runs on a sound server now (or may: started while nothing followed the
    // server).
    bool running() const;

    // What the sentinel of the leases that follow the server told last: untold while none
    // follows it. Never blocks.
    static SoundServerPresence soundServer();

    // Stops hearing first, then stops the monitor if this was its last lease.
    ~AudioSinkMonitorLease();

    AudioSinkMonitorLease(const AudioSinkMonitorLease &) = delete;
    AudioSinkMonitorLease &operator=(const AudioSinkMonitorLease &) = delete;

    // The sound server's outputs as last heard; none while they are not known (no server runs, or
    // it has not answered yet).
    std::optional<QList<SoundServerSink>> sinks() const;

private:
    AudioSinkMonitorLease(std::uint64_t listenerId, bool follows);
    std::uint64_t m_listenerId;
    bool m_follows;
};

} // namespace qavi
