/*
 * Brings up the services behind start-up and hands them out as seams, callbacks that mostly work
 * on this object's members. Both credential stores share one keychain store. The vault and the
 * media session exist once their seams have run; playerProcessOptions then passes on the vault and
 * a way to get the media binding. The device token source goes to the caller, while this object
 * keeps the keep-alive that follows it. Seams that capture this must not be called after the
 * object is gone.
 */
#include "app/startup/player_services.h"

#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/network/pairing_keepalive.h"
#include "core/platform/method_channel_keep_alive.h"
#include "core/scope/device_token_controller_source.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/qtkeychain_secure_store.h"
#include "features/player/data/audio/media_session_service.h"
#include "features/player/data/audio_session_config.h"
#include "features/player/data/cache/content_key_vault.h"
#include "features/reporting/data/single_device_logging.h"

namespace qavi {

PlayerServices::PlayerServices(AppPaths paths, MethodChannelRegistry &channels, Scheduler &scheduler,
                               const Clock &clock)
    : m_paths(std::move(paths)), m_channels(channels), m_scheduler(scheduler), m_clock(clock),
      m_secureStore(std::make_unique<QtKeychainSecureStore>()),
      m_tokenStore(std::make_unique<SecureDeviceTokenStore>(*m_secureStore)),
      m_pairedStore(std::make_unique<SecurePairedDeviceStore>(*m_secureStore))
{
}

PlayerServices::~PlayerServices() = default;

StartupSeams PlayerServices::seams()
{
    StartupSeams seams;
    seams.initializeContentKeyVault = [this]() -> Task<> {
        auto vault = ContentKeyVault::create(*m_secureStore, m_paths.appSupport, m_clock);
        // Stored before the wait, so contentKeyVault() already returns the vault while
        // initialize() is still running.
        m_vault = vault;
        co_await vault->initialize();
    };
    seams.startMediaSession = [this]() -> Task<> {
        // m_raise and m_quit are read here, so setWindowRequests() has to come first.
        m_mediaSession = std::make_unique<MediaSessionService>(QStringLiteral("qavi_bgm"),
                                                               MprisRootActions{m_raise, m_quit});
        co_return;
    };
    seams.configureAudioSession = []() -> Task<> {
        configureAudioSession();
        co_return;
    };
    seams.bindMediaSession = [this](QString) -> Task<> {
        // This build runs the single device "legacy-singleton".
        if (m_mediaSession)
            m_mediaBinding = m_mediaSession->bindSingleDevice();
        co_return;
    };
    seams.readSeedToken = [this]() -> Task<SeedToken> { return readSeedToken(*m_tokenStore); };
    seams.readSeedPairedDevice = [this]() -> Task<std::optional<PairedDeviceInfo>> {
        return readSeedPairedDevice(*m_pairedStore, m_clock);
    };
    seams.makePairedDeviceController = [this] {
        return std::make_unique<PairedDeviceController>(*m_pairedStore, m_scheduler);
    };
    seams.makeDeviceTokenSource = [this](SeedToken seed) { return makeDeviceTokenSource(std::move(seed)); };
    seams.playerProcessOptions = [this] {
        PlayerProcessOptions options;
        // Still null if this runs before the vault seam.
        options.vault = m_vault;
        // A callback rather than the binding itself, because a later device scope needs a new one
        // after the old is disposed.
        options.mediaSession = [this] { return deviceMediaSession(); };
        return options;
    };
    return seams;
}

std::shared_ptr<DeviceMediaSession> PlayerServices::deviceMediaSession()
{
    if (m_mediaBinding && !m_mediaBinding->isDisposed())
        return m_mediaBinding;
    // The previous device's engine disposed its binding: a new device scope binds again.
    m_mediaBinding.reset();
    if (!m_mediaSession)
        return nullptr;
    try {
        m_mediaBinding = m_mediaSession->bindSingleDevice();
    } catch (const std::exception &error) {
        // After a failed bind m_mediaBinding is still null: the caller gets null, and the next
        // call tries again.
        Log::warn(QStringLiteral("player.media_session"), QStringLiteral("media session could not be bound"),
                  QString::fromUtf8(error.what()));
    }
    return m_mediaBinding;
}

std::unique_ptr<DeviceTokenSource> PlayerServices::makeDeviceTokenSource(SeedToken seed)
{
    auto source = std::make_unique<DeviceTokenControllerSource>(
        std::make_unique<SeededDeviceTokenController>(*m_tokenStore, m_scheduler, std::move(seed)));

    // Keep the computer from idling exactly while a device token exists.
    m_keepAliveChannel = std::make_unique<MethodChannelKeepAlive>(m_channels);
    m_keepAlive = std::make_unique<PairingKeepalive>(*m_keepAliveChannel);
    // Ownership of the source passes to the caller, so the callback holds a bare pointer to it.
    DeviceTokenSource *tokens = source.get();
    auto follow = [this, tokens] {
        // While loading it is unknown whether a token exists, so the keep-alive is left as it is;
        // after that, a token gives setActive(true) and no token setActive(false).
        if (tokens->deviceTokenState().phase() == DeviceTokenState::Phase::loading)
            return;
        spawn(m_keepAlive->setActive(tokens->deviceTokenState().hasToken()), QStringLiteral("pairing.keepalive"));
    };
    tokens->subscribe(&m_context, follow);
    // Applies the present state, which may have settled before the subscription.
    follow();
    return source;
}

} // namespace qavi
