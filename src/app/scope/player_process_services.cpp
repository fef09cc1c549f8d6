/*
 * Builds the player parts that all device scopes share and takes them down with the process. The
 * vault comes from the options or is created over the secure store; the audio client and the track
 * gain preferences wait for their first use and are then kept. On destruction the transfers are
 * disposed before the shared client closes.
 */
#include "app/scope/player_process_services.h"

#include "core/network/audio_http_client.h"
#include "core/storage/preferences_store.h"
#include "features/player/data/audio/device_media_session.h"
#include "features/player/data/cache/content_key_vault.h"
#include "features/player/data/downloads/prefetch_runway_slot.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"
#include "features/player/data/loudness/shared_prefs_track_gain_store.h"
#include "features/schedule/data/schedule_audio_host_lane.h"

namespace qavi {

// The vault is read from m_options, not from the parameter, which has been moved from by then;
// this relies on m_options being declared first.
PlayerProcessServices::PlayerProcessServices(PlayerProcessOptions options, SecureStore *secureStore,
                                             const QString &appSupport, Scheduler &scheduler, const Clock &clock)
    : m_options(std::move(options)), m_vault(m_options.vault), m_transfers(TrackTransferCoordinator::create(scheduler)),
      m_runwaySlot(std::make_unique<PrefetchRunwaySlot>()),
      m_scheduleAudioLane(std::make_unique<ScheduleAudioHostLane>()), m_scheduler(scheduler), m_clock(clock),
      m_appSupport(appSupport)
{
    // Opened on first use (every lookup opens it when needed).
    if (!m_vault && secureStore)
        m_vault = ContentKeyVault::create(*secureStore, appSupport, clock);
}

AudioHttpClient &PlayerProcessServices::audioHttp() const
{
    if (!m_audioHttp)
        m_audioHttp = newAudioHttpClient();
    return *m_audioHttp;
}

std::unique_ptr<AudioHttpClient> PlayerProcessServices::newAudioHttpClient() const
{
    // The extra certificates are added to the platform's, so neither set replaces the other.
    AudioTrustBundle bundle = platformTrustBundle();
    bundle.extraCaCertificates += m_options.extraCaCertificates;
    return std::make_unique<AudioHttpClient>(m_scheduler, m_clock, createAudioSecurityContext(bundle));
}

PlayerProcessServices::~PlayerProcessServices()
{
    m_transfers->dispose();
    if (m_audioHttp)
        m_audioHttp->close();
}

PreferencesStore &PlayerProcessServices::trackGainPreferences()
{
    if (!m_trackGainPreferences)
        m_trackGainPreferences = std::make_unique<PreferencesStore>(
            m_appSupport + u'/' + QString::fromLatin1(SharedPrefsTrackGainStore::kFileName));
    return *m_trackGainPreferences;
}

std::shared_ptr<DeviceMediaSession> PlayerProcessServices::mediaSession() const
{
    // Calling an empty std::function throws, so a missing binding is answered with null here.
    return m_options.mediaSession ? m_options.mediaSession() : nullptr;
}

} // namespace qavi
