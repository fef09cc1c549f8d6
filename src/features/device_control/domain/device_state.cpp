/*
 * Turns a snapshot of player, station and support inputs into the device state message and decides
 * whether two such messages differ in substance. Both steps are pure functions of their arguments,
 * apart from the constant app version. A field added to the builder also needs a decision in the
 * comparison, or its changes go unnoticed there.
 */
#include "features/device_control/domain/device_state.h"

#include "core/platform/platform_identity.h"
#include "gen/qavi/music/v1/wire_conversions.h"

#include <cmath>
#include <limits>

namespace qavi {

namespace v1 = music::v1;

int deviceVolumePercent(std::optional<double> engineVolume)
{
    if (!engineVolume)
        return 100;
    // For example, 0.125 becomes 12.5 and is reported as 13.
    return int(std::lround(*engineVolume * 100.0));
}

v1::DeviceState buildDeviceState(const DeviceStateInputs &inputs)
{
    v1::DeviceState state;
    state.set_channel_id(inputs.channelId.toStdString());
    // While nothing is settled, the track fields, playing and position keep their protobuf
    // defaults: empty, false and 0.
    if (inputs.settled) {
        const NowPlaying &now = *inputs.settled;
        state.set_track_id(now.track.id.toStdString());
        // Follows what the player is meant to do, not whether sound is coming out.
        state.set_playing(now.intent == PlaybackIntent::playing);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.position).count();
        // A negative position becomes 0 and one beyond 2147483647 ms is capped, so the narrowing
        // to int cannot overflow.
        state.set_position_ms(int(std::clamp<qint64>(ms, 0, std::numeric_limits<qint32>::max())));
        state.set_track_title(now.track.title.toStdString());
    }
    state.set_volume(inputs.volumePercent);
    state.set_offline(false);
    *state.mutable_reported_at() = v1::toTimestamp(inputs.now);
    // A loop mode other than all is sent as off.
    state.mutable_play_mode()->set_loop(inputs.options.loopMode == VenueLoopMode::all ? v1::LOOP_MODE_ALL
                                                                                     : v1::LOOP_MODE_OFF);
    state.mutable_play_mode()->set_shuffle(inputs.options.shuffleEnabled);
    state.set_app_version(platform::kAppVersion);
    if (inputs.station && !inputs.station->stopped) {
        state.set_station_id(inputs.station->stationId.toStdString());
        state.set_station_version(inputs.station->version);
        state.set_station_block_id(inputs.station->blockId.toStdString());
        state.set_station_local_date(inputs.station->localDate.toStdString());
    }
    // Derived from the id: without a client instance id, commands could not be addressed to this
    // process.
    state.set_supports_support_sessions(!inputs.clientInstanceId.isEmpty());
    state.set_client_instance_id(inputs.clientInstanceId.toStdString());
    state.set_active_support_session_id(inputs.activeSupportSessionId.toStdString());
    state.set_support_session_state(inputs.supportState);
    return state;
}

// The same track at 10 and at 15 seconds counts as the same state, while a pause or a new station
// version does not.
bool isSameMaterialDeviceState(const v1::DeviceState &a, const v1::DeviceState &b)
{
    return a.channel_id() == b.channel_id() && a.track_id() == b.track_id() && a.playing() == b.playing()
        && a.volume() == b.volume() && a.offline() == b.offline() && a.play_mode().loop() == b.play_mode().loop()
        && a.play_mode().shuffle() == b.play_mode().shuffle() && a.station_id() == b.station_id()
        && a.station_version() == b.station_version() && a.station_local_date() == b.station_local_date()
        && a.supports_support_sessions() == b.supports_support_sessions()
        && a.client_instance_id() == b.client_instance_id()
        && a.active_support_session_id() == b.active_support_session_id()
        && a.support_session_state() == b.support_session_state();
}

} // namespace qavi
