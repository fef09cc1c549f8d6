/*
 * Adapts the playback controller, the volume and the device's own schedule to the two ports that
 * support playback uses. read() collects several values into one record, while the other methods
 * pass straight through; those returning a task hand on the inner task without being coroutines
 * themselves.
 */
#include "features/support/data/now_playing_support_player.h"

#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/volume/volume_controller.h"
#include "features/schedule/data/own_schedule.h"

namespace qavi {

SupportPlayerReading NowPlayingSupportPlayer::read() const
{
    SupportPlayerReading reading;
    reading.currentChannelId = m_controller.currentChannelId();
    reading.attribution = m_controller.sourceAttribution().value();
    reading.options = m_controller.options();
    reading.volume = m_volume.value();
    // Before anything has settled, both settled fields keep their initial values. settledPlaying
    // reflects the settled intent, not whether sound is coming out.
    if (const auto &settled = m_controller.settled()) {
        reading.settledTrackId = settled->track.id;
        reading.settledPlaying = settled->intent == PlaybackIntent::playing;
    }
    return reading;
}

Task<SupportPlaybackApplicationOutcome> NowPlayingSupportPlayer::apply(SupportPlaybackCommand command)
{
    return m_controller.applySupportPlaybackCommand(std::move(command));
}

void NowPlayingSupportPlayer::markManualChannelSource()
{
    m_controller.markManualChannelSource();
}

void NowPlayingSupportPlayer::markScheduleChannelSource(const QString &channelId, const QString &entryKey)
{
    m_controller.markScheduleChannelSource(channelId, entryKey);
}

Task<> NowPlayingSupportPlayer::drain()
{
    return m_controller.whenSupportIdle();
}

Task<> OwnScheduleSupportSource::refresh()
{
    return m_schedule.refresh();
}

std::optional<DeviceSchedule> OwnScheduleSupportSource::current() const
{
    return m_schedule.current();
}

} // namespace qavi
