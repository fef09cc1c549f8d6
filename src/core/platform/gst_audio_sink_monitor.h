#pragma once

// The process's one GStreamer device monitor of audio outputs (class "Audio/Sink").
//
// GStreamer keeps one device provider of each kind per process, and a provider that is already
// running does not count a second start: the first monitor to stop stops the provider under
// every other monitor, whose bus then stays silent while outputs come and go (the provider still
// lists them, by asking the sound server anew). So the process runs one monitor of audio outputs,
// and whatever lists or watches them holds a lease on it: the first lease starts it, the last one
// stops it.
//
// The PulseAudio provider connects to the sound server when the monitor starts and never again:
// when the server goes it says nothing and keeps listing what it knew, and a server that comes
// back is not heard. A lease that follows the server (follow()) has the monitor stopped when the
// server goes and started again when it returns (SoundServerSentinel tells both). Another provider
// (an ALSA one) starts without the server: a monitor started while the server was away runs on
// that provider alone and is started again when the server returns.

#include "core/platform/sound_server_sentinel.h"

#include <cstdint>
#include <functional>
#include <memory>

typedef struct _GList GList;

namespace qavi {

class GstAudioSinkMonitorLease {
public:
    // Called on the sound server's threads for every output added, removed or changed, for as
    // long as its lease lives. It must not block and must not take a lease itself.
    using Listener = std::function<void()>;

    // A lease, starting the monitor if no other lease holds it. Blocks while the sound server is
    // asked, so call it off the event loop. Null when GStreamer or every device provider could not
    // start (no sound server to ask).
    static std::shared_ptr<GstAudioSinkMonitorLease> acquire(Listener listener = {});

    // A lease that follows the sound server, even when none runs yet: while one runs the monitor
    // runs on it; when it goes the monitor stops, and within about two seconds of its return the
    // monitor starts again. The listener hears every output change, and also each loss and each
    // return of the server (the outputs then changed all at once), and each time the server answers
    // again after a stall (what it refused meanwhile may be asked again). Blocks like acquire(). Null
    // only when GStreamer cannot start.
    static std::shared_ptr<GstAudioSinkMonitorLease> follow(Listener listener);

    // Whether the monitor runs on a sound server now (or may: started while nothing followed the
    // server). Without one, devices() asks the server anew (and finds nothing while none runs).
    bool running() const;

    // What the sentinel of the leases that follow the server told last: untold while none
    // follows it. Never blocks.
    static SoundServerPresence soundServer();

    // Stops hearing first, then stops the monitor if this was its last lease.
    ~GstAudioSinkMonitorLease();

    GstAudioSinkMonitorLease(const GstAudioSinkMonitorLease &) = delete;
    GstAudioSinkMonitorLease &operator=(const GstAudioSinkMonitorLease &) = delete;

    // The sound server's outputs now (those of its PulseAudio and PipeWire providers, never
    // another provider's), as GstDevice items each holding a reference for the caller
    // (g_list_free_full(list, gst_object_unref)). With `includeHidden` false, the devices of a
    // provider that another provider hides are left out, as a default monitor would (the
    // PipeWire plugin hides PulseAudio's provider, which lists the same outputs).
    GList *devices(bool includeHidden) const;

private:
    GstAudioSinkMonitorLease(std::uint64_t listenerId, bool follows);
    std::uint64_t m_listenerId;
    bool m_follows;
};

} // namespace qavi
