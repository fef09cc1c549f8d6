/*
 * Builds the installation's settings over the services borrowed through Inputs, and starts their
 * background work on request. The quality and crossfade controllers sit on the preferences, launch
 * at login on the platform channels. A pending revoke goes from the store through the retrier to
 * the sender, which uses the borrowed HTTP client. Loading launch at login and retrying revokes on
 * a return to the foreground wait for start().
 */
#include "app/scope/process_settings.h"

#include "core/async/spawn.h"
#include "core/network/pending_device_revoke_sender.h"
#include "core/network/timed_network_access.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/pending_device_revoke_store.h"
#include "features/player/data/audio/crossfade_enabled_flag.h"
#include "features/settings/data/os_autostart_controller.h"
#include "features/settings/data/pending_device_revoke_retrier.h"
#include "features/settings/data/playback_settings.h"
#include "gen/qavi/music/v1/device_service_revoke_sender.h"

namespace qavi {

namespace {
const QString kTag = QStringLiteral("settings");
} // namespace

ProcessSettings::ProcessSettings(Inputs inputs) : m_in(std::move(inputs))
{
    // The single-device player keeps its settings under the bare keys.
    m_streamQuality = std::make_unique<AudioQualityController>(m_in.preferences, kStreamQualityKey, std::nullopt);
    m_downloadQuality = std::make_unique<AudioQualityController>(m_in.preferences, kDownloadQualityKey, std::nullopt);
    m_crossfade = std::make_unique<CrossfadeController>(m_in.preferences, std::nullopt);
    m_crossfadeFlag = std::make_unique<CrossfadeEnabledFlag>();
    m_crossfadeFlag->follow(m_crossfade->enabled());

    m_autostartGateway = std::make_unique<MethodChannelOsAutostartGateway>(m_in.channels);
    m_autostart = std::make_unique<OsAutostartController>(m_autostartGateway.get(), m_in.logger);

    m_pendingRevokes = std::make_unique<SecurePendingDeviceRevokeStore>(m_in.secureStore);
    m_revokeRpc = std::make_unique<music::v1::DeviceServiceRevokeSender>();
    m_revokeSender = std::make_unique<PendingDeviceRevokeSender>(*m_revokeRpc, m_in.network, m_in.apiBaseUrl,
                                                                 m_in.scheduler);
    // The callback keeps a bare pointer; m_revokeSender is declared before m_retrier, so it is
    // destroyed after the retrier that calls it.
    PendingDeviceRevokeSender *sender = m_revokeSender.get();
    m_retrier = std::make_unique<PendingDeviceRevokeRetrier>(
        *m_pendingRevokes, [sender](PendingDeviceRevoke record) { return sender->send(std::move(record)); },
        m_in.logger, m_in.clock, m_in.scheduler);
}

ProcessSettings::~ProcessSettings()
{
    // Ends the resumed connection first, so its handler cannot spawn another retry on a retrier
    // that is being disposed.
    m_context.reset();
    m_retrier->dispose();
}

void ProcessSettings::start()
{
    // The context also marks that start() has run: a second call returns here and does not spawn
    // the load and the retry again.
    if (m_context)
        return;
    m_context = std::make_unique<QObject>();
    spawn(m_autostart->load(), kTag);
    spawn(m_retrier->onResumed(), kTag);
    PendingDeviceRevokeRetrier *retrier = m_retrier.get();
    QObject::connect(&m_in.lifecycle, &AppLifecycle::resumed, m_context.get(),
                     [retrier] { spawn(retrier->onResumed(), kTag); });
}

} // namespace qavi
