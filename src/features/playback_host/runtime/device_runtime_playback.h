#pragma once

namespace qavi {

// The player of a running device as the host acts on it from the player list: whether it plays
// steadily and its play/pause toggle. The device's container implements it; the host reaches it
// through DeviceRuntime::readIfReady, so only a ready runtime is ever asked.
class DeviceRuntimePlayback {
public:
    virtual ~DeviceRuntimePlayback() = default;
    // The now-playing value exists, is neither loading nor failed, and its intent is playing.
    virtual bool isPlayingSteadily() const = 0;
    virtual void togglePlay() = 0;
};

} // namespace qavi
