#pragma once

#include "features/playback_host/routing/audio_endpoint_inventory.h"

#include <memory>

namespace qavi {

// The sound server's outputs through the process's monitor of audio outputs (a lease on
// GstAudioSinkMonitorLease), taken by the first listing (off the event loop: asking the server can
// take a moment) and held for the source's life, so every added, removed or changed output is
// reported at once (endpointsChanged()), whatever else in the process lists outputs meanwhile. The
// lease follows the sound server: its loss and, within about two seconds, its return are changes
// too, and the outputs are listed again after.
//
// Only PulseAudio's outputs count (where the PipeWire plugin is installed as well, both list the
// same outputs). Each output's id is "pulse/" + its sink name, read as the `device` property of the
// element the output makes; its label is its display name, its default flag "is-default". The
// sound server's automatic dummy output, and sinks whose names no player could be routed to, are
// left out. Listing fails (std::runtime_error) while no sound server runs; the next listing tries
// again.
class GstAudioEndpointSource final : public AudioEndpointSource {
    Q_OBJECT
public:
    explicit GstAudioEndpointSource(QObject *parent = nullptr);
    ~GstAudioEndpointSource() override;

    Task<std::vector<AudioRenderEndpoint>> listRenderEndpoints() override;

private:
    struct Monitor;
    std::shared_ptr<Monitor> m_monitor;
};

} // namespace qavi
