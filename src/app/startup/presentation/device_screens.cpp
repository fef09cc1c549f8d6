/*
 * Builds what the screens of one device share and hands it out as two bundles, one for the app
 * shell and one for the settings page. The constructor sets up the player model, cache capacity,
 * storage card, sign-out steps and the source of the device's identity, in that order, and starts
 * two background tasks. Whether the device scope has runtime parts decides the mode: with them the
 * identity is fixed and no sign-out is offered, without them both follow the process's pairing.
 * The bundles mostly carry borrowed pointers, so they must not be used after this object or the
 * device scope is gone.
 */
#include "app/startup/presentation/device_screens.h"

#include "app/scope/device_player.h"
#include "app/scope/device_remote_control.h"
#include "app/scope/device_scope_host.h"
#include "app/scope/device_support.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/scope/process_settings.h"
#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/images/cover_image_loader.h"
#include "core/logging/app_logger.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/timed_network_access.h"
#include "core/platform/app_lifecycle.h"
#include "core/scope/device_token_source.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/preferences_store.h"
#include "core/utils/argument_error.h"
#include "features/device_control/data/device_control.h"
#include "features/pairing/data/device_remote_datasource.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/output/audio_output_platform.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/session/playback_pairing_hooks.h"
#include "features/player/data/session/playback_session_controller.h"
#include "features/player/presentation/player_ui_model.h"
#include "features/settings/data/device_logout.h"
#include "features/settings/data/pending_device_revoke_retrier.h"
#include "features/settings/data/playback_settings.h"
#include "features/settings/data/settings_repository.h"
#include "features/settings/domain/device_settings.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/health/presentation/diagnostics_controllers.h"
#include "features/health/presentation/diagnostics_screens.h"
#include "features/station/data/station_playback_controller.h"
#include "features/support/presentation/support_session_strips.h"
#include "features/device_control/domain/support_local_action_runner.h"

#include <stdexcept>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("settings");

// The device's cache once the player has opened it.
Task<TrackCacheManager *> openedCache(DevicePlayer *player)
{
    // Waiting comes first because the cache is looked up only after the engine is ready. A failed
    // engine start passes on to the caller; a ready engine without a cache fails here, so a
    // returned pointer is never null. The player keeps ownership of it.
    co_await player->engineReady();
    if (!player->cache())
        throw std::runtime_error("The audio cache is not open");
    co_return player->cache().get();
}

Task<> noteBuildEnded(DevicePlayer *player, std::weak_ptr<int> life, PlayerUiModel *model)
{
    try {
        co_await player->engineReady();
    } catch (...) {
        // The controller keeps its own failure; the model shows it.
    }
    // The screens may have been destroyed during the wait, and the model with them, so it is
    // touched only while the life token still exists. A failed build is reported as ended too.
    if (!life.expired())
        model->noteBuildEnded();
}

Task<> loadStorage(StorageController *storage, std::weak_ptr<int> life)
{
    try {
        co_await storage->load();
    } catch (...) {
        // The card shows the error the view carries.
    }
    Q_UNUSED(life);
}

// The call keeps its own transport: after the sign-out's time limit it may still run while the
// token is cleared and the device scope (with its transports) is gone; a late "unauthenticated"
// answer then reaches this transport, whose reaction clears only a token that is still current.
Task<> revokeSelf(std::unique_ptr<AuthorizedApiTransport> transport, QString deviceId)
{
    // The temporary datasource lives until the awaited call has finished, because the await is
    // part of the same full expression.
    co_await DeviceRemoteDatasource(*transport).revokeSelf(std::move(deviceId));
}

Task<std::optional<QString>> pairedDeviceIdOf(PairedDeviceController *paired)
{
    // Reads the record when the step runs, not when the steps are put together. No record gives an
    // empty id rather than an error.
    const auto record = paired->current();
    if (!record)
        co_return std::nullopt;
    co_return record->deviceId;
}

// The co_return after the throw is never reached, but it makes this a coroutine: the error then
// travels in the returned task instead of leaving the call itself. Callers can return this in
// place of a real step.
Task<> endedWithThePairing(QString what)
{
    throw StateError(what + u" ended with the device's pairing");
    co_return;
}

Task<> clearAllUnavailable()
{
    throw std::runtime_error("Clearing audio data is not available on this device yet");
    co_return;
}

} // namespace

// The device is borrowed and must outlive this object. The context object exists only to bound the
// signal connection made at the end.
DeviceScreens::DeviceScreens(DeviceScope &device, DeviceScreenExtras extras)
    : m_device(device), m_extras(std::move(extras)), m_context(std::make_unique<QObject>())
{
    ProcessScope &process = device.process();
    DevicePlayer *player = &device.player();

    m_outputPlatform = std::make_unique<MethodChannelAudioOutputPlatform>(process.channels());
    m_player = std::make_unique<PlayerUiModel>(player->nowPlaying(), device.remoteControl().localActions(),
                                               player->volume());
    spawn(noteBuildEnded(player, m_life, m_player.get()), QStringLiteral("player.ui"));

    // Both the capacity and the storage controller get this function instead of a cache pointer,
    // as the cache may not be open yet while the constructor runs. Each call waits for the engine
    // again.
    auto cache = [player] { return openedCache(player); };
    // A capacity controller supplied from outside is used as it is and stays owned there;
    // otherwise one is created here. Later code goes through m_capacityInUse, which is right in
    // both cases.
    if (m_extras.sharedCacheCapacity) {
        m_capacityInUse = m_extras.sharedCacheCapacity;
    } else {
        m_capacity = std::make_unique<CacheCapacityController>(process.preferences(), cache);
        m_capacityInUse = m_capacity.get();
    }
    StorageController::ClearAllAudioData clearAll = m_extras.clearAllAudioData;
    // Without a clear function the attempt fails with a clear message, so the user is not told
    // that data was removed. A missing reload, by contrast, simply completes, since there is no
    // list to refresh.
    if (!clearAll) {
        clearAll = []() -> Task<AudioDataClearResult> {
            co_await clearAllUnavailable();
            co_return AudioDataClearResult{};
        };
    }
    StorageController::ReloadDownloads reload = m_extras.reloadDownloads;
    if (!reload)
        reload = []() -> Task<> { co_return; };
    m_storage = std::make_unique<StorageController>(cache, std::move(clearAll), std::move(reload));
    spawn(loadStorage(m_storage.get(), m_life), kTag);

    // Sign-out, in the order the logout runs its steps.
    const ScopedAppLogger logger = device.logger();
    m_revocation = std::make_unique<SignOutRevocation>(process.settings().pendingRevokes(), logger, process.clock(),
                                                       process.scheduler());
    // The steps capture the objects they need and never this object, so a running step does not
    // reach into the screens.
    DeviceLogout::Steps steps;
    PairedDeviceController *paired = &process.pairedDevices();
    DeviceTokenController *tokens = &process.deviceTokenController();
    Scheduler *scheduler = &process.scheduler();
    steps.pairedDeviceId = [paired] { return pairedDeviceIdOf(paired); };
    steps.deviceToken = [tokens, scheduler] {
        return settledDeviceToken(*tokens, *scheduler, DeviceLogout::kTokenLoadLimit);
    };
    // The steps that reach the device's services see the scope end (holding its end back covers
    // the usual case; a process that quits meanwhile does not wait): once it began to end, a step
    // is skipped with its warning.
    const std::weak_ptr<const void> life = device.life();
    if (!device.runtimeParts()) {
        DeviceScopeHost *scopes = &process.deviceScopes();
        steps.holdDevice = [scopes] { return scopes->holdEnd(); };
    }
    // A plain function that returns a task without awaiting, so nothing depends on this closure
    // once it has returned. The scope is checked here and again inside each callback, because it
    // can end between the two. A late pause is skipped silently, while a late slot end gives a
    // failed task.
    steps.haltPlaybackAndReleaseSlot = [life, player, scheduler, logger]() -> Task<> {
        if (life.expired())
            return endedWithThePairing(QStringLiteral("the device's player"));
        SignOutPlaybackSteps playback;
        playback.haltPlayer = [life, player] {
            if (!life.expired())
                player->nowPlaying().pause();
        };
        playback.endSlot = [life, player] {
            return life.expired() ? endedWithThePairing(QStringLiteral("the device's playback slot"))
                                  : player->playbackSession().end();
        };
        return haltPlaybackAndReleaseSlot(std::move(playback), *scheduler, logger);
    };
    DeviceSupport *support = &device.support();
    steps.endSupportSession = [life, support] {
        return life.expired() ? endedWithThePairing(QStringLiteral("the device's support session"))
                              : support->endForSignOut();
    };
    ProcessScope *owner = &process;
    // Each call creates a fresh transport from process-wide parts and moves it into the task, so
    // the request uses none of the device scope's transports.
    steps.revokeCall = [owner](QString deviceId) {
        return revokeSelf(createDeviceGatewayTransport(owner->apiBaseUrl(), owner->connectHttpClient(),
                                                       owner->deviceTokenController()),
                          std::move(deviceId));
    };
    PreferencesStore *preferences = &process.preferences();
    steps.clearTelemetryConsent = [preferences, logger](QString deviceId) {
        return clearTelemetryConsentOfDevice(SettingsRepositoryImpl::instance(), *preferences, std::move(deviceId),
                                             logger);
    };
    // Both are taken over as given, so they stay empty when the extras supply none.
    steps.discardQueuedReports = m_extras.discardQueuedReports;
    steps.discardQueuedDiagnostics = m_extras.discardQueuedDiagnostics;
    steps.clearPairing = [paired] { return paired->clear(); };
    steps.clearToken = [tokens] { return tokens->clear(); };
    PendingDeviceRevokeRetrier *retrier = &process.settings().revokeRetrier();
    // Started in the background, so that sign-out does not wait for the retry.
    steps.scheduleRevokeRetry = [retrier] { spawn(retrier->scheduleRetry(), kTag); };
    // The logout refers to the revocation object, which is why that one is built first. Moving the
    // steps leaves the local ones unusable from here on.
    m_logout = std::make_unique<DeviceLogout>(std::move(steps), *m_revocation, logger, process.scheduler());

    // Which device the pages act for, and with which token. A player of the playback host is fixed
    // for the life of its scope; the single player's pages follow the process's pairing.
    if (const DeviceScopeRuntimeParts *parts = m_device.runtimeParts()) {
        // The id is copied into the function, so the answer stays the same for the life of these
        // screens. An empty id is reported as no device.
        const QString id = parts->device.deviceId;
        m_readDeviceId = [id]() -> std::optional<QString> {
            if (id.isEmpty())
                return std::nullopt;
            return id;
        };
        // The token is already known here, so the value starts out ready instead of loading.
        // m_tokens points to this own value or, in the other branch, to the process's.
        m_ownTokens = std::make_unique<DeviceTokenValue>(DeviceTokenState::ready(parts->deviceToken));
        m_tokens = m_ownTokens.get();
    } else {
        // Looks up the record on every call, so a pairing that changes or is cleared shows at the
        // next read.
        m_readDeviceId = [owner]() -> std::optional<QString> {
            const auto record = owner->currentPairedDevice();
            if (!record || record->deviceId.isEmpty())
                return std::nullopt;
            return record->deviceId;
        };
        m_tokens = &process.deviceTokens();
    }

    // A player of the playback host follows no paired-device record: its identity is its host's.
    if (!m_device.runtimeParts())
        QObject::connect(paired, &StoredValueControllerBase::changed, m_context.get(), [this] { syncIdentity(); });
    // The signal reports only later changes, so the first values are set by hand. This has to come
    // after the id reader is chosen, because syncIdentity calls it.
    syncIdentity();
}

DeviceScreens::~DeviceScreens()
{
    // Dropped before the members are destroyed, so that a change of the pairing cannot run
    // syncIdentity on half-destroyed screens.
    m_context.reset();
}

// Publishes the device id and the settings view together. The view's first value marks loading: a
// pairing not read yet gives true and no identity, a missing one gives false and no identity, and
// a known one gives false with its data.
void DeviceScreens::syncIdentity()
{
    m_deviceId.set(m_readDeviceId());
    // The process's paired-device record belongs to the single player; a player of the playback
    // host is the device its host recorded.
    if (const DeviceScopeRuntimeParts *parts = m_device.runtimeParts()) {
        const bool known = !parts->device.deviceId.isEmpty();
        m_identity.set(DeviceSettingsView{
            false, known ? std::optional(deviceSettingsFromIdentity(parts->device)) : std::nullopt});
        return;
    }
    const auto &state = m_device.process().pairedDevices().state();
    // Only a state with neither data nor error counts as loading. A failed read goes on below, so
    // the page does not stay in its loading state.
    if (!state.hasData() && !state.hasError()) {
        m_identity.set(DeviceSettingsView{true, std::nullopt});
        return;
    }
    const auto record = m_device.process().currentPairedDevice();
    m_identity.set(DeviceSettingsView{false, record ? std::optional(deviceSettingsFromIdentity(*record)) : std::nullopt});
}

// Assembles the bundle afresh on each call. The callbacks capture the controller they act on, not
// this object.
AppShellServices DeviceScreens::shellServices() const
{
    AppShellServices services;
    services.player = m_player.get();
    services.covers = &m_device.process().coverImages();
    services.outputPlatform = m_outputPlatform.get();
    services.outputMonitor = &m_device.player().audioOutput();
    services.support = m_extras.support;
    DeviceControl *control = &m_device.remoteControl().control();
    services.remoteControl = &control->remoteControlState();
    services.dismissTakeover = [control] { control->dismissTakeover(); };
    services.playbackIssues = m_extras.playbackIssues;
    services.dismissPlaybackIssue = m_extras.dismissPlaybackIssue;
    services.issueReports = m_extras.issueReports;
    // Without a station controller both the state and its dismiss function keep their defaults;
    // they are set together or not at all.
    if (StationPlaybackController *station = m_extras.station) {
        services.station = &station->state();
        services.dismissStationStop = [station] { station->dismissStop(); };
    }
    services.telemetryConsent = &m_device.telemetryConsent();
    services.diagnosticsRequests = m_extras.diagnosticsRequests;
    services.startLiveParts = m_extras.startLiveParts;
    return services;
}

SettingsScreenParts DeviceScreens::settingsParts() const
{
    ProcessScope &process = m_device.process();
    ProcessSettings &settings = process.settings();
    SettingsScreenParts parts;
    parts.locale = &process.localeController();
    parts.identity = &m_identity;
    parts.autostart = &settings.autostart();
    parts.lifecycle = &process.lifecycle();
    parts.storage = m_storage.get();
    parts.capacity = m_capacityInUse;
    // The switch of the player this screen is for: a player of the host has its own.
    parts.crossfade = &m_device.player().crossfadeSetting();
    parts.streamQuality = &settings.streamQuality();
    parts.downloadQuality = &settings.downloadQuality();
    parts.telemetryConsent = &m_device.telemetryConsent();
    parts.moreDiagnosticsCards = m_extras.moreDiagnosticsCards;
    // Supplied cards take precedence. Otherwise a builder is made when at least one controller
    // exists: with only the upload controller it returns one card, with both it returns two, the
    // upload card first. With neither, the function stays empty.
    if (!parts.moreDiagnosticsCards && (m_extras.diagnosticsUpload || m_extras.support)) {
        DiagnosticsUploadController *upload = m_extras.diagnosticsUpload;
        SupportSessionController *support = m_extras.support;
        parts.moreDiagnosticsCards = [upload, support](QWidget *parent, const AppLocalizations &l10n) {
            QList<QWidget *> cards;
            // Each card is created with the given parent, which owns it under Qt's rules; the list
            // only passes the pointers on.
            if (upload)
                cards << new SendDiagnosticsCard(*upload, l10n, {}, parent);
            if (support)
                cards << new SupportSessionSettingsCard(*support, l10n, parent);
            return cards;
        };
    }
    // Signing out clears the single player's own pairing. A player of the playback host has none of
    // its own: the host removes it from its own pages.
    if (!m_device.runtimeParts()) {
        DeviceLogout *logout = m_logout.get();
        parts.signOut = [logout] { return logout->signOut(); };
    }
    return parts;
}

} // namespace qavi
