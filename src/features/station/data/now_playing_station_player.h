/*
 * Gives station code its playback commands, queries and change notices through StationPlayerPort,
 * with slot requests going to the slot port and the rest to the controller.
 */
#pragma once

#include "features/station/domain/station_player_port.h"

namespace qavi {

class NowPlayingController;
class PlaybackSlotPort;

// The station's view of the device's now-playing controller and playback slot session. Borrows
// both, which outlive it.
class NowPlayingStationPlayer final : public StationPlayerPort {
public:
    // References rule out null at construction, and the methods rely on that: they use both
    // pointers without a check.
    NowPlayingStationPlayer(NowPlayingController &controller, PlaybackSlotPort &slots)
        : m_controller(&controller), m_slots(&slots)
    {
    }

    Task<> applyResolvedChannel(PlaybackContext context, bool reseat, std::optional<PlaybackSlotAdmission> slotAdmission,
                                PlaybackIntent startIntent) override;
    void pause() override;
    // The admission it yields is of the type that applyResolvedChannel() accepts as slotAdmission.
    Task<PlaybackSlotAdmission> ensureSlot(QString channelId) override;
    void setShuffle(bool enabled) override;
    void setLoopAll(bool loopAll) override;
    std::optional<NowPlaying> settled() const override;
    QString currentChannelId() const override;
    PlayerPlaybackOptions options() const override;
    // The listener is called without arguments; settled(), currentChannelId() and options() give
    // the values to read.
    StreamSubscription onStateChanged(std::function<void()> listener) override;
    StreamSubscription onOptionsChanged(std::function<void()> listener) override;
    StreamSubscription onTransition(std::function<void(const PlayerTransitionEvent &)> listener) override;

private:
    NowPlayingController *m_controller;
    PlaybackSlotPort *m_slots;
};

} // namespace qavi
