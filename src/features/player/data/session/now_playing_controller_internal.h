#pragma once

// Shared by the files that define NowPlayingController, one file per concern:
//   now_playing_controller.cpp            construction, publishing and intent, engine binding and reports
//   now_playing_controller_load.cpp       the load pipeline: admission, slots, offline checks, play records
//   now_playing_controller_queue.cpp      queue order, shuffle and loop, navigation, crossfaded hand-off
//   now_playing_controller_recovery.cpp   failures, load retries, output faults, source recovery, stalls
//   now_playing_controller_requests.cpp   play requests (contexts, channels) and the transport controls
//   now_playing_controller_selection.cpp  the first selection, reload, release and the audio-clear drain
//   now_playing_controller_support.cpp    the support session's playback commands
// Only those files include this header.

#include "features/player/data/session/now_playing_controller.h"

#include "core/async/errors.h"
#include "core/async/spawn.h"
#include "core/async/with_timeout.h"
#include "core/network/transport_failure.h"
#include "features/player/data/audio/player_deck.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/persistence/playback_queue_recorder.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/player/data/volume/volume_controller.h"
#include "core/utils/argument_error.h"

#include <algorithm>

namespace qavi::now_playing_detail {

inline const QString kTag = QStringLiteral("player.nowPlaying");

inline qint64 wholeMs(Duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The error a failure is classified by: the transport error under an engine source failure.
inline std::exception_ptr explainingCause(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const PlaybackSourceFailure &failure) {
        return failure.cause() ? failure.cause() : error;
    } catch (...) {
    }
    return error;
}

// The failure came from the output rather than from the track: the output refused the audio, or
// the output monitor already knows that no output is there.
inline bool blamesTheOutput(const std::exception_ptr &error, const AudioOutputPort *output)
{
    return isOutputRefusal(error) || (output && output->status() == AudioOutputStatus::unavailable);
}

template<typename E>
bool holds(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
    }
    return false;
}

inline bool endedBeforeAudio(const std::exception_ptr &error)
{
    if (holds<PlaybackEndedBeforeAudio>(error))
        return true;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const PlaybackSourceFailure &failure) {
        return holds<PlaybackEndedBeforeAudio>(failure.error());
    } catch (...) {
    }
    return false;
}

} // namespace qavi::now_playing_detail

namespace qavi {

// A member template used by every part of the class, so it is defined where they all see it.
template<typename Transform>
void NowPlayingController::update(Transform transform)
{
    if (!m_state.value()) {
        m_logger.warn(now_playing_detail::kTag, QStringLiteral("now-playing update dropped: state holds no value"));
        return;
    }
    NowPlaying next = *m_state.value();
    transform(next);
    m_state.set(std::move(next));
}

} // namespace qavi
