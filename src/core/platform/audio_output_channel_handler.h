#pragma once

#include "core/platform/external_program.h"
#include "core/platform/method_channel.h"

#include <functional>

namespace qavi {

// What the audio hardware probe found.
enum class AudioOutputProbeResult { available, unavailable, unknown };

// "available", "unavailable" or "unknown": the answers of "queryStatus".
QString audioOutputProbeAnswer(AudioOutputProbeResult result);

// The Linux answer of "co.qavi.music/audio_output":
// - "queryStatus": probes the sound server's output devices (GStreamer's device monitor, class
//   "Audio/Sink"): at least one device is "available", none is "unavailable", a probe that could
//   not run (no sound server, no device provider) is "unknown";
// - "showPicker": opens the desktop's sound settings: the first installed program of a fixed
//   list; true when it started, else false.
// Other methods are not implemented.
class AudioOutputChannelHandler {
public:
    static constexpr QStringView kQueryStatus = u"queryStatus";
    static constexpr QStringView kShowPicker = u"showPicker";

    using Probe = std::function<Task<AudioOutputProbeResult>()>;
    using Opener = std::function<bool()>;

    // The sound-settings programs, in the order they are tried.
    static QList<ExternalProgram> soundSettingsPrograms();

    // Defaults: the GStreamer probe (off the main thread) and the program list above.
    AudioOutputChannelHandler();
    AudioOutputChannelHandler(Probe probe, Opener openSoundSettings);

    Task<MethodResult> handle(MethodCall call);

private:
    Probe m_probe;
    Opener m_openSoundSettings;
};

// Lists the "Audio/Sink" devices once through a GStreamer device monitor, on a worker thread;
// the answer arrives on the calling thread. Never throws.
Task<AudioOutputProbeResult> probeAudioOutputs();

} // namespace qavi
