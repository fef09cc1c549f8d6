#pragma once

#include "core/logging/app_logger.h"

#include <QUrl>

#include <memory>

namespace qavi {

class AppLifecycle;
class AudioQualityController;
class Clock;
class CrossfadeController;
class CrossfadeEnabledFlag;
class MethodChannelRegistry;
class MethodChannelOsAutostartGateway;
class OsAutostartController;
class PendingDeviceRevokeRetrier;
class PendingDeviceRevokeSender;
class PendingDeviceRevokeStore;
class PreferencesStore;
class Scheduler;
class SecureStore;
class TimedNetworkAccess;
namespace music::v1 {
class DeviceServiceRevokeSender;
}

// The settings that belong to the installation rather than to one pairing: the two audio
// qualities, crossfade (and the flag the audio engine follows), launch at login, and the revokes
// that sign-outs could not deliver. Built once by the process scope.
class ProcessSettings {
public:
    // All borrowed; each outlives the settings.
    struct Inputs {
        PreferencesStore &preferences;
        MethodChannelRegistry &channels;
        SecureStore &secureStore;
        TimedNetworkAccess &network;
        QUrl apiBaseUrl;
        AppLifecycle &lifecycle;
        ScopedAppLogger logger;
        const Clock &clock;
        Scheduler &scheduler;
    };

    explicit ProcessSettings(Inputs inputs);
    ProcessSettings(const ProcessSettings &) = delete;
    ProcessSettings &operator=(const ProcessSettings &) = delete;
    ~ProcessSettings();

    AudioQualityController &streamQuality() const { return *m_streamQuality; }
    AudioQualityController &downloadQuality() const { return *m_downloadQuality; }
    CrossfadeController &crossfade() const { return *m_crossfade; }
    // Follows the crossfade setting as the screens show it: what the audio engine reads.
    CrossfadeEnabledFlag &crossfadeFlag() const { return *m_crossfadeFlag; }
    OsAutostartController &autostart() const { return *m_autostart; }
    PendingDeviceRevokeStore &pendingRevokes() const { return *m_pendingRevokes; }
    PendingDeviceRevokeRetrier &revokeRetrier() const { return *m_retrier; }

    // Reads launch at login, and delivers pending revokes now and whenever the app comes back to
    // the foreground. Called once, by the program (tests call it when they want it).
    void start();

private:
    Inputs m_in;
    std::unique_ptr<AudioQualityController> m_streamQuality;
    std::unique_ptr<AudioQualityController> m_downloadQuality;
    std::unique_ptr<CrossfadeController> m_crossfade;
    std::unique_ptr<CrossfadeEnabledFlag> m_crossfadeFlag;
    std::unique_ptr<MethodChannelOsAutostartGateway> m_autostartGateway;
    std::unique_ptr<OsAutostartController> m_autostart;
    std::unique_ptr<PendingDeviceRevokeStore> m_pendingRevokes;
    std::unique_ptr<music::v1::DeviceServiceRevokeSender> m_revokeRpc;
    std::unique_ptr<PendingDeviceRevokeSender> m_revokeSender;
    std::unique_ptr<PendingDeviceRevokeRetrier> m_retrier;
    std::unique_ptr<QObject> m_context;
};

} // namespace qavi
