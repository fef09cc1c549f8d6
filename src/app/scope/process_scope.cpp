/*
 * Builds the services that last as long as the process and ties them to the device scopes. Each
 * part that can be overridden has a plain pointer that the code uses and an owned one that is
 * filled only when the scope makes the part itself, so overrides are borrowed and must outlive it.
 * The constructor goes from logging and storage through credentials and network to the player and
 * settings, and ends with the host that creates device scopes from the token source. The
 * destructor releases the owned parts explicitly, users before what they use. Cover images and the
 * minute tick are made on first request.
 */
#include "app/scope/process_scope.h"

#include "app/scope/process_settings.h"

#include "app/scope/device_scope.h"
#include "app/scope/pairing_records_purge.h"
#include "app/scope/program_playback_issues.h"
#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/i18n/locale_controller.h"
#include "core/images/cover_image_loader.h"
#include "core/logging/app_logger.h"
#include "core/logging/log_file_sink.h"
#include "core/logging/process_logging.h"
#include "core/network/api_base_url.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/connectivity_restored_epoch.h"
#include "core/network/onboarding_session.h"
#include "core/network/timed_network_access.h"
#include "core/platform/app_lifecycle.h"
#include "core/platform/method_channel.h"
#include "core/scope/device_token_source.h"
#include "core/storage/atomic_file.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/preferences_store.h"
#include "core/storage/process_memory_secure_store.h"
#include "core/time/minute_tick.h"

namespace qavi {

namespace {

// The token controller as the router and the device scope follow it (borrowed).
class TokenControllerSource final : public DeviceTokenSource {
public:
    explicit TokenControllerSource(DeviceTokenController &controller) : m_controller(controller) {}

    DeviceTokenState deviceTokenState() const override
    {
        // Data is checked before the error, so a state that has both still counts as ready with
        // its value, and only an error without data reports failed.
        const auto &state = m_controller.state();
        if (state.hasData())
            return DeviceTokenState::ready(*state.valueOrPrevious());
        if (state.hasError())
            return DeviceTokenState::failed();
        return DeviceTokenState::loading();
    }

    QMetaObject::Connection subscribe(QObject *context, std::function<void()> onChange) override
    {
        // With `context` as the receiver, Qt drops the connection when that object is destroyed,
        // so the callback does not outlive it.
        return QObject::connect(&m_controller, &StoredValueControllerBase::changed, context, std::move(onChange));
    }

private:
    DeviceTokenController &m_controller;
};

} // namespace

ProcessScope::ProcessScope(AppPaths paths) : ProcessScope(std::move(paths), Overrides{}) {}

ProcessScope::ProcessScope(AppPaths paths, Overrides overrides)
    : m_paths(std::move(paths)), m_clock(overrides.clock ? overrides.clock : &Clock::system()),
      m_scheduler(overrides.scheduler ? overrides.scheduler : &Scheduler::system())
{
    if (overrides.lifecycle) {
        m_lifecycle = overrides.lifecycle;
    } else {
        m_ownedLifecycle = std::make_unique<SystemAppLifecycle>();
        m_lifecycle = m_ownedLifecycle.get();
    }

    // Logging first, so everything after can log.
    if (overrides.logging) {
        m_logging = overrides.logging;
    } else {
        m_ownedLogging = std::make_unique<ProcessLogging>(
            m_paths, ProcessLogging::Options{m_clock, m_scheduler, overrides.installLogger, false});
        m_logging = m_ownedLogging.get();
    }

    // A failure here is only logged; start-up goes on without the folder.
    if (auto error = ensurePrivateDirectory(m_paths.appSupport))
        logger().warn(QStringLiteral("app.startup"), QStringLiteral("Application folder unavailable"), error->message());
    m_preferences = std::make_unique<PreferencesStore>(m_paths.preferencesFile());
    m_localeController = std::make_unique<LocaleController>(m_preferences.get());

    if (overrides.channels) {
        m_channels = overrides.channels;
    } else {
        m_ownedChannels = std::make_unique<MethodChannelRegistry>();
        m_channels = m_ownedChannels.get();
    }
    // The credentials: start-up's keychain controllers, or the scope's own.
    SecureStore *secureStore = overrides.secureStore;
    // A store in memory is needed here only if at least one of the two credential controllers must
    // be built. When both are passed in without a store, secureStore stays null and the checks
    // further down decide.
    if (!secureStore && (!overrides.deviceTokenController || !overrides.pairedDevices)) {
        m_ownedSecureStore = std::make_unique<ProcessMemorySecureStore>();
        secureStore = m_ownedSecureStore.get();
    }
    if (overrides.deviceTokenController) {
        m_tokenController = overrides.deviceTokenController;
    } else {
        m_ownedTokenStore = std::make_unique<SecureDeviceTokenStore>(*secureStore);
        // A store that was passed in may hold a token, so this controller has to load it, while
        // the seeded one starts from an empty seed.
        if (overrides.secureStore)
            m_ownedTokenController = std::make_unique<DeviceTokenController>(*m_ownedTokenStore, *m_scheduler);
        else   // nothing stored yet: no token, at once
            m_ownedTokenController = std::make_unique<SeededDeviceTokenController>(*m_ownedTokenStore, *m_scheduler,
                                                                                   SeedToken{});
        m_tokenController = m_ownedTokenController.get();
    }
    if (overrides.pairedDevices) {
        m_pairedDevices = overrides.pairedDevices;
    } else {
        m_ownedPairedStore = std::make_unique<SecurePairedDeviceStore>(*secureStore);
        m_ownedPairedDevices = std::make_unique<PairedDeviceController>(*m_ownedPairedStore, *m_scheduler);
        m_pairedDevices = m_ownedPairedDevices.get();
    }
    // Kept for currentPairedDevice(), which answers with it until the controller has data.
    m_seedPairedDevice = std::move(overrides.seedPairedDevice);

    // The service: one HTTP client, the general transport, the onboarding session, the epoch.
    m_onboardingSession = std::make_unique<OnboardingSession>();
    m_connectivityEpoch = std::make_unique<ConnectivityRestoredEpoch>(*m_scheduler);
    m_apiBaseUrl = overrides.apiBaseUrl ? *overrides.apiBaseUrl : qavi::apiBaseUrl();
    // The transport and the settings both borrow this client, so it is made before them and
    // released after them.
    m_connectHttpClient = createConnectHttpClient(*m_scheduler);
    m_connectTransport = createConnectTransport(m_apiBaseUrl, *m_connectHttpClient, *m_onboardingSession,
                                                *m_tokenController);
    // Must come before overrides.player is moved from, as the vault would read as null afterwards.
    // Without a vault the player builds its own and needs a store for it; with one, it can be
    // handed a null store.
    if (!overrides.player.vault && !secureStore) {
        m_ownedSecureStore = std::make_unique<ProcessMemorySecureStore>();
        secureStore = m_ownedSecureStore.get();
    }
    m_player = std::make_unique<PlayerProcessServices>(std::move(overrides.player), secureStore, m_paths.appSupport,
                                                       *m_scheduler, *m_clock);
    // The settings block: the pending revokes live in the keychain start-up passes.
    if (!secureStore) {
        // Reached when both credential controllers and the vault were passed in but no store: the
        // settings take the store by reference, so one must exist.
        m_ownedSecureStore = std::make_unique<ProcessMemorySecureStore>();
        secureStore = m_ownedSecureStore.get();
    }
    m_settings = std::make_unique<ProcessSettings>(ProcessSettings::Inputs{
        *m_preferences, *m_channels, *secureStore, *m_connectHttpClient, m_apiBaseUrl, *m_lifecycle,
        ScopedAppLogger(logger(), logger().defaultProvenance()), *m_clock, *m_scheduler});

    if (overrides.deviceTokens) {
        m_deviceTokens = overrides.deviceTokens;
    } else {
        m_ownedDeviceTokens = std::make_unique<TokenControllerSource>(*m_tokenController);
        m_deviceTokens = m_ownedDeviceTokens.get();
    }
    m_playbackIssues = std::make_unique<ProgramPlaybackIssues>(*m_clock, *m_scheduler,
                                                               logger().scoped(singleDeviceProcessProvenance()));
    // An override replaces the whole creation of a device scope; otherwise the scope gets this
    // object and the token.
    auto factory = overrides.deviceScopeFactory;
    if (!factory) {
        // The scope built here reaches its services through `this`, so the host that runs the
        // factory is made last, once the members set above are in place.
        factory = [this](const QString &token) {
            return std::make_unique<DeviceScope>(*this, DeviceRuntimeScope::singleDevice(&logger()), token);
        };
    }
    // Without this option the pointer stays null, and the host is given null for the purge.
    if (overrides.purgesPairingRecords)
        m_pairingRecords = std::make_unique<PairingRecordsPurge>(*m_preferences, *m_scheduler);
    m_deviceScopes = std::make_unique<DeviceScopeHost>(*m_deviceTokens, std::move(factory), *m_scheduler,
                                                       m_pairingRecords.get());
}

ProcessScope::~ProcessScope()
{
    // Reverse order of construction; logging goes last but one.
    m_coverImages.reset();
    // The device scopes go while the player, the settings, the transport and the preferences they
    // can reach through this object still stand.
    m_deviceScopes.reset();
    // After the host, which borrows it, and before the preferences: its destructor may still write
    // a claim to them.
    m_pairingRecords.reset();
    m_playbackIssues.reset();
    m_ownedDeviceTokens.reset();
    // Calls still in flight end as cancelled before their transport goes.
    m_connectHttpClient->close();
    // The settings borrow the HTTP client, the secure store, the channels, the preferences and the
    // lifecycle, all released further down.
    m_settings.reset();
    m_player.reset();
    m_connectTransport.reset();
    m_connectHttpClient.reset();
    m_connectivityEpoch.reset();
    m_onboardingSession.reset();
    m_ownedPairedDevices.reset();
    m_ownedPairedStore.reset();
    // Each controller goes before the store it was built on, and both token and pairing stores
    // before the secure store beneath them.
    m_ownedTokenController.reset();
    m_ownedTokenStore.reset();
    m_ownedSecureStore.reset();
    m_ownedChannels.reset();
    // The tick was built on the lifecycle, so it has to go before the owned lifecycle does.
    m_minuteTick.reset();
    m_localeController.reset();
    m_preferences.reset();
    // Kept until here so that the parts released above can still log as they go.
    m_ownedLogging.reset();
    m_ownedLifecycle.reset();
}

AppLogger &ProcessScope::logger() const
{
    return m_logging->logger();
}

LogFileSink *ProcessScope::logFileSink() const
{
    return m_logging->fileSink();
}

CoverImageLoader &ProcessScope::coverImages()
{
    if (!m_coverImages)
        m_coverImages = std::make_unique<CoverImageLoader>();
    return *m_coverImages;
}

std::optional<PairedDeviceInfo> ProcessScope::currentPairedDevice() const
{
    const auto &state = m_pairedDevices->state();
    // Until the stored pairing is loaded the seed answers, which may itself be empty. Once there
    // is data the controller decides, so an unpaired device gives none even if a seed exists.
    if (!state.hasData())
        return m_seedPairedDevice;
    auto current = m_pairedDevices->current();
    // The seed only fills in a missing pairing time, and only for the same device: a loaded "d1"
    // without a time takes it from a seed for "d1", while a loaded "d2" stays without one.
    if (current && !current->pairedAt && m_seedPairedDevice && m_seedPairedDevice->deviceId == current->deviceId)
        current->pairedAt = m_seedPairedDevice->pairedAt;
    return current;
}

AppMinuteTick &ProcessScope::minuteTick()
{
    // Made on the first request and then shared, so all callers follow one tick.
    if (!m_minuteTick)
        m_minuteTick = std::make_unique<AppMinuteTick>(*m_scheduler, *m_lifecycle);
    return *m_minuteTick;
}

} // namespace qavi
