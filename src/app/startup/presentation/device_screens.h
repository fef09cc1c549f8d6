#pragma once

#include "app/startup/presentation/app_shell.h"
#include "app/startup/presentation/device_shared_state.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/settings/presentation/settings_screen.h"
#include "features/storage/data/storage_controller.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace qavi {

class AudioOutputPlatform;
class CacheCapacityController;
class DeviceLogout;
class DeviceScope;
class DeviceTokenSource;
class DeviceTokenValue;
class DiagnosticsRequestController;
class DiagnosticsUploadController;
class PlayerUiModel;
class SignOutRevocation;
class StationPlaybackController;
class SupportSessionController;

// What the screens of a paired device use that the device scope does not hand out yet. Each part
// left empty leaves its banner, gate, card or step out (a sign-out step: skipped).
struct DeviceScreenExtras {
    SupportSessionController *support = nullptr;
    DiagnosticsRequestController *diagnosticsRequests = nullptr;
    // The settings card "Send error report".
    DiagnosticsUploadController *diagnosticsUpload = nullptr;
    const ValueNotifier<PlaybackIssueDisplayState> *playbackIssues = nullptr;
    std::function<void(PlaybackIssueCategory)> dismissPlaybackIssue;
    PlaybackIssueReportPorts issueReports;
    StationPlaybackController *station = nullptr;
    // Removes every cached and downloaded track; none: the clear reports a failure.
    StorageController::ClearAllAudioData clearAllAudioData;
    // Reads the downloads list again after a clear.
    StorageController::ReloadDownloads reloadDownloads;
    // The limit of a cache this device shares with other players (the playback host's), which
    // outlives the screens; none: the screens keep a limit controller of their own.
    CacheCapacityController *sharedCacheCapacity = nullptr;
    // Sign-out: what waits for the service under this pairing.
    std::function<Task<>()> discardQueuedReports;
    std::function<Task<>()> discardQueuedDiagnostics;
    // Settings cards after the consent card; none: the error report and support session cards of the
    // parts above.
    std::function<QList<QWidget *>(QWidget *parent, const AppLocalizations &l10n)> moreDiagnosticsCards;
    // Starts what keeps the device live while its shell shows (control, health, support).
    std::function<void()> startLiveParts;
};

// The one place that takes those parts from the device scope.
DeviceScreenExtras deviceScreenExtras(DeviceScope &device);

// The screens' own objects of one paired device: the player's view model, the storage and cache
// capacity controllers and the sign-out. Built when the device scope appears, destroyed before it
// goes (after the screens that use them). Every page of the device is built over these, never over
// the process: what names the device (its id, its token) comes from here, so that a page of one
// player of the playback host cannot act for the single player's pairing or another player.
class DeviceScreens {
public:
    DeviceScreens(DeviceScope &device, DeviceScreenExtras extras);
    DeviceScreens(const DeviceScreens &) = delete;
    DeviceScreens &operator=(const DeviceScreens &) = delete;
    ~DeviceScreens();

    DeviceScope &device() const { return m_device; }
    const DeviceScreenExtras &extras() const { return m_extras; }
    PlayerUiModel &player() const { return *m_player; }
    AudioOutputPlatform &outputPlatform() const { return *m_outputPlatform; }
    CacheCapacityController &cacheCapacity() const { return *m_capacityInUse; }
    StorageController &storage() const { return *m_storage; }
    DeviceLogout &logout() const { return *m_logout; }
    const ValueNotifier<DeviceSettingsView> &identity() const { return m_identity; }

    // The id of the device the screens act for: a player of the playback host is the device its
    // host recorded; the single player follows its paired-device record (none while there is none).
    const ValueNotifier<std::optional<QString>> &deviceId() const { return m_deviceId; }
    // The same, read when called; it may be kept by work that outlives the screens.
    const std::function<std::optional<QString>()> &deviceIdReader() const { return m_readDeviceId; }
    // The device token as the pages follow it: the single player's as the process reads it; a
    // player of the playback host has its own, fixed for the life of its scope.
    DeviceTokenSource &deviceTokens() const { return *m_tokens; }
    // What several pages of this device share while one holds it.
    DeviceSharedState &sharedState() { return m_shared; }

    // The shell's parts of this device.
    AppShellServices shellServices() const;
    // The settings screen's parts of this device and of the installation.
    SettingsScreenParts settingsParts() const;

private:
    void syncIdentity();

    DeviceScope &m_device;
    DeviceScreenExtras m_extras;
    std::unique_ptr<QObject> m_context;
    std::unique_ptr<AudioOutputPlatform> m_outputPlatform;
    std::unique_ptr<PlayerUiModel> m_player;
    std::unique_ptr<CacheCapacityController> m_capacity;
    CacheCapacityController *m_capacityInUse = nullptr;
    std::unique_ptr<StorageController> m_storage;
    std::unique_ptr<SignOutRevocation> m_revocation;
    std::unique_ptr<DeviceLogout> m_logout;
    ValueNotifier<DeviceSettingsView> m_identity;
    std::function<std::optional<QString>()> m_readDeviceId;
    ValueNotifier<std::optional<QString>> m_deviceId;
    std::unique_ptr<DeviceTokenValue> m_ownTokens;
    DeviceTokenSource *m_tokens = nullptr;
    DeviceSharedState m_shared;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
