#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/downloads/domain/audio_data_clear.h"

#include <QObject>

#include <memory>

namespace qavi {

class AudioDataClearService;
class DeviceControl;
class DevicePlayer;
class DeviceProgramme;
class DownloadsController;
class GatewayClient;
class HealthDiagnosticsCoordinator;
class NextTrackCachedWatcher;
class PlaybackHealthInputsProvider;
class PlaybackIssueDisplayController;
class ProcessScope;
class ProgramPlaybackIssues;
class ScheduleGapWatcher;

// The clearing of all of the device's audio data. The clear needs the player's cache and download
// records, which load in the background: a clear asked for before waits for them.
class DeviceAudioDataClear {
public:
    // What the clear closes besides the player: support's hold (the device control's drain for a
    // local override) and the diagnostic runs (none while diagnostics are not built).
    struct Inputs {
        ProcessScope &process;
        DevicePlayer &player;
        DeviceProgramme &programme;
        DeviceControl &control;
        std::function<HealthDiagnosticsCoordinator *()> diagnostics;
    };

    explicit DeviceAudioDataClear(Inputs inputs);
    DeviceAudioDataClear(const DeviceAudioDataClear &) = delete;
    DeviceAudioDataClear &operator=(const DeviceAudioDataClear &) = delete;
    ~DeviceAudioDataClear();

    // Clears the cache, the content keys and the download records; a second call while one runs
    // joins it. Fails with AudioDataClearException when a step failed, or with the reason the
    // player could not be built.
    Task<AudioDataClearResult> clear();
    bool isRunning() const;
    // The number of clears started.
    qint64 generation() const;

private:
    class SupportPort;
    class HealthPort;
    class StationPort;

    Task<std::shared_ptr<AudioDataClearService>> service();

    Inputs m_in;
    std::unique_ptr<SupportPort> m_support;
    std::unique_ptr<HealthPort> m_health;
    std::unique_ptr<StationPort> m_station;
    // Built on first use, once the player's cache has loaded; the ports below live as long.
    std::vector<std::shared_ptr<void>> m_ports;
    // A running clear keeps the service alive.
    std::shared_ptr<AudioDataClearService> m_service;
};

// How the device's playback is doing as the venue sees it, and what it keeps: the health inputs
// (the player, the gateway, the audio output, whether the next track is cached, whether the
// schedule is in a gap), the playback issue banner's display controller, the downloads
// controller and the clearing of all audio data.
class DevicePlaybackCare {
public:
    struct Inputs {
        ProcessScope &process;
        GatewayClient &gateway;
        DevicePlayer &player;
        DeviceProgramme &programme;
        DeviceControl &control;
        std::function<HealthDiagnosticsCoordinator *()> diagnostics;
        ScopedAppLogger logger;
        // The program's banner, which this device feeds while it lives; none: the device has a
        // banner of its own.
        ProgramPlaybackIssues *programIssues = nullptr;
    };

    explicit DevicePlaybackCare(Inputs inputs);
    DevicePlaybackCare(const DevicePlaybackCare &) = delete;
    DevicePlaybackCare &operator=(const DevicePlaybackCare &) = delete;
    ~DevicePlaybackCare();

    PlaybackHealthInputsProvider &healthInputs() const { return *m_inputs; }
    PlaybackIssueDisplayController &playbackIssues() const { return *m_issueDisplay; }
    DownloadsController &downloads() const { return *m_downloads; }
    DeviceAudioDataClear &audioDataClear() const { return *m_clear; }

    // Stops following the player and its neighbours. Called once, before the player stops.
    void shutdown();

private:
    Task<> followCache();

    DevicePlayer &m_player;
    std::unique_ptr<PlaybackHealthInputsProvider> m_inputs;
    std::unique_ptr<ScheduleGapWatcher> m_scheduleGap;
    std::unique_ptr<NextTrackCachedWatcher> m_nextTrack;
    std::unique_ptr<PlaybackIssueDisplayController> m_issues;   // a banner of the device's own
    ProgramPlaybackIssues *m_programIssues = nullptr;
    PlaybackIssueDisplayController *m_issueDisplay = nullptr;
    std::unique_ptr<DownloadsController> m_downloads;
    std::unique_ptr<DeviceAudioDataClear> m_clear;
    // Scopes the signal connections: gone first, at shutdown or destruction.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
