#pragma once

#include <QString>

namespace qavi::test {

// Ends every playback stream on the sound server this process's clients use (PULSE_SERVER, as a
// PrivateSoundServer sets it), or on the server listening on `serverSocket`, from the server's
// side, as a server that drops its clients' streams while their outputs stay; how many it ended,
// or -1 when the server could not be asked. Returns once the server has answered (within a few
// seconds).
int endPlaybackStreams(const QString &serverSocket = {});

// The playback streams on that server now; -1 when it could not be asked.
int playbackStreams();

} // namespace qavi::test
