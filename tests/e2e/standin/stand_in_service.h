#pragma once

// The stand-in service of the end-to-end tests: the player's whole service over loopback https
// (pairing, a playback host's staff sign-in and provisioning, the zone's channels, schedule and
// stations, stream and download authorizations, the gateway stream, reports and uploads) and a
// content network with generated tones, both under one certificate authority made at start. A
// driver (the harness, or a test) steers it with JSON commands and reads what the player sent back.

#include "stand_in_schedule.h"
#include "support/fake_connect_service.h"
#include "support/fake_connect_service_accounts.h"
#include "support/fake_connect_service_provisioning.h"
#include "support/local_content_network.h"
#include "support/tls_test_certificates.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QTimeZone>

#include <map>
#include <memory>
#include <optional>

namespace qavi::music::v1 {
class Device;
}

namespace qavi::standin {

struct StandInOptions {
    quint16 apiPort = 0;   // 0: the system chooses
    QString stateDir;      // ca.pem, catalog.json and tracks/ go here
    QString timeZone;      // IANA name of the zone's schedule and station days
    int trackSeconds = 30;
    bool encodeMp3 = true; // else WAV
    int stationBlockMinutes = 2;
    int keepAliveSeconds = 10; // well inside the device's idle limit of the stream
};

struct StandInTrack {
    QString id;
    QString title;
    QString channelId;
    double hz = 0;
    int durationMs = 0;
    QString contentType;
    QString path;        // on the content network, without query
    QByteArray contentKey;
};

struct StandInChannel {
    QString id;
    QString name;
    QStringList trackIds;
};

struct StandInStation {
    QString id;
    QString name;
    QStringList channelIds; // blocks take turns over these
};

// What the stand-in knows of a device: the paired player, or one of the players a playback host
// set up (`host`).
struct StandInDevice {
    QString id;
    QString name;
    QString platform;
    QString appVersion;
    QString token;
    bool revoked = false;
    bool host = false;
};

// A support session of the paired player, as the service holds it.
struct StandInSupportSession {
    QString id;
    QString deviceId;
    int state = 0;     // music::v1::SupportSessionState
    int endReason = 0; // music::v1::SupportSessionEndReason
    QDateTime expiresAt;
};

class StandInService : public QObject {
    Q_OBJECT

public:
    explicit StandInService(StandInOptions options, QObject *parent = nullptr);
    ~StandInService() override;

    // Makes the certificates and tracks, writes ca.pem and catalog.json and starts listening.
    // Throws std::runtime_error when any of it fails.
    void start();

    // {"event":"ready",...}: what the ready line says.
    QJsonObject readyEvent() const;
    // Runs one command; its one reply ({"reply":<cmd>,"ok":...}).
    QJsonObject handle(const QJsonObject &command);
    bool quitRequested() const { return m_quit; }

    QUrl apiUrl() const;
    QUrl cdnUrl() const;
    QSslCertificate authority() const { return m_authority.certificate; }
    const QList<StandInTrack> &tracks() const { return m_tracks; }
    const QList<StandInChannel> &channels() const { return m_channels; }
    const std::optional<StandInDevice> &device() const { return m_device; }
    QJsonObject catalog() const;
    // The host's provisioning operations (modern setup), for a test to read.
    const test::FakeProvisioningService &provisioningService() const { return *m_provisioning; }
    // The staff account a host signs in with (its e-mail and password are in catalog.json).
    const test::FakeAccountService &accountService() const { return *m_accounts; }
    // The channel a host's player plays (the first its channel list names): each player the host
    // sets up takes the next channel of the catalogue in turn, so that a recording tells the
    // players apart.
    QString hostChannelOf(const QString &deviceId) const;
    // A gateway stream of the device is open.
    bool gatewayOpen() const;
    // The paths of calls that were answered with an empty message, as nothing here models them.
    const QStringList &unmodelledCalls() const { return m_unmodelled; }
    // The support session the driver opened last, if any (ended ones too).
    const std::optional<StandInSupportSession> &supportSession() const { return m_support; }

Q_SIGNALS:
    // A spontaneous event line ({"event":...}).
    void event(const QJsonObject &event);

private:
    using Reply = test::FakeReply;
    using Request = test::RecordedRequest;
    using Handler = std::function<Reply(const Request &)>;

    void makeCatalog();
    void generateAudio();
    void writeCatalog() const;
    void serve();
    void route(const QString &method, Handler handler, bool needsDevice = true);
    // The device a request's credential names: the paired player or a host's player; none for a
    // missing, unknown or revoked credential.
    std::optional<StandInDevice> deviceOf(const Request &request) const;
    bool deviceAuthorized(const Request &request) const { return deviceOf(request).has_value(); }
    Reply unauthenticated() const;

    // A call of the host's provisioning protocol, answered by m_provisioning.
    Reply provisioning(const Request &request);
    Reply startPairing(const Request &request);
    Reply pollPairing(const Request &request);
    Reply registerDevice(const Request &request);
    // The current device as the device service describes it.
    void describeDevice(music::v1::Device &device) const;
    Reply revokeDevice(const Request &request);
    Reply subscribe(const Request &request);
    Reply schedule(const Request &request) const;
    Reply scheduleOf(const QString &scheduleId, const QString &deviceId, const WeekTimeline &week,
                     qint64 version) const;
    // Gives each player the host set up since the last call its channel.
    void assignHostChannels();
    Reply setSchedule(const Request &request);
    Reply channel(const Request &request) const;
    Reply listChannels(const Request &request) const;
    Reply trackHandle(const Request &request, bool download) const;
    Reply offlineLease(const Request &request) const;
    Reply listStations() const;
    Reply stationPlayback(const Request &request) const;
    Reply record(const QString &kind, const Request &request);
    Reply fallback(const Request &request);
    // Support sessions: the reconciliation, a fetch, and the device ending its session.
    Reply reconcileSupport(const Request &request) const;
    Reply getSupportSession(const Request &request) const;
    Reply endSupportSession(const Request &request);

    QJsonObject claim(const QJsonObject &command);
    QJsonObject gateway(const QJsonObject &command);
    QJsonObject addSlot(const QJsonObject &command);
    // Without "device": revokes the paired player. With "device": revokes that player of a host,
    // alone: its calls are refused from now on and its gateway stream ends unauthenticated.
    QJsonObject revoke(const QJsonObject &command);
    QJsonObject openSupportSession(const QJsonObject &command);
    QJsonObject records(const QJsonObject &command) const;
    QJsonObject devices() const;

    bool pushCommand(const QByteArray &frame);
    void sendKeepAlives();
    QByteArray signature(const QString &path, qint64 expires) const;
    std::optional<test::ContentReply> checkSignedUrl(const test::ContentRequest &request);
    const StandInTrack *track(const QString &id) const;
    QDateTime localNow() const;

    StandInOptions m_options;
    QTimeZone m_zone;
    test::TestCertificate m_authority;
    std::unique_ptr<test::FakeConnectService> m_api;
    // The playback host's provisioning (modern setup): its operations and the devices it made.
    std::unique_ptr<test::FakeProvisioningService> m_provisioning;
    // The staff account of the host's sign-in.
    std::unique_ptr<test::FakeAccountService> m_accounts;
    QHash<QString, QString> m_hostChannels; // a host's player -> its channel
    std::unique_ptr<test::LocalContentNetwork> m_cdn;
    quint16 m_cdnPort = 0;
    QByteArray m_urlSecret;

    QString m_zoneId = QStringLiteral("zone-1");
    QString m_zoneName = QStringLiteral("Front of house");
    QList<StandInTrack> m_tracks;
    QList<StandInChannel> m_channels;
    QList<StandInStation> m_stations;
    WeekTimeline m_schedule;
    qint64 m_scheduleVersion = 1;

    struct PairingSession {
        QString code;
        QString platform;
        QString appVersion;
        bool claimed = false;
        QString deviceId;
    };
    std::map<QString, PairingSession> m_pairings; // by session id
    QStringList m_codes;
    QStringList m_pairingSessionIds; // every pairing session handed out, newest last (spent ones too)
    std::optional<StandInDevice> m_device;
    int m_devicesMade = 0;

    QList<QPointer<test::FakeStream>> m_streams;
    // The device token each gateway stream was opened with, and the one of the stream being opened.
    QList<std::pair<QPointer<test::FakeStream>, QString>> m_streamTokens;
    QString m_openingStreamToken;
    QTimer m_keepAlive;
    int m_commandsSent = 0;
    QHash<QString, QString> m_commandNames; // the driver's word for each command id pushed
    int m_slotsGranted = 0;
    int m_bundles = 0;

    QJsonArray m_published;
    std::map<QString, QJsonArray> m_records;
    QStringList m_unmodelled;
    qint64 m_stallAfter = 0;
    std::optional<StandInSupportSession> m_support;
    int m_supportSessionsOpened = 0;
    bool m_quit = false;
};

} // namespace qavi::standin
