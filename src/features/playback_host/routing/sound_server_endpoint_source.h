#pragma once

#include "features/playback_host/routing/audio_endpoint_inventory.h"

#include <memory>

namespace qavi {

// The sound server's outputs through the process's monitor of audio outputs (a lease on
// AudioSinkMonitorLease), taken by the first listing (off the event loop: asking the server can
// take a moment) and held for the source's life, so every added, removed or changed output is
// reported at once (endpointsChanged()), whatever else in the process lists outputs meanwhile. The
// lease follows the sound server: its loss and, within about two seconds, its return are changes
// too, and the outputs are listed again after.
//
// Each output's id is "pulse/" + its sink name; its label is the server's description of it. The
// sound server's automatic dummy output, and sinks whose names no player could be routed to, are
// left out. Listing fails (std::runtime_error) while no sound server runs or it has not answered
// yet; the next listing tries again.
class SoundServerEndpointSource final : public AudioEndpointSource {
    Q_OBJECT
public:
    explicit SoundServerEndpointSource(QObject *parent = nullptr);
    ~SoundServerEndpointSource() override;

    Task<std::vector<AudioRenderEndpoint>> listRenderEndpoints() override;

private:
    struct Monitor;
    std::shared_ptr<Monitor> m_monitor;
};

} // namespace qavi
