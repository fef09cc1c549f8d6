#pragma once

#include <QString>

namespace qavi {

// The stream role under which the sound server files our output: music.
inline constexpr auto kAudioSessionMediaRole = "music";

// Applies the music preset to the process's audio session. On Linux that is the sound server's
// stream role "music" for every stream of the process (the players also set it on their own
// output element). A failure is ignored: playback works without it.
void configureAudioSession();

} // namespace qavi
