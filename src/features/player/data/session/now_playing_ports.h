#pragma once

// What the now-playing controller needs of its neighbours, as small seams: the device scope
// binds them to the real services, tests to scripted fakes.

#include "core/async/clock.h"
#include "core/async/task.h"
#include "features/player/domain/audio_output_status.h"
#include "features/player/domain/playback_slot_admission.h"

#include <QString>

#include <optional>

namespace qavi {

class PlaybackSessionController;
class AudioOutputMonitor;

// Takes one finished play for the play report.
class PlayReportSink {
public:
    virtual ~PlayReportSink() = default;
    virtual void enqueuePlay(const QString &channelId, UtcTime startedAt, qint64 listenedMs, const QString &sessionId,
                             const QString &trackId, bool offline) = 0;
};

// The service's playback slot around each start.
class PlaybackSlotPort {
public:
    virtual ~PlaybackSlotPort() = default;
    // Never fails: every failure is an admission outcome.
    virtual Task<PlaybackSlotAdmission> ensureSlot(QString channelId) = 0;
    virtual Task<> end() = 0;
    virtual std::optional<QString> heldSessionId() const = 0;
};

// The slot port over the device's playback session controller.
class SessionControllerSlotPort final : public PlaybackSlotPort {
public:
    explicit SessionControllerSlotPort(PlaybackSessionController &controller) : m_controller(controller) {}
    Task<PlaybackSlotAdmission> ensureSlot(QString channelId) override;
    Task<> end() override;
    std::optional<QString> heldSessionId() const override;

private:
    PlaybackSessionController &m_controller;
};

// Whether the machine has a sound output, and a fresh look when it seems to have none.
class AudioOutputPort {
public:
    virtual ~AudioOutputPort() = default;
    virtual AudioOutputStatus status() const = 0;
    virtual Task<AudioOutputStatus> check(AudioOutputCheckReason reason) = 0;
};

class MonitorAudioOutputPort final : public AudioOutputPort {
public:
    explicit MonitorAudioOutputPort(AudioOutputMonitor &monitor) : m_monitor(monitor) {}
    AudioOutputStatus status() const override;
    Task<AudioOutputStatus> check(AudioOutputCheckReason reason) override;

private:
    AudioOutputMonitor &m_monitor;
};

// The host side of a failed output route.
class OutputRouteRecoveryPort {
public:
    virtual ~OutputRouteRecoveryPort() = default;
    virtual void markLost(bool resumeWanted) = 0;
    virtual void requestRecovery() = 0;
};

// Whether a track plays without the network (held in the cache with its content key, the key
// recovered from an offline lease when allowed). Never fails: a failed check answers false.
class OfflineAvailabilityPort {
public:
    virtual ~OfflineAvailabilityPort() = default;
    virtual Task<bool> offlineAvailable(QString trackId, bool allowLeaseRecovery) = 0;
};

} // namespace qavi
