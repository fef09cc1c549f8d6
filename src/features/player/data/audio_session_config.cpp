#include "features/player/data/audio_session_config.h"

#include <QByteArray>
#include <QtGlobal>

namespace qavi {

void configureAudioSession()
{
    // PulseAudio (and PipeWire's pulse server) read stream properties of a client from
    // PULSE_PROP_<key>; an operator's own setting is left alone.
    if (!qEnvironmentVariableIsSet("PULSE_PROP_media.role"))
        qputenv("PULSE_PROP_media.role", QByteArray(kAudioSessionMediaRole));
}

} // namespace qavi
