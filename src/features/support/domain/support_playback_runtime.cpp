/*
 * Carries out the single steps that put the venue's playback back after support, and captures the
 * state such a restore starts from. Steps that change the player build a command and send it
 * through one helper, which turns any status but applied into an exception; the station has its
 * own port and the same test. Schedule steps share one occupancy calculation, made at the
 * estimated server time, so they fail while no estimate exists. Channel steps also record whether
 * the schedule or a manual choice put the channel on, and the capture uses that attribution to
 * name the source.
 */
#include "features/support/domain/support_playback_runtime.h"

#include "core/utils/argument_error.h"

#include <QTimeZone>

namespace qavi {

// The instant becomes wall-clock time in the schedule's own zone before the lookup: 18:00 UTC is
// looked up as 20:00 where the zone is two hours ahead. The device's own zone plays no part.
ScheduleOccupancy supportScheduleOccupancyAt(const DeviceSchedule &schedule, UtcTime at)
{
    const QTimeZone zone(schedule.timezone.toUtf8());
    // QTimeZone gives an invalid object for an unknown id instead of throwing, so the check has to
    // be made here.
    if (!zone.isValid())
        throw StateError(QStringLiteral("unknown schedule time zone"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return desiredAt(schedule.entries, QDateTime::fromMSecsSinceEpoch(ms, zone));
}

UtcTime SupportPlaybackRuntime::requireServerNow() const
{
    const auto now = m_deps.clock->serverNow();
    if (!now)
        throw StateError(QStringLiteral("support server time is unavailable"));
    return *now;
}

Task<> SupportPlaybackRuntime::applyOrFail(SupportPlaybackCommand command)
{
    const auto outcome = co_await m_deps.player->apply(std::move(command));
    if (outcome.status != SupportPlaybackApplicationStatus::applied)
        throw StateError(QStringLiteral("playback restoration was rejected"));
}

Task<SupportAuthoritativeScheduleState> SupportPlaybackRuntime::refreshSchedule()
{
    co_await m_deps.schedule->refresh();
    // Taken after the await, because the refresh may last a while and the occupancy must be judged
    // at the present moment. It stands outside the try: a missing server time fails the step,
    // whereas an unusable schedule merely counts as none.
    const UtcTime now = requireServerNow();
    const auto schedule = m_deps.schedule->current();
    if (!schedule || !schedule->enabled || schedule->entries.isEmpty())
        co_return SupportAuthoritativeScheduleState{};
    try {
        const auto occupancy = supportScheduleOccupancyAt(*schedule, now);
        // In a gap the state stays enabled without a channel, which keeps it distinct from a
        // schedule that is off or absent.
        SupportAuthoritativeScheduleState state{true, std::nullopt};
        if (!occupancy.isGap())
            state.channelId = occupancy.channelId;
        co_return state;
    } catch (const std::exception &) {
        co_return SupportAuthoritativeScheduleState{};
    }
}

Task<> SupportPlaybackRuntime::restoreScheduleChannel(QString channelId)
{
    // Schedule and time are read anew, since both may have moved on after refreshSchedule. If A's
    // entry has ended and B now holds the slot, restoring A is refused.
    const auto schedule = m_deps.schedule->current();
    if (!schedule || !schedule->enabled)
        throw StateError(QStringLiteral("authoritative schedule is unavailable"));
    const UtcTime now = requireServerNow();
    const auto occupancy = supportScheduleOccupancyAt(*schedule, now);
    if (occupancy.isGap() || occupancy.channelId != channelId)
        throw StateError(QStringLiteral("authoritative schedule changed"));
    SupportPlaybackCommand command = SupportPlaybackSetChannel{channelId};
    co_await applyOrFail(std::move(command));
    // The channel may have changed during the await; marking it regardless would tie this entry's
    // key to playback it did not start.
    if (m_deps.player->read().currentChannelId == channelId)
        m_deps.player->markScheduleChannelSource(channelId, occupancy.entryKey);
}

Task<> SupportPlaybackRuntime::restoreChannel(QString channelId)
{
    SupportPlaybackCommand command = SupportPlaybackSetChannel{channelId};
    co_await applyOrFail(std::move(command));
    m_deps.player->markManualChannelSource();
}

Task<> SupportPlaybackRuntime::restoreStation(QString stationId)
{
    if (!m_deps.station)
        throw StateError(QStringLiteral("station restoration was rejected"));
    auto play = m_deps.station->playForSupport(stationId);
    const auto outcome = co_await std::move(play);
    if (outcome.status != SupportPlaybackApplicationStatus::applied)
        throw StateError(QStringLiteral("station restoration was rejected"));
}

Task<> SupportPlaybackRuntime::setLoopAll(bool loopAll)
{
    // The mode command sets loop and shuffle together, so the current shuffle flag is read and
    // sent back to keep it; setShuffle does the same for loop.
    const auto options = m_deps.player->read().options;
    SupportPlaybackCommand command = SupportPlaybackSetMode{loopAll, options.shuffleEnabled};
    co_await applyOrFail(std::move(command));
}

Task<> SupportPlaybackRuntime::setShuffle(bool enabled)
{
    const auto options = m_deps.player->read().options;
    SupportPlaybackCommand command = SupportPlaybackSetMode{options.loopMode == VenueLoopMode::all, enabled};
    co_await applyOrFail(std::move(command));
}

Task<> SupportPlaybackRuntime::setVolume(int percent)
{
    SupportPlaybackCommand command = SupportPlaybackSetVolume{percent};
    co_await applyOrFail(std::move(command));
}

Task<> SupportPlaybackRuntime::setPlaying(bool playing)
{
    SupportPlaybackCommand command = SupportPlaybackPause{};
    if (playing)
        command = SupportPlaybackPlay{};
    co_await applyOrFail(std::move(command));
}

Task<> SupportPlaybackRuntime::drain()
{
    co_await m_deps.player->drain();
    if (m_deps.station)
        co_await m_deps.station->drainOperations();
}

SupportPlaybackSnapshot SupportPlaybackRuntime::snapshot(const QString &supportSessionId,
                                                         const QString &clientInstanceId)
{
    // An unset getter counts as unpaired, just like an empty id.
    const QString pairingId = m_deps.pairingId ? m_deps.pairingId() : QString();
    if (pairingId.isEmpty())
        throw ArgumentError(QStringLiteral("pairingId"), QStringLiteral("no device is paired"));
    if (clientInstanceId.isEmpty())
        throw ArgumentError(QStringLiteral("clientInstanceId"), QStringLiteral("must not be empty"));
    const auto schedule = m_deps.schedule ? m_deps.schedule->current() : std::nullopt;
    const UtcTime now = requireServerNow();

    SupportPlaybackCaptureInput in;
    in.pairingId = pairingId;
    in.supportSessionId = supportSessionId;
    in.clientInstanceId = clientInstanceId;
    in.capturedAt = now;
    if (schedule) {
        // A schedule whose occupancy cannot be worked out is left out, and the capture goes on
        // with the player and station state.
        try {
            const auto occupancy = supportScheduleOccupancyAt(*schedule, now);
            in.schedule = SupportScheduleProjection{pairingId, schedule->version, schedule->timezone,
                                                    occupancy.entryKey, schedule->enabled};
        } catch (const std::exception &) {
            in.schedule.reset();
        }
    }
    const SupportPlayerReading player = m_deps.player->read();
    const SupportStationReading station = m_deps.station ? m_deps.station->read() : SupportStationReading{};
    const bool stationRunning = station.stationId && !station.stationId->isEmpty() && !station.stopped;
    // An attribution counts only for the channel it was made for: one recorded for A while B is
    // current gives no source.
    const bool attributed =
        !player.currentChannelId.isEmpty() && player.attribution.channelId == player.currentChannelId;
    // A running station wins over any channel attribution the player still holds, and the player's
    // channel id is then not captured.
    if (stationRunning)
        in.source = SupportPlaybackSource::station;
    else if (attributed && player.attribution.kind == PlaybackSourceKind::scheduleChannel)
        in.source = SupportPlaybackSource::schedule;
    else if (attributed && player.attribution.kind == PlaybackSourceKind::manualChannel)
        in.source = SupportPlaybackSource::channel;
    else
        in.source = SupportPlaybackSource::none;
    if (in.source == SupportPlaybackSource::schedule || in.source == SupportPlaybackSource::channel)
        in.channelId = player.currentChannelId;
    if (in.source == SupportPlaybackSource::station) {
        in.stationId = station.stationId;
        in.stationVersion = station.stationVersion;
        in.stationBlockId = station.stationBlockId;
    }
    in.currentTrackId = player.settledTrackId;
    in.volumePercent = supportVolumePercent(player.volume.level, player.volume.muted);
    in.loopAll = player.options.loopMode == VenueLoopMode::all;
    in.shuffleEnabled = player.options.shuffleEnabled;
    // Without a source there is nothing to resume, so the flag stays false even if the player
    // reports playing.
    in.intendedPlaying = in.source != SupportPlaybackSource::none && player.settledPlaying;
    return SupportPlaybackSnapshot::capture(std::move(in));
}

} // namespace qavi
