#pragma once

// What the now-playing controller needs of its neighbours, as small seams: the device scope
// binds them to the real services, tests to scripted fakes.

#include "core/async/clock.h"
#include "core/async/task.h"
#include "features/player/domain/audio_output_status.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/player/domain/playback_slot_admission.h"

#include <QString>

#include <functional>
#include <optional>

namespace qavi {

class PlaybackSessionController;
class AudioOutputMonitor;
class AudioOutputPlatform;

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
    // Calls `changed` on the event loop each time the outputs change, the sound server comes back
    // or answers again after a stall, until the returned function is called (none: nothing is
    // told).
    virtual std::function<void()> watchChanges(std::function<void()> changed)
    {
        Q_UNUSED(changed);
        return {};
    }
};

// The output port over the device's output monitor and, when given, the platform whose reports of
// changed outputs it follows.
class MonitorAudioOutputPort final : public AudioOutputPort {
public:
    explicit MonitorAudioOutputPort(AudioOutputMonitor &monitor, AudioOutputPlatform *platform = nullptr)
        : m_monitor(monitor), m_platform(platform)
    {
    }
    AudioOutputStatus status() const override;
    Task<AudioOutputStatus> check(AudioOutputCheckReason reason) override;
    std::function<void()> watchChanges(std::function<void()> changed) override;

private:
    AudioOutputMonitor &m_monitor;
    AudioOutputPlatform *m_platform;
};

// The host side of a failed output route. The host reads the player's wish to play from here
// when it brings the player back, so the player keeps it current, not only at the fault.
class OutputRouteRecoveryPort {
public:
    virtual ~OutputRouteRecoveryPort() = default;
    virtual void markLost() = 0;
    // The player plays on a new route (moved to another output): its lost route is over.
    virtual void markRestored() = 0;
    virtual void setResumeWanted(bool wanted) = 0;
    virtual void requestRecovery() = 0;
};

// Whether a track plays without the network (held in the cache with its content key, the key
// recovered from an offline lease when allowed). Never fails: a failed check answers false.
class OfflineAvailabilityPort {
public:
    virtual ~OfflineAvailabilityPort() = default;
    virtual Task<bool> offlineAvailable(QString trackId, bool allowLeaseRecovery) = 0;
};

// What this device saved of its last selection, for the first selection after a start.
class StoredSelectionPort {
public:
    virtual ~StoredSelectionPort() = default;
    virtual std::optional<ResumePoint> readResumePoint() const = 0;
    virtual std::optional<PlaybackQueueSnapshot> readQueueSnapshot() const = 0;
    // Forgets the resume point, the queue and the playhead.
    virtual void clear() = 0;
};

class PlaybackQueueRecorder;

// The stored selection over the device's resume store, queue store and queue recorder.
class PersistedSelectionPort final : public StoredSelectionPort {
public:
    PersistedSelectionPort(PlaybackResumeStore &resume, PlaybackQueueSnapshotStore &queue,
                           PlaybackQueueRecorder &recorder)
        : m_resume(resume), m_queue(queue), m_recorder(recorder)
    {
    }
    std::optional<ResumePoint> readResumePoint() const override { return m_resume.read(); }
    std::optional<PlaybackQueueSnapshot> readQueueSnapshot() const override { return m_queue.read(); }
    void clear() override;

private:
    PlaybackResumeStore &m_resume;
    PlaybackQueueSnapshotStore &m_queue;
    PlaybackQueueRecorder &m_recorder;
};

} // namespace qavi
