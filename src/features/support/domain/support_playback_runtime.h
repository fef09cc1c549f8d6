#pragma once

#include "features/support/domain/support_playback_ports.h"
#include "features/support/domain/support_playback_snapshot.h"
#include "features/support/domain/support_session.h"

#include <functional>

namespace qavi {

// What the own schedule demands now, as the restore reads it.
struct SupportAuthoritativeScheduleState {
    bool enabled = false;
    std::optional<QString> channelId;

    bool hasActiveChannel() const { return enabled && channelId && !channelId->isEmpty(); }
    bool operator==(const SupportAuthoritativeScheduleState &) const = default;
};

// The single playback steps of a restore; each fails with a fixed text.
class SupportPlaybackRestorationPort {
public:
    virtual ~SupportPlaybackRestorationPort() = default;
    virtual Task<SupportAuthoritativeScheduleState> refreshSchedule() = 0;
    virtual Task<> restoreScheduleChannel(QString channelId) = 0;
    virtual Task<> restoreChannel(QString channelId) = 0;
    virtual Task<> restoreStation(QString stationId) = 0;
    virtual Task<> setLoopAll(bool loopAll) = 0;
    virtual Task<> setShuffle(bool enabled) = 0;
    virtual Task<> setVolume(int percent) = 0;
    virtual Task<> setPlaying(bool playing) = 0;
    virtual Task<> drain() = 0;
    // The live player's state as a snapshot for that session.
    virtual SupportPlaybackSnapshot snapshot(const QString &supportSessionId, const QString &clientInstanceId) = 0;
};

// Performs the steps through the player, the station controller and the own schedule. Borrows
// every port and the clock; all outlive it. The station port may be absent (no station running).
class SupportPlaybackRuntime final : public SupportPlaybackRestorationPort {
public:
    struct Dependencies {
        SupportPlayerPort *player = nullptr;
        SupportStationPort *station = nullptr;
        SupportSchedulePort *schedule = nullptr;
        const SupportServerClock *clock = nullptr;
        std::function<QString()> pairingId;
    };

    explicit SupportPlaybackRuntime(Dependencies dependencies) : m_deps(std::move(dependencies)) {}

    Task<SupportAuthoritativeScheduleState> refreshSchedule() override;
    Task<> restoreScheduleChannel(QString channelId) override;
    Task<> restoreChannel(QString channelId) override;
    Task<> restoreStation(QString stationId) override;
    Task<> setLoopAll(bool loopAll) override;
    Task<> setShuffle(bool enabled) override;
    Task<> setVolume(int percent) override;
    Task<> setPlaying(bool playing) override;
    Task<> drain() override;
    SupportPlaybackSnapshot snapshot(const QString &supportSessionId, const QString &clientInstanceId) override;

private:
    UtcTime requireServerNow() const;
    Task<> applyOrFail(SupportPlaybackCommand command);

    Dependencies m_deps;
};

} // namespace qavi
