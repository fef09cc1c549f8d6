#pragma once

#include "core/async/task.h"
#include "core/platform/method_channel.h"
#include "features/player/domain/audio_output_status.h"

#include <functional>

namespace qavi {

// The native side of the audio output: whether any output exists, and the system's picker.
class AudioOutputPlatform {
public:
    virtual ~AudioOutputPlatform() = default;
    virtual Task<AudioOutputStatus> queryStatus() = 0;
    // Whether the system's sound settings could be opened.
    virtual Task<bool> showPicker() = 0;
    // Calls `changed` whenever the native side reports that its outputs changed, until the
    // returned function is called (none: this platform reports nothing).
    virtual std::function<void()> watchChanges(std::function<void()> changed)
    {
        Q_UNUSED(changed);
        return {};
    }
};

// Over the platform channel "co.qavi.music/audio_output": a channel without handler is
// `unsupported` (and no picker), an error answer is `unknown` (and no picker); other failures
// pass to the caller.
class MethodChannelAudioOutputPlatform final : public AudioOutputPlatform {
public:
    // Borrows the registry, which outlives the platform.
    explicit MethodChannelAudioOutputPlatform(MethodChannelRegistry &registry);

    Task<AudioOutputStatus> queryStatus() override;
    Task<bool> showPicker() override;
    std::function<void()> watchChanges(std::function<void()> changed) override;

private:
    MethodChannelRegistry &m_registry;
    MethodChannel m_channel;
};

} // namespace qavi
