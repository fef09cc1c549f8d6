#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class AudioHttpClient;
class Clock;
class ContentKeyVault;
class DeviceMediaSession;
class PrefetchRunwaySlot;
class PreferencesStore;
class ScheduleAudioHostLane;
class Scheduler;
class SecureStore;
class TrackTransferCoordinator;

// Where the decks of every device play.
struct PlayerAudioOutput {
    // "soundserver" (a stream of the player's own on the sound server), or "fakesink" where nothing
    // needs to be heard.
    QString sinkFactory = QStringLiteral("soundserver");
    // A PulseAudio sink name; empty for the system's default output.
    QString outputDevice;
};

// What start-up (or a test) hands the process's player parts; whatever is left empty the parts
// build themselves.
struct PlayerProcessOptions {
    // The content key vault that start-up opened; default: one over the process's secure store.
    std::shared_ptr<ContentKeyVault> vault;
    // The device's binding to the system media session, bound again when the previous one was
    // disposed with its engine; default: none (the system does not see the player).
    std::function<std::shared_ptr<DeviceMediaSession>()> mediaSession;
    PlayerAudioOutput output;
    // Certificates to trust for audio besides the platform's (tests, private delivery networks),
    // and the same as a PEM file for the streams that GStreamer fetches itself.
    QList<QSslCertificate> extraCaCertificates;
    std::optional<QString> caCertificatesFile;
};

// The player's process-wide parts, shared by every device scope: the content key vault, the
// transfer coordinator, the one pre-download slot and the audio HTTP client.
class PlayerProcessServices {
public:
    // Borrows the secure store, scheduler and clock, which outlive these parts.
    PlayerProcessServices(PlayerProcessOptions options, SecureStore *secureStore, const QString &appSupport,
                          Scheduler &scheduler, const Clock &clock);
    PlayerProcessServices(const PlayerProcessServices &) = delete;
    PlayerProcessServices &operator=(const PlayerProcessServices &) = delete;
    // Disposes the transfer coordinator (owners are cancelled) and closes the audio client.
    ~PlayerProcessServices();

    const std::shared_ptr<ContentKeyVault> &vault() const { return m_vault; }
    const std::shared_ptr<TrackTransferCoordinator> &transfers() const { return m_transfers; }
    PrefetchRunwaySlot &runwaySlot() const { return *m_runwaySlot; }
    // The start spacing and back-off of schedule audio fetches, shared by every device.
    ScheduleAudioHostLane &scheduleAudioLane() const { return *m_scheduleAudioLane; }
    // Made on first use: its trust reads the TLS library's configuration, whose start-up costs a
    // program that only shows its sign-in screen a few MiB, so nothing loads it before a device plays.
    AudioHttpClient &audioHttp() const;
    // A client of its own with the same trust, for work that must be closed on its own (a probe).
    std::unique_ptr<AudioHttpClient> newAudioHttpClient() const;
    const PlayerAudioOutput &output() const { return m_options.output; }
    const std::optional<QString> &caCertificatesFile() const { return m_options.caCertificatesFile; }
    // The media-session binding for a new engine; null when the system has none.
    std::shared_ptr<DeviceMediaSession> mediaSession() const;
    // The measured track gains, one file for every device of the process (opened on first use), so
    // that a gain one player measured is known to the others at once.
    PreferencesStore &trackGainPreferences();

private:
    PlayerProcessOptions m_options;
    // Shared with every device's cache and source resolver.
    std::shared_ptr<ContentKeyVault> m_vault;
    // Shared with the downloads in flight, which may end after a device scope.
    std::shared_ptr<TrackTransferCoordinator> m_transfers;
    std::unique_ptr<PrefetchRunwaySlot> m_runwaySlot;
    std::unique_ptr<ScheduleAudioHostLane> m_scheduleAudioLane;
    Scheduler &m_scheduler;
    const Clock &m_clock;
    mutable std::unique_ptr<AudioHttpClient> m_audioHttp;
    QString m_appSupport;
    std::unique_ptr<PreferencesStore> m_trackGainPreferences;
};

} // namespace qavi
