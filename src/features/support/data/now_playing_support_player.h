#pragma once

#include "features/support/domain/support_playback_ports.h"

namespace qavi {

class NowPlayingController;
class OwnSchedule;
class VolumeController;

// The player as support playback sees it. Borrows the controller and the volume, which outlive it.
class NowPlayingSupportPlayer final : public SupportPlayerPort {
public:
    NowPlayingSupportPlayer(NowPlayingController &controller, const VolumeController &volume)
        : m_controller(controller), m_volume(volume)
    {
    }

    SupportPlayerReading read() const override;
    Task<SupportPlaybackApplicationOutcome> apply(SupportPlaybackCommand command) override;
    void markManualChannelSource() override;
    void markScheduleChannelSource(const QString &channelId, const QString &entryKey) override;
    Task<> drain() override;

private:
    NowPlayingController &m_controller;
    const VolumeController &m_volume;
};

// The own schedule as support playback sees it. Borrows the schedule, which outlives it.
class OwnScheduleSupportSource final : public SupportSchedulePort {
public:
    explicit OwnScheduleSupportSource(OwnSchedule &schedule) : m_schedule(schedule) {}

    Task<> refresh() override;
    std::optional<DeviceSchedule> current() const override;

private:
    OwnSchedule &m_schedule;
};

} // namespace qavi
