/*
 * Plays the part of the music service for a player under test: it makes tone tracks, serves them
 * over TLS at signed URLs and answers the API calls. start() has to run before anything is asked,
 * as it fills the catalog and creates the API, provisioning, account and content servers that the
 * handlers use. An API call passes through route(), which can check the device credential, to a
 * handler that answers with a protobuf message; what a driver may want to see later is kept in
 * m_records and m_published. Two kinds of device exist side by side, the single player in m_device
 * and the host players among the operations of m_provisioning, and deviceOf() finds either by its
 * token. Signals report pairing codes, new host players and gateway streams as they come and go.
 */
#include "stand_in_service.h"
#include "stand_in_wire.h"

#include "support/audio_fixtures.h"
#include "qavi/music/v1/analytics.pb.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/device.pb.h"
#include "qavi/music/v1/gateway.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "qavi/music/v1/schedule.pb.h"
#include "qavi/music/v1/station.pb.h"

#include <google/protobuf/util/json_util.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <algorithm>
#include <stdexcept>

namespace qavi::standin {

namespace v1 = qavi::music::v1;
using qavi::ConnectCode;
using test::FakeReply;

namespace {

// Service and method are appended to this, so "DeviceService/StartPairing" is served at
// "/qavi.music.v1.DeviceService/StartPairing". fallback() uses the same prefix to tell API calls
// from stray paths.
const QString kPrefix = QStringLiteral("/qavi.music.v1.");
constexpr qint64 kUrlLifetimeSeconds = 3600;
// No 0/O or 1/I: the code is read off a screen.
constexpr char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// An empty body is a valid protobuf message with every field at its default. Handlers therefore
// see empty strings and zeros for what was not sent, and have to treat those as ordinary input.
template<typename Message>
Message parsed(const test::RecordedRequest &request)
{
    Message message;
    message.ParseFromString(request.message().toStdString());
    return message;
}

QJsonObject toJson(const google::protobuf::Message &message)
{
    std::string json;
    google::protobuf::util::JsonPrintOptions options;
    // Without this, fields at their default are left out of the JSON, and a driver could not tell
    // "playing": false from a field that does not exist. 64-bit integers still come out as JSON
    // strings, as the protobuf JSON mapping has it.
    options.always_print_primitive_fields = true;
    (void)google::protobuf::util::MessageToJsonString(message, &json, options);
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

} // namespace

StandInService::StandInService(StandInOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    m_zone = QTimeZone(m_options.timeZone.toUtf8());
    // An empty or unknown zone falls back to the system's. Its id is written back into the
    // options, so that the catalog, the schedule and the station answers name the zone that
    // localNow() really uses.
    if (m_options.timeZone.isEmpty() || !m_zone.isValid()) {
        m_zone = QTimeZone::systemTimeZone();
        m_options.timeZone = QString::fromUtf8(m_zone.id());
    }
    // Made anew for each service, so a URL signed by one run is refused by the next. The same
    // secret signs the offline leases.
    m_urlSecret = randomBytes(32);
    // Only connected here; the timer is started at the end of start(), when there is an API to
    // send over.
    connect(&m_keepAlive, &QTimer::timeout, this, &StandInService::sendKeepAlives);
}

StandInService::~StandInService() = default;

// The order of the steps matters: the authority comes first because both servers take their
// certificates from it, the catalog before the audio because each track carries its own tone, and
// the audio before the content network because that loads the finished files. A step that fails
// here throws, which the caller has to catch.
void StandInService::start()
{
    if (!QDir().mkpath(m_options.stateDir))
        throw std::runtime_error("cannot create the state folder");
    test::CertificateProfile profile;
    profile.commonName = QStringLiteral("Qavi Stand-in Authority");
    profile.organization = QStringLiteral("Qavi Tests");
    profile.isCa = true;
    profile.validUntilOffset = std::chrono::hours(24 * 7);
    m_authority = test::makeSelfSigned(profile);
    {
        // The inner block closes the file, and so writes out its buffer, before anything else
        // happens. A player has to trust this authority to accept either server, and readyEvent()
        // names the path.
        QFile ca(QDir(m_options.stateDir).filePath(QStringLiteral("ca.pem")));
        if (!ca.open(QIODevice::WriteOnly | QIODevice::Truncate) || ca.write(m_authority.certificate.toPem()) < 0)
            throw std::runtime_error("cannot write ca.pem");
    }

    // generateAudio() walks m_tracks, which is empty until this call has filled it.
    makeCatalog();
    generateAudio();

    const test::TestCertificate leaf = test::issueCertificate(
        test::loopbackServerProfile(std::chrono::hours(-1), std::chrono::hours(24 * 7)), m_authority);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The leaf stands first, followed by the authority that issued it, as TLS expects a chain to
    // be ordered.
    tls.setLocalCertificateChain({leaf.certificate, m_authority.certificate});
    tls.setPrivateKey(leaf.key);
    // The server asks the client for no certificate; a player identifies itself with the token in
    // its authorization header instead.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_api = std::make_unique<test::FakeConnectService>(test::FakeServiceListen{tls, m_options.apiPort});
    m_provisioning = std::make_unique<test::FakeProvisioningService>(*m_api, false);
    // Before serve(): the device service's own RevokeDevice (a player revoking itself) stays.
    m_accounts = std::make_unique<test::FakeAccountService>(*m_api);
    // The zone holds no player yet: the quota counts only what the host sets up here.
    for (auto &zone : m_accounts->zones)
        zone.devices = 0;
    // Has to follow the creation of m_api, whose signals and responders it sets up, and of
    // m_provisioning, to which several handlers pass their calls on.
    serve();

    m_cdn = std::make_unique<test::LocalContentNetwork>(m_authority);
    for (const auto &track : std::as_const(m_tracks)) {
        // The name has to match what generateAudio() wrote, for example tracks/trk-1.mp3, or
        // tracks/trk-1.wav with the WAV option.
        QFile file(QDir(m_options.stateDir).filePath(QStringLiteral("tracks/") + track.id
                                                     + (m_options.encodeMp3 ? u".mp3" : u".wav")));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("a generated track is missing");
        // Keyed by the path that trackHandle() puts in its URLs, such as /audio/trk-1.mp3. The
        // content is held in memory from here on, so changing the file on disk later does not
        // change what is served.
        m_cdn->files.insert(track.path.toUtf8(), file.readAll());
    }
    // The files and the handler are in place before the network starts, so that even the first
    // request has its signature checked.
    m_cdn->handler = [this](const test::ContentRequest &request) { return checkSignedUrl(request); };
    m_cdnPort = m_cdn->start();

    // Needs m_accounts, since the catalog carries the staff account's sign-in.
    writeCatalog();
    m_keepAlive.start(std::chrono::seconds(m_options.keepAliveSeconds));
}

// Builds three channels of three tracks each, one station and the first week. It appends to the
// lists, so a second call would double them.
void StandInService::makeCatalog()
{
    const QStringList names{QStringLiteral("Morning Lounge"), QStringLiteral("Afternoon Pop"),
                            QStringLiteral("Evening Jazz")};
    // Counts on across the channels while the inner counter starts again, which keeps ids and
    // tones unique. The tones run from 300 Hz for trk-1 to 860 Hz for trk-9: ch-1 has 300, 370 and
    // 440, ch-2 has 510, 580 and 650, ch-3 has 720, 790 and 860.
    int index = 0;
    for (int c = 0; c < names.size(); ++c) {
        StandInChannel channel{QStringLiteral("ch-%1").arg(c + 1), names[c], {}};
        for (int t = 0; t < 3; ++t, ++index) {
            StandInTrack track;
            track.id = QStringLiteral("trk-%1").arg(index + 1);
            // Pure tones well apart, so that a recording tells every track from the others.
            track.hz = 300 + 70 * index;
            track.title = QStringLiteral("Tone %1 Hz").arg(int(track.hz));
            track.channelId = channel.id;
            track.durationMs = m_options.trackSeconds * 1000;
            track.contentType = m_options.encodeMp3 ? QStringLiteral("audio/mpeg") : QStringLiteral("audio/wav");
            track.path = QStringLiteral("/audio/") + track.id + (m_options.encodeMp3 ? u".mp3" : u".wav");
            // Each track has a key of its own. The player receives it with the stream handle or
            // the offline lease, and a driver finds the same key in the catalog.
            track.contentKey = randomBytes(32);
            channel.trackIds << track.id;
            m_tracks << track;
        }
        m_channels << channel;
    }
    // The station draws on the second and third channel while the first week plays only the first.
    // A tone of 510 Hz or more therefore cannot come from that week's schedule.
    m_stations << StandInStation{QStringLiteral("st-1"), QStringLiteral("All Day Mix"),
                                 {m_channels[1].id, m_channels[2].id}};
    m_schedule = WeekTimeline::wholeWeek(m_channels[0].id);
}

void StandInService::generateAudio()
{
    const QString folder = QDir(m_options.stateDir).filePath(QStringLiteral("tracks"));
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create the tracks folder");
    // The files are named after the track ids, because start() looks them up by id when it loads
    // them. Both branches begin from the same WAV, so the choice of format changes the encoding
    // but not the tone or the length asked for.
    for (const auto &track : std::as_const(m_tracks)) {
        const QByteArray wav = test::toneWav(track.hz, std::chrono::seconds(m_options.trackSeconds), 0.5);
        if (m_options.encodeMp3) {
            test::encodeWithGStreamer(folder, track.id, wav, test::AudioFormat::mp3, 128);
            // Clears away trk-1-source.wav beside trk-1.mp3, so that the folder holds the served
            // files and no second copy of the sound. Removing a file that is not there does
            // nothing.
            QFile::remove(QDir(folder).filePath(track.id + u"-source.wav"));
        } else {
            test::writeAudioFile(folder, track.id, wav, test::AudioFormat::wav);
        }
        qInfo().noquote() << "stand-in: made" << track.id << track.hz << "Hz";
    }
}

// Describes to a driver what the service holds: which tone belongs to which track, which channel
// is on air in which station block, and how to sign in. It reads m_accounts, so it can be called
// only once start() has created that.
QJsonObject StandInService::catalog() const
{
    QJsonArray channels;
    for (const auto &channel : m_channels) {
        QJsonArray tracks;
        for (const auto &id : channel.trackIds) {
            // Not null here, as makeCatalog() enters an id in a channel together with the track
            // itself. For the "file" field below, mid(6) cuts "/audio" off the URL path:
            // "/audio/trk-1.mp3" leaves "/trk-1.mp3", which gives tracks/trk-1.mp3 in the state
            // folder.
            const StandInTrack *t = track(id);
            // The served file and the key that seals it in a player's cache: a test can open every
            // cached container and compare it with what was served.
            tracks.append(QJsonObject{{QStringLiteral("id"), t->id},
                                      {QStringLiteral("title"), t->title},
                                      {QStringLiteral("hz"), t->hz},
                                      {QStringLiteral("durationMs"), t->durationMs},
                                      {QStringLiteral("file"), QDir(m_options.stateDir).filePath(
                                                                   QStringLiteral("tracks") + t->path.mid(6))},
                                      {QStringLiteral("contentKey"), QString::fromLatin1(t->contentKey.toBase64())}});
        }
        channels.append(QJsonObject{
            {QStringLiteral("id"), channel.id}, {QStringLiteral("name"), channel.name}, {QStringLiteral("tracks"), tracks}});
    }
    QJsonArray hostChannels;
    for (const auto &channel : m_channels)
        hostChannels.append(channel.id);
    QJsonArray stations;
    for (const auto &station : m_stations) {
        // One day of blocks from local midnight, taking turns over the station's channels.
        QJsonArray blocks;
        // With 2-minute blocks this gives 720. Block 0 starts at minute 0 on ch-2, block 1 at
        // minute 2 on ch-3, block 2 on ch-2 again. stationPlayback() uses the same ids and the
        // same modulo; the two have to change together, or a driver would expect the wrong
        // channel.
        const int count = 1440 / m_options.stationBlockMinutes;
        for (int i = 0; i < count; ++i) {
            blocks.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("%1-b%2").arg(station.id).arg(i)},
                                      {QStringLiteral("startMinute"), i * m_options.stationBlockMinutes},
                                      {QStringLiteral("channel"), station.channelIds[i % station.channelIds.size()]}});
        }
        stations.append(QJsonObject{{QStringLiteral("id"), station.id},
                                    {QStringLiteral("name"), station.name},
                                    {QStringLiteral("channels"), QJsonArray::fromStringList(station.channelIds)},
                                    {QStringLiteral("blockMinutes"), m_options.stationBlockMinutes},
                                    {QStringLiteral("blocks"), blocks}});
    }
    // The schedule names the first channel, on which makeCatalog() lays the whole week; it is not
    // read from m_schedule, so a week set later does not show here.
    return {{QStringLiteral("zone"), QJsonObject{{QStringLiteral("id"), m_zoneId},
                                                 {QStringLiteral("name"), m_zoneName},
                                                 {QStringLiteral("timezone"), m_options.timeZone}}},
            {QStringLiteral("channels"), channels},
            {QStringLiteral("schedule"), QJsonObject{{QStringLiteral("channel"), m_channels[0].id}}},
            {QStringLiteral("stations"), stations},
            // The staff account a playback host signs in with, and the channels its players take
            // in the order they are set up (after the last, the first again).
            {QStringLiteral("account"), QJsonObject{{QStringLiteral("email"), m_accounts->email},
                                                    {QStringLiteral("password"), m_accounts->password},
                                                    {QStringLiteral("customer"), m_accounts->customerName}}},
            {QStringLiteral("hostChannels"), hostChannels}};
}

void StandInService::writeCatalog() const
{
    // Truncating replaces the catalog that an earlier run may have left in the same folder, whose
    // keys would no longer match.
    QFile file(QDir(m_options.stateDir).filePath(QStringLiteral("catalog.json")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(QJsonDocument(catalog()).toJson(QJsonDocument::Indented)) < 0)
        throw std::runtime_error("cannot write catalog.json");
}

QUrl StandInService::apiUrl() const
{
    // The address is asked of the running server, not put together from the port option. Before
    // start() there is no server, and the URL is empty.
    return m_api ? m_api->baseUrl() : QUrl();
}

QUrl StandInService::cdnUrl() const
{
    // The port is known only once start() has started the content network, so a URL built earlier
    // would lead nowhere.
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_cdnPort));
}

QJsonObject StandInService::readyEvent() const
{
    // What a driver needs to point a player here: both addresses and the certificate to trust. The
    // path is absolute because the reader may have another working directory.
    return {{QStringLiteral("event"), QStringLiteral("ready")},
            {QStringLiteral("api"), apiUrl().toString()},
            {QStringLiteral("cdn"), cdnUrl().toString()},
            {QStringLiteral("ca"), QDir(m_options.stateDir).absoluteFilePath(QStringLiteral("ca.pem"))}};
}

// The pointer leads into m_tracks and holds only as long as that list is not changed. An unknown
// id gives null, which callers have to test for whenever the id comes from a request.
const StandInTrack *StandInService::track(const QString &id) const
{
    for (const auto &t : m_tracks) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

QDateTime StandInService::localNow() const
{
    // Starts from UTC and converts, so the result depends on the chosen zone and not on the one
    // the process runs in.
    return QDateTime::currentDateTimeUtc().toTimeZone(m_zone);
}

// ---- the wire ----------------------------------------------------------------------------------

void StandInService::route(const QString &method, Handler handler, bool needsDevice)
{
    // The credential is checked before the handler is called. Handlers such as schedule(),
    // listChannels() and offlineLease() dereference deviceOf() without a test and rely on this, so
    // their routes must not switch the check off.
    m_api->setResponder(kPrefix + method, [this, handler = std::move(handler), needsDevice](const Request &request) {
        if (needsDevice && !deviceAuthorized(request))
            return unauthenticated();
        return handler(request);
    });
}

std::optional<StandInDevice> StandInService::deviceOf(const Request &request) const
{
    // The scheme and its space are seven characters, so "Device abc" yields "abc". Staff calls use
    // "Bearer " and give no device here.
    const QByteArray header = request.header("authorization");
    if (!header.startsWith("Device "))
        return std::nullopt;
    const QString token = QString::fromUtf8(header.mid(7));
    // A revoked player is passed over, so its old token is treated like an unknown one. The result
    // is a copy: changing it does not change m_device.
    if (m_device && !m_device->revoked && m_device->token == token)
        return m_device;
    for (const auto &[id, operation] : m_provisioning->operations) {
        // An operation that has no token yet must be skipped explicitly, or a header of just
        // "Device " with nothing behind it would match its empty token. A revoked one no longer
        // counts either.
        if (operation.token.isEmpty() || operation.token != token
            || operation.state == test::FakeProvisioningService::revoked)
            continue;
        // Put together afresh from the operation on each call. The last value marks it as a host's
        // player, which schedule() and listChannels() treat differently from the paired one.
        return StandInDevice{operation.deviceId, operation.deviceName, QStringLiteral("linux"), QString(),
                             operation.token, false, true};
    }
    return std::nullopt;
}

QString StandInService::hostChannelOf(const QString &deviceId) const
{
    // A player that has not been given a channel yet counts as being on the first one.
    return m_hostChannels.value(deviceId, m_channels[0].id);
}

void StandInService::assignHostChannels()
{
    // At most one player is made per call, so the order of the calls is the order of the players.
    for (const auto &[id, operation] : m_provisioning->operations) {
        // Operations without a device, and devices that already have a channel, are passed over.
        // The method can therefore run after every provisioning call without moving a player or
        // announcing it twice.
        if (operation.deviceId.isEmpty() || m_hostChannels.contains(operation.deviceId))
            continue;
        // The number of players placed so far picks the channel: the first gets ch-1, the second
        // ch-2, the third ch-3, and the fourth, as 3 % 3 is 0, ch-1 again. This has to be read
        // before the insert below raises it.
        const QString channel = m_channels[m_hostChannels.size() % m_channels.size()].id;
        m_hostChannels.insert(operation.deviceId, channel);
        qInfo().noquote() << "stand-in: host player" << operation.deviceId << operation.deviceName << "plays" << channel;
        Q_EMIT event({{QStringLiteral("event"), QStringLiteral("hostDevice")},
                      {QStringLiteral("deviceId"), operation.deviceId},
                      {QStringLiteral("name"), operation.deviceName},
                      {QStringLiteral("channel"), channel}});
    }
}

StandInService::Reply StandInService::unauthenticated() const
{
    return FakeReply::error(ConnectCode::unauthenticated,
                            m_device && m_device->revoked ? QStringLiteral("device revoked")
                                                          : QStringLiteral("unknown device credential"));
}

// Connects the recording of requests and streams first, then gives each method its handler.
// Methods without a route end up in fallback().
void StandInService::serve()
{
    connect(m_api.get(), &test::FakeConnectService::requestReceived, this, [this](const QString &path) {
        // Relies on the request having been stored before the signal is sent, so that the last one
        // in the list is the one that path belongs to.
        const Request &request = m_api->requests().back();
        QJsonObject headers;
        for (const auto &[name, value] : request.headers)
            headers.insert(QString::fromLatin1(name), QString::fromUtf8(value));
        m_records[QStringLiteral("requests")].append(QJsonObject{{QStringLiteral("service"), QStringLiteral("api")},
                                                                 {QStringLiteral("at"), nowIso()},
                                                                 {QStringLiteral("method"), QString::fromLatin1(request.method)},
                                                                 {QStringLiteral("path"), path},
                                                                 {QStringLiteral("headers"), headers},
                                                                 {QStringLiteral("bytes"), int(request.body.size())}});
        qInfo().noquote() << "stand-in: api" << path;
    });
    connect(m_api.get(), &test::FakeConnectService::streamOpened, this, [this](test::FakeStream *stream) {
        m_streams.append(stream);
        // Pairs whose stream is destroyed or closed are dropped whenever a new one opens, which
        // keeps the list from growing over a long run of reconnects.
        m_streamTokens.removeIf([](const auto &opened) { return !opened.first || !opened.first->isOpen(); });
        // subscribe() has just left the token of this stream in m_openingStreamToken. Taking it
        // with exchange also clears it, so it cannot be credited to a later stream.
        m_streamTokens.append({QPointer<test::FakeStream>(stream), std::exchange(m_openingStreamToken, QString())});
        Q_EMIT event({{QStringLiteral("event"), QStringLiteral("gateway")}, {QStringLiteral("open"), true}});
        connect(stream, &test::FakeStream::closed, this, [this] {
            Q_EMIT event({{QStringLiteral("event"), QStringLiteral("gateway")}, {QStringLiteral("open"), false}});
        });
    });

    // The pairing and registration calls go without the credential check because a player makes
    // them to obtain its token in the first place.
    route(QStringLiteral("DeviceService/StartPairing"), [this](const Request &r) { return startPairing(r); }, false);
    route(QStringLiteral("DeviceService/PollPairing"), [this](const Request &r) { return pollPairing(r); }, false);
    route(QStringLiteral("DeviceService/RegisterDevice"), [this](const Request &r) { return registerDevice(r); },
          false);
    route(QStringLiteral("DeviceService/RevokeDevice"), [this](const Request &r) { return revokeDevice(r); });
    // The playback host's provisioning; the single player never asks for these.
    for (const char *method : {"GetDeviceSetupCapabilities", "FinalizeDevicePairing", "RecoverDeviceProvisioning",
                               "AcknowledgeDeviceProvisioning"})
        route(QStringLiteral("DeviceService/") + QLatin1String(method), [this](const Request &r) { return provisioning(r); },
              false);

    // Checked in subscribe() itself: the refusal in route() is a plain error answer, while a
    // stream has to carry its failure in an end frame.
    route(QStringLiteral("DeviceGatewayService/Subscribe"), [this](const Request &r) { return subscribe(r); }, false);
    route(QStringLiteral("DeviceGatewayService/PublishState"), [this](const Request &r) {
        const v1::DeviceState state = parsed<v1::PublishStateRequest>(r).state();
        // "playback" says in a word what the flag says, for a driver that looks for words.
        m_published.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("state")},
                                       {QStringLiteral("at"), nowIso()},
                                       {QStringLiteral("device"), deviceOf(r)->id},
                                       {QStringLiteral("playback"), state.playing() ? QStringLiteral("playing")
                                                                                    : QStringLiteral("paused")},
                                       {QStringLiteral("state"), toJson(state)}});
        return FakeReply::message(v1::PublishStateResponse());
    });
    route(QStringLiteral("DeviceGatewayService/PublishCommandResult"), [this](const Request &r) {
        const auto asked = parsed<v1::PublishCommandResultRequest>(r);
        // The name is looked up by the id the player sends back, so a driver can match results
        // without knowing ids. An id that was never entered gives an empty name.
        m_published.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("result")},
                                       {QStringLiteral("at"), nowIso()},
                                       {QStringLiteral("command"), m_commandNames.value(text(asked.result().command_id()))},
                                       {QStringLiteral("result"), toJson(asked.result())}});
        v1::PublishCommandResultResponse answer;
        *answer.mutable_result() = asked.result();
        return FakeReply::message(answer);
    });
    route(QStringLiteral("DeviceGatewayService/ReconcileSupportSession"),
          [this](const Request &r) { return reconcileSupport(r); });
    route(QStringLiteral("DeviceGatewayService/GetSupportSession"),
          [this](const Request &r) { return getSupportSession(r); });
    // Recorded whatever the credential: a driver checks that the end went out while it was accepted.
    route(QStringLiteral("DeviceGatewayService/EndSupportSession"),
          [this](const Request &r) { return endSupportSession(r); }, false);
    route(QStringLiteral("DeviceGatewayService/ReportDeviceTelemetryConsent"), [this](const Request &r) {
        m_records[QStringLiteral("consent")].append(toJson(parsed<v1::ReportDeviceTelemetryConsentRequest>(r)));
        return FakeReply::message(v1::ReportDeviceTelemetryConsentResponse());
    });
    // No track has a loudness measurement: the player plays them at their own level.
    route(QStringLiteral("CatalogService/GetTrackLoudness"),
          [](const Request &) { return FakeReply::message(v1::GetTrackLoudnessResponse()); });
    route(QStringLiteral("DeviceGatewayService/PublishLogs"), [this](const Request &r) {
        m_records[QStringLiteral("liveLogs")].append(toJson(parsed<v1::PublishLogsRequest>(r)));
        return FakeReply::message(v1::PublishLogsResponse());
    });

    route(QStringLiteral("ScheduleService/GetSchedule"), [this](const Request &r) { return schedule(r); });
    route(QStringLiteral("ScheduleService/SetSchedule"), [this](const Request &r) { return setSchedule(r); });
    route(QStringLiteral("ChannelService/GetChannel"), [this](const Request &r) { return channel(r); });
    route(QStringLiteral("ChannelService/ListChannels"), [this](const Request &r) { return listChannels(r); });
    route(QStringLiteral("CatalogService/GetStreamHandle"), [this](const Request &r) { return trackHandle(r, false); });
    route(QStringLiteral("CatalogService/GetDownloadHandle"), [this](const Request &r) { return trackHandle(r, true); });
    // Each request gets a slot and a fresh session id, starting at play-session-1; no request is
    // turned away for want of one.
    route(QStringLiteral("PlaybackService/AcquirePlaybackSlot"), [this](const Request &) {
        v1::AcquirePlaybackSlotResponse answer;
        answer.set_session_id(utf8(QStringLiteral("play-session-%1").arg(++m_slotsGranted)));
        return FakeReply::message(answer);
    });
    route(QStringLiteral("PlaybackService/ReleasePlaybackSlot"),
          [](const Request &) { return FakeReply::message(v1::ReleasePlaybackSlotResponse()); });
    route(QStringLiteral("PlaybackService/GetOfflineLease"), [this](const Request &r) { return offlineLease(r); });
    route(QStringLiteral("StationService/ListStations"), [this](const Request &) { return listStations(); });
    route(QStringLiteral("StationService/GetStationPlayback"), [this](const Request &r) { return stationPlayback(r); });

    // The kind given here is both the key in m_records and what record() compares to choose the
    // message type. The strings have to match there, because a kind that it does not recognise is
    // parsed as a diagnostics bundle.
    route(QStringLiteral("ReportingService/BatchReportPlays"), [this](const Request &r) { return record(u"plays"_qs, r); });
    route(QStringLiteral("ReportingService/BatchReportDownloads"),
          [this](const Request &r) { return record(u"downloads"_qs, r); });
    route(QStringLiteral("ReportingService/BatchReportClientLogs"),
          [this](const Request &r) { return record(u"logs"_qs, r); });
    route(QStringLiteral("ReportingService/ReportHealthDiagnosticRun"),
          [this](const Request &r) { return record(u"run"_qs, r); });
    route(QStringLiteral("ReportingService/UploadDiagnosticsBundle"),
          [this](const Request &r) { return record(u"bundle"_qs, r); });

    m_api->setFallbackResponder([this](const Request &r) { return fallback(r); });
}

StandInService::Reply StandInService::fallback(const Request &request)
{
    // A call this stand-in does not model: an empty answer is a valid message of every type.
    qWarning().noquote() << "stand-in: answering" << request.path << "with an empty message";
    // Each path is listed once, however often it is called, so a driver can read off which calls
    // have no handler.
    if (!m_unmodelled.contains(request.path))
        m_unmodelled << request.path;
    if (!request.path.startsWith(kPrefix))
        return FakeReply::http(404, "no such path");
    // Only a call that presents a device credential has it checked; calls with another scheme or
    // none go through to the empty answer.
    if (request.header("authorization").startsWith("Device ") && !deviceAuthorized(request))
        return unauthenticated();
    // No bytes at all decode as a protobuf message with its fields at their defaults.
    return FakeReply::bytes({});
}

StandInService::Reply StandInService::provisioning(const Request &request)
{
    // Registering a device is a staff action, so it needs a staff bearer header. The other
    // provisioning calls carry no such condition here.
    if (request.path == test::FakeProvisioningService::kRegisterPath
        && !request.header("authorization").startsWith("Bearer "))
        return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("staff sign-in needed"));
    Reply reply = m_provisioning->respond(request.path, request);
    // The call just answered may have created a player. Placing it now means that its channel is
    // settled before the player makes its first request.
    assignHostChannels();
    // The code is made inside m_provisioning, so the finished reply is parsed back to learn it and
    // pass it on to the driver. A failed start has no code and is returned untouched.
    if (request.path == test::FakeProvisioningService::kStartPairingPath && reply.status == 200) {
        v1::StartPairingResponse answer;
        answer.ParseFromArray(reply.body.constData(), int(reply.body.size()));
        m_codes << text(answer.code());
        qInfo().noquote() << "stand-in: host pairing code" << text(answer.code());
        Q_EMIT event({{QStringLiteral("event"), QStringLiteral("pairing")}, {QStringLiteral("code"), text(answer.code())}});
    }
    return reply;
}

StandInService::Reply StandInService::startPairing(const Request &request)
{
    const auto asked = parsed<v1::StartPairingRequest>(request);
    // The presence of this field tells a playback host from the single player. registerDevice()
    // divides its callers in the same way, so both flows share one set of paths.
    if (asked.has_modern_provisioning())
        return provisioning(request);
    PairingSession session;
    // The array's size includes the terminating zero: 33 - 1 gives 32 characters, and bounded(32)
    // picks from 0 to 31, so the zero itself is never drawn.
    for (int i = 0; i < 6; ++i)
        session.code += QLatin1Char(kCodeAlphabet[QRandomGenerator::global()->bounded(int(sizeof kCodeAlphabet) - 1)]);
    session.platform = text(asked.platform());
    session.appVersion = text(asked.app_version());
    const QString id = QStringLiteral("ps-") + randomHex(12);
    // Stored unclaimed under a random id. The code is for a person to read and enter, while the id
    // is what the player uses when it polls.
    m_pairings[id] = session;
    m_codes << session.code;
    m_pairingSessionIds << id;
    qInfo().noquote() << "stand-in: pairing code" << session.code;
    Q_EMIT event({{QStringLiteral("event"), QStringLiteral("pairing")}, {QStringLiteral("code"), session.code}});

    v1::StartPairingResponse answer;
    answer.set_pairing_session_id(utf8(id));
    answer.set_code(utf8(session.code));
    answer.set_expires_in_seconds(600);
    return FakeReply::message(answer);
}

StandInService::Reply StandInService::pollPairing(const Request &request)
{
    const auto asked = parsed<v1::PollPairingRequest>(request);
    const auto found = m_pairings.find(text(asked.pairing_session_id()));
    if (found == m_pairings.end())
        return provisioning(request); // a host's session, or none at all
    v1::PollPairingResponse answer;
    const PairingSession &session = found->second;
    // The answer with nothing set reads as "not claimed yet", and the player goes on polling. The
    // device has to be the one this session led to: once m_device has been replaced by another,
    // its token is not given to the older session.
    if (!session.claimed || !m_device || m_device->id != session.deviceId)
        return FakeReply::message(answer);
    answer.set_claimed(true);
    answer.set_device_token(utf8(m_device->token));
    answer.set_zone_name(utf8(m_zoneName));
    describeDevice(*answer.mutable_device());
    // Handed out once: the session is spent.
    m_pairings.erase(found);
    // The session reference pointed into the erased entry and must not be used from here on.
    // Another poll with the same id now goes to provisioning().
    return FakeReply::message(answer);
}

// Fills in the wire message from m_device, which has to be set. The status is always active, so
// revokeDevice() writes its own answer instead.
void StandInService::describeDevice(v1::Device &device) const
{
    device.set_id(utf8(m_device->id));
    device.set_zone_id(utf8(m_zoneId));
    device.set_name(utf8(m_device->name));
    device.set_platform(utf8(m_device->platform));
    device.set_app_version(utf8(m_device->appVersion));
    device.set_status(v1::DEVICE_STATUS_ACTIVE);
}

StandInService::Reply StandInService::registerDevice(const Request &request)
{
    const auto asked = parsed<v1::RegisterDeviceRequest>(request);
    if (asked.has_modern_provisioning())
        return provisioning(request);
    if (!request.header("authorization").startsWith("Bearer "))
        return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("staff sign-in needed"));
    // Replaces whatever player was there. The earlier token stops working at once, because
    // deviceOf() compares with the current m_device only. The counter gives dev-1, dev-2 and so
    // on, so ids are not used twice.
    m_device = StandInDevice{QStringLiteral("dev-%1").arg(++m_devicesMade), text(asked.device_name()),
                             text(asked.platform()), text(asked.app_version()), u"qdv_"_qs + randomHex(24), false};
    v1::RegisterDeviceResponse answer;
    answer.set_device_token(utf8(m_device->token));
    answer.set_zone_name(utf8(m_zoneName));
    describeDevice(*answer.mutable_device());
    return FakeReply::message(answer);
}

StandInService::Reply StandInService::revokeDevice(const Request &request)
{
    const auto asked = parsed<v1::RevokeDeviceRequest>(request);
    // Covers the single player alone; an id that is not that of m_device is refused, and nothing
    // is revoked.
    if (!m_device || text(asked.device_id()) != m_device->id)
        return FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("not this device"));
    // The id is read from m_device again below, so revoke() has to mark the device and leave it in
    // place, not clear it.
    revoke(QJsonObject());
    v1::RevokeDeviceResponse answer;
    answer.mutable_device()->set_id(utf8(m_device->id));
    answer.mutable_device()->set_zone_id(utf8(m_zoneId));
    answer.mutable_device()->set_status(v1::DEVICE_STATUS_REVOKED);
    return FakeReply::message(answer);
}

StandInService::Reply StandInService::subscribe(const Request &request)
{
    if (!deviceAuthorized(request)) {
        // A stream's failure travels in its end frame.
        return FakeReply::stream({{0, test::endStreamEnvelope(test::endStreamErrorJson(
                                          ConnectCode::unauthenticated, QStringLiteral("device revoked")))}});
    }
    // Keeps the stream open; a first keep-alive tells the device it is connected. The stream is
    // remembered with its token, so that a revoke of one host player ends that player's alone.
    const QByteArray authorization = request.header("authorization");
    // Read by the streamOpened handler in serve(), so it has to be set before the reply below
    // opens the stream.
    m_openingStreamToken = authorization.startsWith("Device ") ? QString::fromUtf8(authorization.mid(7)) : QString();
    v1::SubscribeResponse hello;
    return FakeReply::stream({{0, test::envelopeOf(hello)}}, true);
}

StandInService::Reply StandInService::schedule(const Request &request) const
{
    // Dereferenced without a test, because route() has already turned away requests without a
    // known device.
    const StandInDevice device = *deviceOf(request);
    // A host's player has no weekly slot, so that nothing but its Play starts it (a slot on air
    // starts a player by itself); the paired player follows the driver's week.
    if (device.host)
        return scheduleOf(u"schedule-" + device.id, device.id, WeekTimeline(), 1);
    return scheduleOf(QStringLiteral("schedule-1"), device.id, m_schedule, m_scheduleVersion);
}

StandInService::Reply StandInService::scheduleOf(const QString &scheduleId, const QString &deviceId,
                                                 const WeekTimeline &week, qint64 version) const
{
    v1::GetScheduleResponse answer;
    v1::Schedule *schedule = answer.mutable_schedule();
    schedule->set_id(utf8(scheduleId));
    schedule->set_device_id(utf8(deviceId));
    schedule->set_enabled(true);
    schedule->set_timezone(utf8(m_options.timeZone));
    schedule->set_version(version);
    // An empty week yields no entries, so a host's player receives an enabled schedule with
    // nothing in it.
    for (const auto &entry : week.entries()) {
        v1::ScheduleEntry *wire = schedule->add_entries();
        wire->set_dow_mask(entry.dowMask);
        wire->set_start_minute(entry.startMinute);
        wire->set_end_minute(entry.endMinute);
        wire->set_channel_id(utf8(entry.channelId));
        wire->set_source_schedule_name("Stand-in week");
    }
    return FakeReply::message(answer);
}

StandInService::Reply StandInService::setSchedule(const Request &request)
{
    const auto asked = parsed<v1::SetScheduleRequest>(request);
    // Zero means that the caller does not care which version it replaces. Otherwise the number has
    // to be the current one: at version 3, a request expecting 2 is aborted, while one expecting 3
    // is stored and makes the version 4.
    if (asked.expected_version() != 0 && asked.expected_version() != m_scheduleVersion)
        return FakeReply::error(ConnectCode::aborted, QStringLiteral("the schedule changed meanwhile"));
    QList<WireEntry> entries;
    for (const auto &entry : asked.entries())
        entries.append({entry.dow_mask(), entry.start_minute(), entry.end_minute(), text(entry.channel_id())});
    // The entries are turned into a timeline and written out again for the answer, so they may
    // come back in another shape than they were sent: overlaps are cut and whole days are halved.
    // Compare the minutes covered, not the entries.
    m_schedule = WeekTimeline::fromEntries(entries);
    ++m_scheduleVersion;
    v1::SetScheduleResponse answer;
    v1::GetScheduleResponse current;
    // Uses the same builder as GetSchedule, so both calls describe a week alike. Its reply body is
    // the bare message, which can be parsed straight back.
    const Reply now = scheduleOf(QStringLiteral("schedule-1"), deviceOf(request)->id, m_schedule, m_scheduleVersion);
    current.ParseFromString(now.body.toStdString());
    *answer.mutable_schedule() = current.schedule();
    answer.mutable_schedule()->set_enabled(asked.enabled());
    return FakeReply::message(answer);
}

StandInService::Reply StandInService::channel(const Request &request) const
{
    const auto asked = parsed<v1::GetChannelRequest>(request);
    for (const auto &channel : m_channels) {
        if (channel.id != text(asked.channel_id()))
            continue;
        v1::GetChannelResponse answer;
        v1::Channel *wire = answer.mutable_channel();
        wire->set_id(utf8(channel.id));
        wire->set_name(utf8(channel.name));
        wire->set_source(v1::CHANNEL_SOURCE_CUSTOM);
        wire->set_track_count(int(channel.trackIds.size()));
        wire->set_saved(true);
        for (const auto &id : channel.trackIds) {
            // Dereferenced without a test: the ids in a channel were entered together with their
            // tracks in makeCatalog().
            const StandInTrack *t = track(id);
            v1::Track *trackWire = answer.add_tracks();
            trackWire->set_id(utf8(t->id));
            trackWire->set_title(utf8(t->title));
            trackWire->set_artist("Stand-in Tones");
            trackWire->set_album(utf8(channel.name));
            trackWire->set_duration_ms(t->durationMs);
        }
        return FakeReply::message(answer);
    }
    return FakeReply::error(ConnectCode::notFound, QStringLiteral("no such channel"));
}

StandInService::Reply StandInService::listChannels(const Request &request) const
{
    // A host's player finds its own channel first: the one it starts when nothing else chose one.
    const StandInDevice device = *deviceOf(request);
    // A copy, as the reordering below is meant for this one caller. Sorting m_channels itself
    // would change what index 0 means to the schedule, the catalog and the host channels.
    QList<StandInChannel> channels = m_channels;
    if (device.host) {
        const QString own = hostChannelOf(device.id);
        // Stable, so the other channels keep their order: a player on ch-3 sees ch-3, ch-1, ch-2.
        std::stable_partition(channels.begin(), channels.end(), [&own](const StandInChannel &c) { return c.id == own; });
    }
    v1::ListChannelsResponse answer;
    for (const auto &channel : std::as_const(channels)) {
        v1::Channel *wire = answer.add_channels();
        wire->set_id(utf8(channel.id));
        wire->set_name(utf8(channel.name));
        wire->set_source(v1::CHANNEL_SOURCE_CUSTOM);
        wire->set_track_count(int(channel.trackIds.size()));
        wire->set_saved(true);
    }
    answer.set_total_size(int(m_channels.size()));
    return FakeReply::message(answer);
}

QByteArray StandInService::signature(const QString &path, qint64 expires) const
{
    // Covers both the path and the expiry, so neither can be exchanged without breaking the
    // signature. The newline marks where the path ends and the number begins. trackHandle() and
    // checkSignedUrl() have to pass the same two values for a URL to be accepted.
    return QMessageAuthenticationCode::hash(path.toUtf8() + '\n' + QByteArray::number(expires), m_urlSecret,
                                            QCryptographicHash::Sha256)
        .toHex();
}

StandInService::Reply StandInService::trackHandle(const Request &request, bool download) const
{
    // Stream and download requests are both read as this one type. That works as long as the track
    // id has the same field number and type in each; a change to either message has to keep that.
    const auto asked = parsed<v1::GetStreamHandleRequest>(request);
    const StandInTrack *t = track(text(asked.track_id()));
    if (!t)
        return FakeReply::error(ConnectCode::notFound, QStringLiteral("no such track"));
    const QDateTime expires = QDateTime::currentDateTimeUtc().addSecs(kUrlLifetimeSeconds);
    // The whole second that is signed is also the one written into the URL. The check computes the
    // signature from that number, so the two may not be rounded differently.
    const qint64 expiresSeconds = expires.toSecsSinceEpoch();
    QUrl url = cdnUrl();
    url.setPath(t->path);
    url.setQuery(QStringLiteral("expires=%1&sig=%2")
                     .arg(expiresSeconds)
                     .arg(QString::fromLatin1(signature(t->path, expiresSeconds))));
    v1::StreamHandle handle;
    handle.set_track_id(utf8(t->id));
    handle.set_url(utf8(url.toString()));
    handle.set_content_type(utf8(t->contentType));
    setTime(handle.mutable_expires_at(), expires);
    // The raw key bytes, where catalog() writes the same key as base64 because JSON cannot hold
    // them.
    handle.set_content_key(t->contentKey.toStdString());
    handle.set_key_scheme("AES-256-GCM");
    if (download) {
        v1::GetDownloadHandleResponse answer;
        *answer.mutable_handle() = handle;
        return FakeReply::message(answer);
    }
    v1::GetStreamHandleResponse answer;
    *answer.mutable_handle() = handle;
    return FakeReply::message(answer);
}

// Called by the content network for each request. An empty optional lets the network serve the
// file itself; a reply returned here is sent in its place.
std::optional<test::ContentReply> StandInService::checkSignedUrl(const test::ContentRequest &request)
{
    const QUrl url(QString::fromUtf8(request.path));
    const QUrlQuery query(url);
    // A missing or unreadable number becomes 0, which lies in the past, so such a URL is refused
    // as expired.
    const qint64 expires = query.queryItemValue(QStringLiteral("expires")).toLongLong();
    const QByteArray sig = query.queryItemValue(QStringLiteral("sig")).toLatin1();
    const bool valid = !sig.isEmpty() && expires >= QDateTime::currentSecsSinceEpoch()
        && sig == signature(url.path(), expires);
    // Recorded before the decision is acted on, so refused requests are on record too, with
    // "signed" false. The query is left out of the path, which lets a driver compare it with the
    // catalog's tracks.
    m_records[QStringLiteral("requests")].append(
        QJsonObject{{QStringLiteral("service"), QStringLiteral("cdn")},
                    {QStringLiteral("at"), nowIso()},
                    {QStringLiteral("method"), QString::fromLatin1(request.method)},
                    {QStringLiteral("path"), url.path()},
                    {QStringLiteral("range"), QString::fromLatin1(request.headers.value("range"))},
                    {QStringLiteral("signed"), valid}});
    qInfo().noquote() << "stand-in: cdn" << url.path() << QString::fromLatin1(request.headers.value("range"))
                      << (valid ? "" : "refused");
    if (valid && m_stallAfter > 0) {
        // A body that stops after its first bytes, as a transfer cut off mid-way looks.
        test::ContentReply reply = m_cdn->serveFile(request);
        const QByteArray body = reply.pieces.value(0);
        // Dividing by 100 lets both 200 and 206 through, so range requests stall as well. With a
        // limit of 1000, a body of 5000 bytes is split into 1000 and 4000 and held after the first
        // piece; a body of 1000 or less is sent whole.
        if (reply.status / 100 == 2 && body.size() > m_stallAfter) {
            reply.pieces = {body.left(m_stallAfter), body.mid(m_stallAfter)};
            reply.holdAfter = 1;
        }
        return reply;
    }
    if (valid)
        return std::nullopt;
    test::ContentReply refused;
    refused.status = 403;
    refused.pieces = {"the URL's signature is missing, wrong or expired"};
    return refused;
}

StandInService::Reply StandInService::offlineLease(const Request &request) const
{
    const auto asked = parsed<v1::GetOfflineLeaseRequest>(request);
    v1::GetOfflineLeaseResponse answer;
    v1::OfflineLease *lease = answer.mutable_lease();
    lease->set_device_id(utf8(deviceOf(request)->id));
    for (const auto &id : asked.track_ids()) {
        // Ids that name no track are left out of the lease without an error, so the player has to
        // look at which tracks came back.
        if (const StandInTrack *t = track(text(id))) {
            v1::OfflineTrack *leased = lease->add_tracks();
            leased->set_track_id(id);
            leased->set_content_key(t->contentKey.toStdString());
        }
    }
    setTime(lease->mutable_expires_at(), QDateTime::currentDateTimeUtc().addDays(7));
    // Computed over the lease as it stands before the signature is set, so the expiry and the
    // tracks have to be complete by this point. Anyone checking it has to clear the signature
    // field before serialising.
    lease->set_signature(QMessageAuthenticationCode::hash(QByteArray::fromStdString(lease->SerializeAsString()),
                                                          m_urlSecret, QCryptographicHash::Sha256)
                             .toStdString());
    return FakeReply::message(answer);
}

StandInService::Reply StandInService::listStations() const
{
    v1::ListStationsResponse answer;
    for (const auto &station : m_stations) {
        v1::Station *wire = answer.add_stations();
        wire->set_id(utf8(station.id));
        wire->set_name(utf8(station.name));
        wire->set_published(true);
        wire->set_version(1);
        // The same division as in stationPlayback(), so the number announced here is the number of
        // blocks delivered there.
        wire->set_block_count(1440 / m_options.stationBlockMinutes);
    }
    return FakeReply::message(answer);
}

// Resolves the station for the whole current day of the chosen zone: first the list of tracks,
// then the blocks that refer to it by position.
StandInService::Reply StandInService::stationPlayback(const Request &request) const
{
    const auto asked = parsed<v1::GetStationPlaybackRequest>(request);
    const StandInStation *station = nullptr;
    for (const auto &s : m_stations) {
        if (s.id == text(asked.station_id()))
            station = &s;
    }
    if (!station)
        return FakeReply::error(ConnectCode::notFound, QStringLiteral("no such station"));

    const QDateTime now = localNow();
    const QDate today = now.date();
    const QString localDate = today.toString(Qt::ISODate);
    v1::GetStationPlaybackResponse answer;
    v1::StationPlayback *playback = answer.mutable_playback();
    playback->set_station_id(utf8(station->id));
    playback->set_station_version(1);
    playback->set_timezone(utf8(m_options.timeZone));
    setTime(playback->mutable_resolved_at(), QDateTime::currentDateTimeUtc());
    playback->set_local_date(utf8(localDate));
    // The day's tracks, each channel's after the other's; blocks point into this list.
    std::map<QString, QList<int>> indexes;
    // Counts on across the channels, in step with the tracks added to the answer. For st-1, ch-2
    // gets the positions 0, 1 and 2, and ch-3 gets 3, 4 and 5.
    int index = 0;
    for (const auto &channelId : station->channelIds) {
        for (const auto &channel : m_channels) {
            if (channel.id != channelId)
                continue;
            for (const auto &id : channel.trackIds) {
                const StandInTrack *t = track(id);
                v1::Track *wire = playback->add_tracks();
                wire->set_id(utf8(t->id));
                wire->set_title(utf8(t->title));
                wire->set_artist("Stand-in Tones");
                wire->set_duration_ms(t->durationMs);
                indexes[channelId].append(index++);
            }
        }
    }
    const int minutes = m_options.stationBlockMinutes;
    // Monday is bit 0 while Qt numbers it 1, so a Wednesday gives 1 << 2 = 4.
    const int todayBit = 1 << (today.dayOfWeek() - 1);
    const QDateTime midnight(today, QTime(0, 0), m_zone);
    for (int i = 0; i < 1440 / minutes; ++i) {
        // The same turn-taking as in catalog(), on which a driver bases its expectations.
        const QString channelId = station->channelIds[i % station->channelIds.size()];
        v1::ResolvedStationBlock *block = playback->add_blocks();
        block->set_block_id(utf8(QStringLiteral("%1-b%2").arg(station->id).arg(i)));
        block->set_name(utf8(QStringLiteral("Block %1").arg(i)));
        // Block 3 of 2 minutes starts at minute 6; its times are 360 and 480 seconds after
        // midnight. Each block ends where the next one starts, so there is no gap between them.
        block->set_start_minute(i * minutes);
        block->set_dow_mask(todayBit);
        block->set_is_shuffle(false);
        block->set_local_date(utf8(localDate));
        setTime(block->mutable_starts_at(), midnight.addSecs(qint64(i) * minutes * 60));
        setTime(block->mutable_valid_until(), midnight.addSecs(qint64(i + 1) * minutes * 60));
        for (const int trackIndex : indexes[channelId]) {
            // The two lists run in parallel: the source channel at a position belongs to the track
            // index at that position, so both have to be added together.
            block->add_track_indexes(trackIndex);
            block->add_track_source_channel_ids(utf8(channelId));
        }
    }
    return FakeReply::message(answer);
}

StandInService::Reply StandInService::record(const QString &kind, const Request &request)
{
    // A batch of plays, downloads or client logs: each item recorded, all acknowledged through the
    // highest sequence number.
    const auto acknowledge = [&](const auto &items, auto answer) {
        // The highest number counts, not the last: 5, 7, 6 acknowledges through 7. An empty batch
        // acknowledges 0 and accepts none.
        qint64 through = 0;
        for (const auto &item : items) {
            m_records[kind].append(toJson(item));
            through = std::max<qint64>(through, item.client_seq());
        }
        answer.set_accepted(items.size());
        answer.set_acked_through_seq(through);
        return FakeReply::message(answer);
    };
    if (kind == u"plays") {
        const auto asked = parsed<v1::BatchReportPlaysRequest>(request);
        return acknowledge(asked.plays(), v1::BatchReportPlaysResponse());
    }
    if (kind == u"downloads") {
        const auto asked = parsed<v1::BatchReportDownloadsRequest>(request);
        return acknowledge(asked.downloads(), v1::BatchReportDownloadsResponse());
    }
    if (kind == u"logs") {
        const auto asked = parsed<v1::BatchReportClientLogsRequest>(request);
        return acknowledge(asked.logs(), v1::BatchReportClientLogsResponse());
    }
    if (kind == u"run") {
        const auto asked = parsed<v1::ReportHealthDiagnosticRunRequest>(request);
        QJsonObject entry{{QStringLiteral("kind"), QStringLiteral("run")}, {QStringLiteral("at"), nowIso()}};
        entry.insert(QStringLiteral("run"), toJson(asked.run()));
        // Runs and bundles share this list, which keeps them in the order they arrived; the "kind"
        // field tells them apart.
        m_records[QStringLiteral("diagnostics")].append(entry);
        v1::ReportHealthDiagnosticRunResponse answer;
        answer.set_run_id(asked.run().run_id());
        return FakeReply::message(answer);
    }
    // The bundle: its size and labels on record; its bytes in a file of the state folder, for a
    // driver that looks inside.
    const auto asked = parsed<v1::UploadDiagnosticsBundleRequest>(request);
    // The counter gives each upload its own name, which is also the name of the file, so later
    // bundles of a run do not overwrite earlier ones.
    const QString id = QStringLiteral("bundle-%1").arg(++m_bundles);
    // The "gzip" field tells whether the data begins with the two bytes that open every gzip file.
    // The size is tested first, as shorter data has no second byte to read.
    QJsonObject entry{{QStringLiteral("kind"), QStringLiteral("bundle")},
                      {QStringLiteral("at"), nowIso()},
                      {QStringLiteral("bundleId"), id},
                      {QStringLiteral("bytes"), qint64(asked.gzip().size())},
                      {QStringLiteral("gzip"), asked.gzip().size() >= 2 && quint8(asked.gzip()[0]) == 0x1f
                                                   && quint8(asked.gzip()[1]) == 0x8b},
                      {QStringLiteral("trigger"), text(asked.trigger())},
                      {QStringLiteral("note"), text(asked.note())},
                      {QStringLiteral("diagnosticRunId"), text(asked.diagnostic_run_id())}};
    const QDir folder(QDir(m_options.stateDir).filePath(QStringLiteral("bundles")));
    QFile file(folder.filePath(id + u".gz"));
    // A bundle that cannot be written in full is still recorded and acknowledged to the player.
    // Only the missing "file" field and the warning show that nothing usable is on disk.
    if (QDir().mkpath(folder.path()) && file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(asked.gzip().data(), qint64(asked.gzip().size())) == qint64(asked.gzip().size()))
        entry.insert(QStringLiteral("file"), QFileInfo(file).absoluteFilePath());
    else
        qWarning().noquote() << "stand-in: cannot keep" << id << "in" << folder.path();
    m_records[QStringLiteral("diagnostics")].append(entry);
    v1::UploadDiagnosticsBundleResponse answer;
    answer.set_bundle_id(utf8(id));
    return FakeReply::message(answer);
}

// ---- support sessions --------------------------------------------------------------------------

namespace {

void describeSupportSession(const StandInSupportSession &support, v1::SupportSession &session)
{
    session.set_id(utf8(support.id));
    session.set_device_id(utf8(support.deviceId));
    session.set_state(v1::SupportSessionState(support.state));
    // Whatever is requested is also approved, so the session always has both scopes.
    for (const auto scope : {v1::SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL, v1::SUPPORT_SESSION_SCOPE_LIVE_LOGS}) {
        session.add_requested_scopes(scope);
        session.add_approved_scopes(scope);
    }
    // The times of request and approval are worked out from the present on each call and not
    // stored, so they move from one answer to the next. The expiry comes from the session and
    // stays put.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setTime(session.mutable_requested_at(), now.addSecs(-120));
    setTime(session.mutable_approved_at(), now.addSecs(-60));
    setTime(session.mutable_expires_at(), support.expiresAt);
    session.set_requester_display_name("Stand-in support");
    session.set_reason_category(v1::SUPPORT_SESSION_REASON_CATEGORY_PLAYBACK);
    if (support.endReason != v1::SUPPORT_SESSION_END_REASON_UNSPECIFIED)
        session.set_end_reason(v1::SupportSessionEndReason(support.endReason));
}

} // namespace

StandInService::Reply StandInService::reconcileSupport(const Request &request) const
{
    v1::ReconcileSupportSessionResponse answer;
    setTime(answer.mutable_server_time(), QDateTime::currentDateTimeUtc());
    const auto device = deviceOf(request);
    // Only an active session of the asking device is reported; otherwise the session field stays
    // unset, which tells the player that there is none. An ended session can still be read through
    // getSupportSession().
    if (m_support && device && device->id == m_support->deviceId && m_support->state == v1::SUPPORT_SESSION_STATE_ACTIVE)
        describeSupportSession(*m_support, *answer.mutable_session());
    return FakeReply::message(answer);
}

StandInService::Reply StandInService::getSupportSession(const Request &request) const
{
    const auto asked = parsed<v1::GetSupportSessionRequest>(request);
    const auto device = deviceOf(request);
    // Another device's session and a wrong id get the same answer as no session at all.
    if (!m_support || !device || device->id != m_support->deviceId || text(asked.session_id()) != m_support->id)
        return FakeReply::error(ConnectCode::notFound, QStringLiteral("no such support session"));
    v1::GetSupportSessionResponse answer;
    describeSupportSession(*m_support, *answer.mutable_session());
    return FakeReply::message(answer);
}

StandInService::Reply StandInService::endSupportSession(const Request &request)
{
    const auto asked = parsed<v1::EndSupportSessionRequest>(request);
    const auto device = deviceOf(request);
    const QString reason = QString::fromStdString(v1::SupportSessionEndReason_Name(asked.reason()));
    // Written before any check, so that a refused or mistaken end is on record as well. "accepted"
    // says whether the credential was still good at that moment, not whether the session existed.
    m_records[QStringLiteral("support")].append(
        QJsonObject{{QStringLiteral("kind"), QStringLiteral("end")},
                    {QStringLiteral("at"), nowIso()},
                    {QStringLiteral("sessionId"), text(asked.session_id())},
                    {QStringLiteral("reason"), reason},
                    {QStringLiteral("clientInstanceId"), text(asked.client_instance_id())},
                    {QStringLiteral("authorization"), QString::fromUtf8(request.header("authorization"))},
                    {QStringLiteral("accepted"), device.has_value()}});
    if (!device)
        return unauthenticated();
    if (!m_support || device->id != m_support->deviceId || text(asked.session_id()) != m_support->id)
        return FakeReply::error(ConnectCode::notFound, QStringLiteral("no such support session"));
    // The first end decides the reason. A repeated call changes nothing and gets the session as it
    // is, so a player may send it again after a lost answer.
    if (m_support->state == v1::SUPPORT_SESSION_STATE_ACTIVE) {
        m_support->state = v1::SUPPORT_SESSION_STATE_ENDED;
        m_support->endReason = asked.reason();
        qInfo().noquote() << "stand-in: support session" << m_support->id << "ended:" << reason;
    }
    v1::EndSupportSessionResponse answer;
    describeSupportSession(*m_support, *answer.mutable_session());
    setTime(answer.mutable_session()->mutable_ended_at(), QDateTime::currentDateTimeUtc());
    return FakeReply::message(answer);
}

// ---- the gateway stream ------------------------------------------------------------------------

bool StandInService::pushCommand(const QByteArray &frame)
{
    // Turns true when at least one open stream took the frame, so a caller can tell a command that
    // was sent from one that no player was there to receive.
    bool sent = false;
    for (const auto &stream : std::as_const(m_streams)) {
        // The pointers become null when a stream is destroyed, so both tests are needed: the first
        // for a stream that is gone, the second for one that is closed but still exists.
        if (stream && stream->isOpen()) {
            stream->send(frame);
            sent = true;
        }
    }
    // Dead streams are removed after the loop, because removing them during it would upset the
    // iteration.
    m_streams.removeIf([](const QPointer<test::FakeStream> &stream) { return !stream || !stream->isOpen(); });
    return sent;
}

bool StandInService::gatewayOpen() const
{
    // Looks at the state of each stream and not at the length of the list, which may still hold
    // closed ones until the next pushCommand().
    for (const auto &stream : m_streams) {
        if (stream && stream->isOpen())
            return true;
    }
    return false;
}

void StandInService::sendKeepAlives()
{
    // An empty message, the same as the greeting in subscribe(), so it carries no command. Going
    // through pushCommand(), each round also clears closed streams from the list.
    pushCommand(test::envelopeOf(v1::SubscribeResponse()));
}

} // namespace qavi::standin
