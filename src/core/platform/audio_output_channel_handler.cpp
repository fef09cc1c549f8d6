/*
 * Answers a method channel's questions about audio outputs and opens the desktop's sound settings.
 * handle() picks the action by method name and reaches the system only through two stored
 * callables, which a caller can replace. The default probe runs judgeAudioOutputs() and
 * isAutomaticDummyOutput() on a worker thread, and handle() turns its result into the channel's
 * string.
 */
#include "core/platform/audio_output_channel_handler.h"

#include "core/platform/pulse_sink_list.h"

namespace qavi {

QString audioOutputProbeAnswer(AudioOutputProbeResult result)
{
    switch (result) {
    case AudioOutputProbeResult::available:
        return QStringLiteral("available");
    case AudioOutputProbeResult::unavailable:
        return QStringLiteral("unavailable");
    case AudioOutputProbeResult::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

AudioOutputProbeResult judgeAudioOutputs(const SoundServerPresence &server, MonotonicTime now,
                                         const std::function<AudioOutputProbeResult()> &listOutputs)
{
    // An untold state is listed too: while nothing follows the server, only listing can find out.
    if (server.state != SoundServerPresence::State::absent)
        return listOutputs();
    // Gone for 2.9 s gives unknown, for exactly 3 s unavailable.
    return now - server.since >= kSoundServerAbsenceGrace ? AudioOutputProbeResult::unavailable
                                                          : AudioOutputProbeResult::unknown;
}

bool isAutomaticDummyOutput(const QString &internalName, const QString &displayName)
{
    // Either match is enough, so a sink with another internal name but exactly this display name
    // is discounted too.
    return isSoundServerPlaceholderSink(internalName) || displayName == u"Dummy Output";
}

QList<ExternalProgram> AudioOutputChannelHandler::soundSettingsPrograms()
{
    return {
        {QStringLiteral("gnome-control-center"), {QStringLiteral("sound")}},
        {QStringLiteral("systemsettings"), {QStringLiteral("kcm_pulseaudio")}},
        {QStringLiteral("systemsettings5"), {QStringLiteral("kcm_pulseaudio")}},
        {QStringLiteral("cinnamon-settings"), {QStringLiteral("sound")}},
        {QStringLiteral("mate-volume-control"), {}},
        {QStringLiteral("pavucontrol"), {}},
        {QStringLiteral("pavucontrol-qt"), {}},
    };
}

AudioOutputChannelHandler::AudioOutputChannelHandler()
    : AudioOutputChannelHandler(probeAudioOutputs, [] { return startFirstInstalledProgram(soundSettingsPrograms()); })
{
}

AudioOutputChannelHandler::AudioOutputChannelHandler(Probe probe, Opener openSoundSettings)
    : m_probe(std::move(probe)), m_openSoundSettings(std::move(openSoundSettings))
{
}

Task<MethodResult> AudioOutputChannelHandler::handle(MethodCall call)
{
    if (call.method == kQueryStatus) {
        // The coroutine's own copy keeps the callable alive across the suspension, even if this
        // handler is destroyed meanwhile; no member is touched afterwards.
        const Probe probe = m_probe;
        AudioOutputProbeResult result = AudioOutputProbeResult::unknown;
        try {
            result = co_await probe();
        } catch (const std::exception &) {
            // A probe that failed knows nothing.
        }
        co_return MethodResult::success(audioOutputProbeAnswer(result));
    }
    // A program that did not start is a successful answer holding false, not an error.
    if (call.method == kShowPicker)
        co_return MethodResult::success(m_openSoundSettings());
    co_return MethodResult::notImplemented();
}

} // namespace qavi
