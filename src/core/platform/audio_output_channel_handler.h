#pragma once

#include "core/platform/external_program.h"
#include "core/platform/method_channel.h"
#include "core/platform/sound_server_sentinel.h"

#include <functional>
#include <memory>

namespace qavi {

// What the audio hardware probe found.
enum class AudioOutputProbeResult { available, unavailable, unknown };

// "available", "unavailable" or "unknown": the answers of "queryStatus".
QString audioOutputProbeAnswer(AudioOutputProbeResult result);

// The Linux answer of "co.qavi.music/audio_output":
// - "queryStatus": probes the sound server's outputs (the process's watch of them,
//   AudioSinkMonitorLease): at least one output other than the automatic dummy output is
//   "available", none (or only that dummy) is "unavailable", a probe that could not run or a
//   server that has not listed its outputs yet is "unknown"; a sound server that has been away
//   for kSoundServerAbsenceGrace leaves nothing to play on: "unavailable" (judgeAudioOutputs);
// - "showPicker": opens the desktop's sound settings: the first installed program of a fixed
//   list; true when it started, else false.
// Other methods are not implemented.
class AudioOutputChannelHandler {
public:
    static constexpr QStringView kQueryStatus = u"queryStatus";
    static constexpr QStringView kShowPicker = u"showPicker";
    // The event the platform sends on the channel when its outputs changed.
    static constexpr QStringView kOutputsChanged = u"outputsChanged";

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

// The sound server's stand-in when no output exists (its placeholder sink, see
// isSoundServerPlaceholderSink(), shown as "Dummy Output"): it plays into nothing, so it does not
// count as an output. A null sink loaded on purpose under another name does count.
bool isAutomaticDummyOutput(const QString &internalName, const QString &displayName);

// How long the sound server may be away before its outputs are said to be gone: one that restarts
// (an update, a crash) answers again well within it, and is found within about two seconds.
inline constexpr Duration kSoundServerAbsenceGrace = std::chrono::seconds(3);

// The output query's answer at `now`, from what is known of the sound server and, only when it
// may be there, its outputs as `listOutputs` finds them ("unknown" when it could not list): away
// for kSoundServerAbsenceGrace or longer, nothing can play ("unavailable"); away for less it may
// be restarting, and nothing is known ("unknown").
AudioOutputProbeResult judgeAudioOutputs(const SoundServerPresence &server, MonotonicTime now,
                                         const std::function<AudioOutputProbeResult()> &listOutputs);

// Tells `changed` on the event loop whenever the sound server adds, removes or changes an output,
// for as long as it lives: the process's monitor of outputs (AudioSinkMonitorLease) with a
// listener, started on a worker thread. Several changes in a row are told once. It follows the
// sound server: started before the server, or when the server goes and comes back, it is told
// of the loss and, within about two seconds, of the return, and hears the outputs again. A server
// still away when kSoundServerAbsenceGrace has passed is told once more: its outputs are now gone
// for the query too. A server that stalled without going away is told when it answers again, so
// that what waited on it can be tried at once.
class AudioOutputWatch {
public:
    explicit AudioOutputWatch(std::function<void()> changed);
    ~AudioOutputWatch();
    AudioOutputWatch(const AudioOutputWatch &) = delete;
    AudioOutputWatch &operator=(const AudioOutputWatch &) = delete;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Lists the "Audio/Sink" devices once through the process's monitor of outputs
// (AudioSinkMonitorLease), on a worker thread; the answer arrives on the calling thread. It
// leaves nothing running unless something else holds that monitor. Never throws.
Task<AudioOutputProbeResult> probeAudioOutputs();

} // namespace qavi
