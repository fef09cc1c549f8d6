// The stand-in service speaks what the player speaks: the player's own clients and data sources
// (not its screens) pair with it over loopback https, fetch and decrypt a track from its content
// network, follow its gateway stream and report to it, and see its revocation.

#include "app/scope/device_player.h"
#include "core/platform/method_channel.h"
#include "core/platform/recovery_key_channel_handler.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/device_provisioning_coordinator.h"
#include "features/playback_host/data/device_provisioning_remote_datasource.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/data/recovery_key_owner.h"
#include "features/playback_host/data/recovery_receipt.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "core/network/audio_http_client.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "features/player/data/session/now_playing_controller.h"
#include "support/in_memory_secure_store.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/connect_error.h"
#include "core/network/timed_network_access.h"
#include "features/gateway/data/gateway_client.h"
#include "features/pairing/data/onboarding_repositories.h"
#include "features/player/data/cache/cache_test_fixture.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"
#include "features/player/data/remote/playback_remote_datasource.h"
#include "features/player/data/remote/playback_repository.h"
#include "features/player/data/remote/stream_authorization_repository_impl.h"
#include "gen/qavi/music/v1/auth_service_client.h"
#include "gen/qavi/music/v1/channel_service_client.h"
#include "gen/qavi/music/v1/reporting_service_client.h"
#include "gen/qavi/music/v1/schedule_service_client.h"
#include "gen/qavi/music/v1/station_service_client.h"
#include "qavi/music/v1/analytics.pb.h"
#include "qavi/music/v1/gateway.pb.h"
#include "qavi/music/v1/schedule.pb.h"
#include "qavi/music/v1/station.pb.h"
#include "stand_in_service.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace qavi;
using namespace qavi::standin;
namespace v1 = qavi::music::v1;

namespace qavi::standin {
// For readable failures.
char *toString(const WireEntry &entry)
{
    // The fields come in the order the data rows use: day mask, start, end, channel. QTest
    // releases the returned string itself, so it has to come from QTest::toString and not point
    // into a local buffer.
    return QTest::toString(QStringLiteral("{%1, %2, %3, %4}")
                               .arg(entry.dowMask)
                               .arg(entry.startMinute)
                               .arg(entry.endMinute)
                               .arg(entry.channelId));
}
} // namespace qavi::standin

namespace {

// A running stand-in and the player's general transport to it, with the device token once paired.
struct Rig {
    // Members are destroyed in reverse order, and this order relies on it: the transport goes
    // before the network manager it refers to, and the service goes before the directory that
    // holds its files.
    QTemporaryDir dir;
    std::unique_ptr<StandInService> service;
    QNetworkAccessManager network;
    // Unset until pair() or a test fills it. The transport's callback reads it when it asks for a
    // credential, so setting it changes the following calls without a new transport.
    std::optional<QString> token;
    // The credentials the transport reported as refused, in the order of the reports. The
    // revocation test counts them.
    std::vector<Credential> rejected;
    std::unique_ptr<AuthorizedApiTransport> transport;

    Rig()
    {
        // Both ports stay 0, so the system picks free ones, and blocks keep their default of two
        // minutes. MP3 encoding stays on too, which trackFile() relies on for its file extension.
        StandInOptions options;
        options.stateDir = dir.path();
        options.timeZone = QStringLiteral("Europe/Berlin");
        options.trackSeconds = 25;
        service = std::make_unique<StandInService>(options);
        // Must come before the authority and the API address are read below, since the
        // certificates are made and the listening begins here. A failure throws std::runtime_error
        // out of the constructor, so no half-started Rig exists.
        service->start();
        // The player trusts the stand-in's authority as a test build does.
        QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
        // defaultConfiguration() returns a copy, so the extended one has to be set back. The
        // setting holds for the whole process: the authorities of earlier Rigs stay in it and this
        // one is added to them.
        trust.addCaCertificate(service->authority());
        QSslConfiguration::setDefaultConfiguration(trust);
        // The callbacks capture this Rig by its address, so it has to stay where it was built for
        // as long as the transport lives.
        transport = std::make_unique<AuthorizedApiTransport>(
            service->apiUrl(), network,
            [this]() -> std::optional<Credential> {
                // An unpaired Rig sends no credential at all. The pairing calls work that way,
                // while the schedule answers it with "unknown device credential".
                if (!token)
                    return std::nullopt;
                return Credential{QStringLiteral("Device"), *token};
            },
            [this](const Credential &sent) { rejected.push_back(sent); });
    }

    // Calls the service directly, not over the network, so the reply is there on return. What the
    // command causes at the player still travels over the connection and has to be waited for.
    QJsonObject command(const QJsonObject &object) { return service->handle(object); }

    // Pairs the way the pairing screen does, claiming the code as the test would.
    PairedDevice pair()
    {
        // Polls once before the claim and once after it, so a service that hands out a device
        // unclaimed is noticed here as well. Failures end the whole run with qFatal, because
        // QVERIFY and QCOMPARE return without a value and cannot be used in a function that
        // returns one.
        PairingRepositoryImpl pairing(*transport);
        const PairingSession session = test::await(pairing.startPairing({}, {}));
        if (test::await(pairing.pollPairing(session.pairingSessionId)))
            qFatal("claimed before the claim");
        // Claims the code through the driver's command, between the two polls. The session id
        // stays with the polling side and the command is given just the code.
        const QJsonObject claimed =
            command({{QStringLiteral("cmd"), QStringLiteral("claim")}, {QStringLiteral("code"), session.code}});
        if (!claimed.value(QStringLiteral("ok")).toBool())
            qFatal("claim failed");
        const auto device = test::await(pairing.pollPairing(session.pairingSessionId));
        if (!device)
            qFatal("not paired after the claim");
        // From here on the Rig's transport sends this token. Tests that need an unauthenticated
        // call make it before this point or do not use pair() at all.
        token = device->deviceToken;
        return *device;
    }

    QByteArray trackFile(const QString &trackId) const
    {
        return test::readFile(dir.filePath(QStringLiteral("tracks/") + trackId + u".mp3"));
    }
};

// A reply without a "records" field gives an empty array here and not an error, so callers check
// the size before they index into it.
QJsonArray recordsOf(Rig &rig, const QString &kind)
{
    return rig.command({{QStringLiteral("cmd"), QStringLiteral("records")}, {QStringLiteral("kind"), kind}})
        .value(QStringLiteral("records"))
        .toArray();
}

// qWaitFor keeps processing events between its checks, which lets sockets and timers of this
// thread go on; a plain sleep would stop them. Gives up after ten seconds and returns false, so
// the result has to be checked.
template<typename Predicate>
bool spinUntil(Predicate done)
{
    return QTest::qWaitFor(done, 10000);
}

} // namespace

class TestStandIn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Slots laid over the week cut what they cover away; the wire entries are valid ones (no entry
    // starts and ends on the same minute, none overlaps another).
    void scheduleTimeline_data()
    {
        // WireEntry is borrowed as a carrier for the input: endMinute holds the length in minutes
        // and dowMask is left 0 and not read. A slot {0, 2040, 30, two} therefore starts at minute
        // 2040 of the week, which is 1440 + 600, Tuesday 10:00, and ends at 10:30.
        QTest::addColumn<QList<WireEntry>>("slots");    // startMinute = minute of the week here
        // Real wire entries: minutes count from the start of the day, an end of 0 means the
        // midnight that closes it, and bit 0 of the mask is Monday, bit 6 Sunday. A slot on
        // Tuesday (bit 1, value 2) takes that day out of the common mask, 127 - 2 = 125, and
        // Tuesday gets entries of its own. One over Sunday and Monday leaves 127 - 64 - 1 = 62.
        QTest::addColumn<QList<WireEntry>>("expected");
        const QString one = QStringLiteral("ch-1");
        const QString two = QStringLiteral("ch-2");
        // Without slots the week still needs two entries, split at noon (720): a single one from 0
        // to 0 would start and end on the same minute, which is not valid.
        QTest::newRow("whole week") << QList<WireEntry>{}
                                    << QList<WireEntry>{{127, 0, 720, one}, {127, 720, 0, one}};
        // Tuesday 10:00 for 30 minutes.
        QTest::newRow("slot inside a day")
            << QList<WireEntry>{{0, 1440 + 600, 30, two}}
            << QList<WireEntry>{{125, 0, 720, one}, {125, 720, 0, one}, {2, 0, 600, one}, {2, 600, 630, two},
                                {2, 630, 0, one}};
        // Sunday 23:50 for 20 minutes: ten minutes on Sunday, ten on Monday.
        QTest::newRow("slot across midnight")
            << QList<WireEntry>{{0, 6 * 1440 + 1430, 20, two}}
            << QList<WireEntry>{{62, 0, 720, one}, {62, 720, 0, one}, {1, 0, 10, two}, {1, 10, 0, one},
                                {64, 0, 1430, one}, {64, 1430, 0, two}};
    }

    void scheduleTimeline()
    {
        QFETCH(QList<WireEntry>, slots);
        QFETCH(QList<WireEntry>, expected);
        // The base that the slots cut into. With no slots at all it has to come out unchanged, as
        // the first row expects.
        WeekTimeline timeline = WeekTimeline::wholeWeek(QStringLiteral("ch-1"));
        // 2026-12-14 is a Monday.
        const QDateTime monday(QDate(2026, 12, 14), QTime(0, 0), QTimeZone("Europe/Berlin"));
        // Turns the minute of the week into a moment by adding seconds to Monday's midnight. That
        // gives the same wall-clock minute because Berlin changes no clocks in a December week; in
        // a week with a change the later days would be an hour off.
        for (const auto &slot : slots)
            timeline.addSlot(monday.addSecs(qint64(slot.startMinute) * 60), slot.endMinute, slot.channelId);
        // The order of the entries carries no meaning, so both lists are sorted before they are
        // compared. The channel is left out of the key: two entries with equal start, days and end
        // would overlap, which valid entries do not.
        auto sorted = [](QList<WireEntry> entries) {
            std::sort(entries.begin(), entries.end(), [](const WireEntry &a, const WireEntry &b) {
                return std::tie(a.startMinute, a.dowMask, a.endMinute) < std::tie(b.startMinute, b.dowMask, b.endMinute);
            });
            return entries;
        };
        const QList<WireEntry> entries = timeline.entries();
        // Compares the exact split into entries, not just what plays when. Another split that
        // means the same would fail here and pass the round trip below.
        QCOMPARE(sorted(entries), sorted(expected));
        // What the wire says is what the timeline holds, minute by minute.
        const WeekTimeline back = WeekTimeline::fromEntries(entries);
        // Steps of five minutes are enough because the boundaries in the rows (0, 10, 600, 630,
        // 720 and 1430) are all multiples of five. A new row with a boundary such as 603 needs a
        // finer step. The week has 10080 minutes, so 2016 moments are compared.
        for (int minute = 0; minute < 7 * 1440; minute += 5) {
            const QDateTime at = monday.addSecs(qint64(minute) * 60);
            QCOMPARE(back.channelAt(at), timeline.channelAt(at));
        }
    }

    // The pairing screen's repository gets a code, sees it unclaimed, and once the driver claims
    // the code gets the device, its zone and a token; the token opens the schedule, which plays
    // the first channel all week in the zone's time zone.
    void pairsThroughTheClaimedCode()
    {
        Rig rig;
        // What a driver in another process would read to find the service: the address it listens
        // on and the path of the authority's certificate. start() has already run in Rig, so the
        // files named here must exist.
        const QJsonObject ready = rig.service->readyEvent();
        QCOMPARE(ready.value(QStringLiteral("event")).toString(), u"ready"_qs);
        QVERIFY(ready.value(QStringLiteral("api")).toString().startsWith(u"https://127.0.0.1:"));
        QVERIFY(QFile::exists(ready.value(QStringLiteral("ca")).toString()));
        QVERIFY(QFile::exists(rig.dir.filePath(QStringLiteral("catalog.json"))));

        // Goes through the repository by hand and not through Rig::pair(), so that the states in
        // between can be checked and the token stays unset until the refusal has been seen.
        PairingRepositoryImpl pairing(*rig.transport);
        const PairingSession session = test::await(pairing.startPairing({}, {}));
        QCOMPARE(session.code.size(), 6);
        QVERIFY(session.expiresInSeconds > 0);
        // An unclaimed session is no error: the poll succeeds and carries no device.
        QVERIFY(!test::await(pairing.pollPairing(session.pairingSessionId)));
        // The newest code and session come last in their lists, hence last() below. Both lists are
        // filled when the pairing starts, before any claim.
        const QJsonObject codes = rig.command({{QStringLiteral("cmd"), QStringLiteral("pairing")}});
        QCOMPARE(codes.value(QStringLiteral("codes")).toArray().last().toString(), session.code);
        // The session id is a secret of the pairing: the driver gets it to look for leaks.
        QCOMPARE(codes.value(QStringLiteral("sessions")).toArray().last().toString(), session.pairingSessionId);

        // A claim with a code nobody was given has to fail, and it must leave the open session
        // alone: the right code is claimed straight afterwards.
        const QJsonObject wrong =
            rig.command({{QStringLiteral("cmd"), QStringLiteral("claim")}, {QStringLiteral("code"), u"ZZZZZZ"_qs}});
        QCOMPARE(wrong.value(QStringLiteral("ok")).toBool(), false);
        // Typed as a person might: lower case.
        const QJsonObject claimed = rig.command(
            {{QStringLiteral("cmd"), QStringLiteral("claim")}, {QStringLiteral("code"), session.code.toLower()}});
        QVERIFY(claimed.value(QStringLiteral("ok")).toBool());

        const auto device = test::await(pairing.pollPairing(session.pairingSessionId));
        // Ends the test when the poll gave no device; the lines below dereference it without
        // asking again.
        QVERIFY(device);
        // The driver and the player have to be told the same device id, as a driver later matches
        // what the player sends by it.
        QCOMPARE(device->deviceId, claimed.value(QStringLiteral("deviceId")).toString());
        QCOMPARE(device->status, u"active"_qs);
        QCOMPARE(device->zoneName, u"Front of house"_qs);
        QVERIFY(device->deviceToken.startsWith(u"qdv_"));

        // Without the token the schedule is refused; with it, it is served.
        v1::GetScheduleRequest asked;
        asked.set_device_id(device->deviceId.toStdString());
        // rig.token is still unset, so this call carries no credential although it names a valid
        // device id. Naming the device is not enough; the token decides.
        QCOMPARE(test::failureOf<ConnectError>(v1::ScheduleServiceClient(*rig.transport).getSchedule(asked)),
                 u"[unauthenticated] unknown device credential"_qs);
        rig.token = device->deviceToken;
        const auto schedule = test::await(v1::ScheduleServiceClient(*rig.transport).getSchedule(asked)).schedule();
        QVERIFY(schedule.enabled());
        QCOMPARE(schedule.timezone(), "Europe/Berlin");
        // The two halves of a whole week, 0 to 720 and 720 to 0, each on all seven days (mask
        // 127).
        QCOMPARE(schedule.entries_size(), 2);
        for (const auto &entry : schedule.entries()) {
            QCOMPARE(entry.dow_mask(), 127);
            QCOMPARE(entry.channel_id(), "ch-1");
        }
    }

    // The player's downloader, over its real authorization chain, fetches a track through a signed
    // URL into its encrypted cache; the container decrypts to the stand-in's file. A URL with a
    // wrong signature is refused.
    void fetchesADecryptableTrack()
    {
        Rig rig;
        // Pairing comes first, as the stream and download authorizations below go over the Rig's
        // transport and need its token.
        const PairedDevice device = rig.pair();
        test::InstalledLogger logs;
        // Room for 100 million bytes, far more than one track of 25 seconds takes, so the cache
        // has no reason to drop the track the test is about to read.
        test::CacheFixture cacheFx{100 * 1000 * 1000};
        // The authorizations, the audio client and the downloader all share the fixture's clock,
        // so they agree on the time. No step of this test moves it.
        test::ManualTime &time = cacheFx.time;
        PlaybackRemoteDatasource remote(*rig.transport, *rig.transport);
        PlaybackRepositoryImpl repository(remote);
        // The callback for track gains does nothing, as loudness plays no part here. The device id
        // is captured by copy, so the callback does not depend on the lifetime of the local
        // variable.
        StreamAuthorizationRepositoryImpl authorizations(
            repository, remote, time, logs.logger.scoped(singleDeviceLogProvenance(device.deviceId)),
            [](QString, TrackGainEntry) -> Task<> { co_return; }, [device] { return std::optional(device.deviceId); });
        AudioTrustBundle bundle;
        bundle.extraCaCertificates = {rig.service->authority()};
        AudioHttpClient client(time, time, createAudioSecurityContext(bundle));
        TrackDownloader downloader(cacheFx.cache, TrackTransferCoordinator::create(time),
                                   singleDeviceTransferParticipantPort(), client, authorizations, time, time);

        const QString trackId = rig.service->channels().front().trackIds.front();
        const QByteArray file = rig.trackFile(trackId);
        // Guards the comparisons below: two empty files would be equal too. 100000 bytes over 25
        // seconds is 32 kbit/s, a floor that leaves plenty of room below the quality asked for.
        QVERIFY(file.size() > 100000);
        // Runs the whole chain: authorization over the API, fetch through the signed URL from the
        // content network, encryption into the cache. The content is checked separately below, as
        // has() tells just that the cache lists the track.
        test::await(downloader.download(trackId, {}, AudioQuality::mp3_320));
        QVERIFY(cacheFx.cache->has(trackId));

        // Opens the file the downloader left in the cache. The range reader is built from the
        // shared pointer, and the codec reads both the header and the encrypted data through that
        // reader.
        auto container = std::make_shared<const ContainerFile>(ContainerFile::openForReading(cacheFx.cache->fileFor(trackId)));
        EncryptedChunkCodec codec;
        auto reader = rangeReaderFor(container);
        const auto header = test::await(codec.readHeader(reader));
        const StreamAuthorization authorization = test::await(authorizations.authorizeDownload(trackId, AudioQuality::mp3_320));
        QCOMPARE(authorization.contentKey.size(), 32);
        // Decrypts the whole content from offset 0 over the length of the original and compares it
        // byte for byte, so a wrong key, a lost chunk or a shifted offset shows up.
        QCOMPARE(test::await(codec.decryptRange(header, authorization.contentKey, file.size(), 0, reader)), file);
        // catalog.json names the same file and key, so a driver can open the player's containers.
        const QJsonObject listed = rig.service->catalog()
                                       .value(QStringLiteral("channels")).toArray().first().toObject()
                                       .value(QStringLiteral("tracks")).toArray().first().toObject();
        // The key is written to the catalogue as base64 text. It has to be decoded before it is
        // compared with the raw 32 bytes of the authorization.
        QCOMPARE(QByteArray::fromBase64(listed.value(QStringLiteral("contentKey")).toString().toLatin1()),
                 authorization.contentKey);
        QFile listedFile(listed.value(QStringLiteral("file")).toString());
        QVERIFY(listedFile.open(QIODevice::ReadOnly));
        QCOMPARE(listedFile.readAll(), file);

        // The same address with another signature: refused before any byte.
        QUrl forged = authorization.url;
        // The old signature is removed first because addQueryItem appends: otherwise the URL would
        // carry two "sig" values. The path and the other query items stay as they were issued, so
        // the signature is the one thing that is wrong.
        QUrlQuery query(forged);
        query.removeQueryItem(QStringLiteral("sig"));
        query.addQueryItem(QStringLiteral("sig"), QString(64, u'0'));
        forged.setQuery(query);
        QNetworkReply *reply = client.send(QNetworkRequest(forged));
        // The reply is finished for a refusal too; the status read next tells a refusal from a
        // success.
        QVERIFY(spinUntil([reply] { return reply->isFinished(); }));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 403);
        // The caller owns the reply of send(). Deleting it directly is fine here, outside its own
        // signal handlers.
        delete reply;

        // A stalled body stops after its first bytes and goes on once the stall ends.
        QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("cdn")}, {QStringLiteral("stallAfter"), 1000}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // Reuses the untouched URL of the authorization, so this fetch is properly signed and is
        // held back by the stall alone.
        QNetworkReply *stalled = client.send(QNetworkRequest(authorization.url));
        QByteArray received;
        // Takes the bytes as they arrive, because the test has to know how many came before the
        // stall. The handler refers to local variables and goes away with the reply when that is
        // deleted below.
        QObject::connect(stalled, &QNetworkReply::readyRead, [&] { received += stalled->readAll(); });
        // Exactly 1000, not at least 1000: the body must stop where the command said.
        QVERIFY(spinUntil([&] { return received.size() == 1000; }));
        // Keeps the events running for a while, so that bytes sent past the stall or an early end
        // of the reply would have time to show.
        QTest::qWait(300);
        QVERIFY(!stalled->isFinished());
        // A value of 0 takes the stall away, and the response that is already waiting goes on; no
        // new request is made.
        rig.command({{QStringLiteral("cmd"), QStringLiteral("cdn")}, {QStringLiteral("stallAfter"), 0}});
        QVERIFY(spinUntil([&] { return stalled->isFinished(); }));
        // Picks up whatever arrived after the last readyRead. The comparison with the file then
        // shows that the parts before and after the stall join without a gap or a repeat.
        received += stalled->readAll();
        QCOMPARE(received, file);
        delete stalled;

        // Each fetch is on record, with whether its signature held.
        const QJsonArray requests = recordsOf(rig, QStringLiteral("requests"));
        // The records hold requests of more than one service, so entries that are not from the
        // content network are skipped before counting.
        int signedFetches = 0;
        int refused = 0;
        for (const auto &value : requests) {
            const QJsonObject request = value.toObject();
            if (request.value(QStringLiteral("service")).toString() != u"cdn")
                continue;
            (request.value(QStringLiteral("signed")).toBool() ? signedFetches : refused) += 1;
        }
        // A lower bound: the download and the stalled fetch make two, and the downloader stays
        // free to use more than one request for a track.
        QVERIFY(signedFetches >= 2);
        // The forged URL alone. A second one would mean that the player itself sent a URL whose
        // signature did not hold.
        QCOMPARE(refused, 1);
    }

    // The device's gateway client hears the driver's commands; what it publishes, and what the
    // reporting client sends, is on record; a station day's blocks follow one another through the
    // day; revoking ends the stream and refuses the token.
    void obeysReportsAndIsRevoked()
    {
        Rig rig;
        const PairedDevice device = rig.pair();
        test::InstalledLogger logs;
        // The gateway gets a network manager and a transport of its own. Its transport drops
        // refused credentials, so that rig.rejected counts just what the general transport
        // reports.
        QNetworkAccessManager gatewayNetwork;
        AuthorizedApiTransport gatewayTransport(
            rig.service->apiUrl(), gatewayNetwork,
            [&rig]() -> std::optional<Credential> { return Credential{QStringLiteral("Device"), *rig.token}; },
            [](const Credential &) {});
        GatewayClient gateway(gatewayTransport, logs.logger.scoped(singleDeviceLogProvenance(device.deviceId)));
        // Each command is noted as "type:volume", so one string comparison covers both.
        QStringList heard;
        bool connected = false;
        gateway.listen([&](const v1::DeviceCommand &command) { heard << QString::number(command.type()) + u':'
                                                                             + QString::number(command.volume()); },
                       [&] { connected = true; });
        // Commands are pushed into an open stream, so the connection has to stand before the first
        // one.
        QVERIFY(spinUntil([&] { return connected; }));

        // The expected texts are the wire's type number and the volume. The loop sends the value
        // 40 with each push, but it may show up in the volume command alone: "5:40" there, and
        // "2:0" for pause.
        const QList<QPair<QString, QString>> pushes{{u"pause"_qs, u"2:0"_qs}, {u"play"_qs, u"1:0"_qs},
                                                    {u"next"_qs, u"3:0"_qs}, {u"volume"_qs, u"5:40"_qs}};
        for (const auto &[what, expected] : pushes) {
            const QJsonObject reply = rig.command({{QStringLiteral("cmd"), QStringLiteral("gateway")},
                                                   {QStringLiteral("command"), what},
                                                   {QStringLiteral("value"), 40}});
            // An accepted command has been pushed, not yet received, hence the wait on the next
            // line. The command's name goes into the failure message, as the loop would otherwise
            // hide which one failed.
            QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), qPrintable(what));
            QVERIFY2(spinUntil([&] { return heard.contains(expected); }), qPrintable(what));
        }
        // The start carries its offset from UTC, which makes it one definite moment: Tuesday 10:00
        // in Berlin, where December is an hour ahead of UTC.
        const QJsonObject slot = rig.command({{QStringLiteral("cmd"), QStringLiteral("slot")},
                                              {QStringLiteral("startsAt"), u"2026-12-15T10:00:00+01:00"_qs},
                                              {QStringLiteral("channel"), u"ch-2"_qs},
                                              {QStringLiteral("minutes"), 30}});
        // "notified" tells that the change of the schedule was also announced on the open stream.
        // The player hears it as a command of type 8 without a volume.
        QVERIFY(slot.value(QStringLiteral("notified")).toBool());
        QVERIFY(spinUntil([&] { return heard.contains(u"8:0"_qs); }));

        v1::DeviceState state;
        state.set_device_id(device.deviceId.toStdString());
        state.set_channel_id("ch-1");
        state.set_playing(true);
        state.set_volume(40);
        // Awaited before the result is sent, which fixes the order of the two entries that are
        // read by index below.
        test::await(gateway.publishState(state));
        v1::CommandResult result;
        result.set_command_id("cmd-1");
        result.set_status(v1::COMMAND_RESULT_STATUS_APPLIED);
        test::await(gateway.publishCommandResult(result));
        const QJsonArray published =
            rig.command({{QStringLiteral("cmd"), QStringLiteral("published")}}).value(QStringLiteral("states")).toArray();
        // The state and the command's result share one list. Exactly two are expected, since no
        // player runs in this test that would publish anything by itself.
        QCOMPARE(published.size(), 2);
        QCOMPARE(published[0].toObject().value(QStringLiteral("state")).toObject().value(QStringLiteral("volume")).toInt(), 40);
        QCOMPARE(published[1].toObject().value(QStringLiteral("result")).toObject().value(QStringLiteral("commandId")).toString(),
                 u"cmd-1"_qs);

        v1::BatchReportPlaysRequest plays;
        v1::PlayLog *play = plays.add_plays();
        // The sequence number is the client's own. The answer acknowledges everything up to a
        // number, so one play with 7 has to come back as 7 and not as a count of 1.
        play->set_client_seq(7);
        play->set_track_id("trk-1");
        play->set_played_ms(24000);
        const auto acked = test::await(v1::ReportingServiceClient(*rig.transport).batchReportPlays(plays));
        QCOMPARE(acked.acked_through_seq(), 7);
        const QJsonArray played = recordsOf(rig, QStringLiteral("plays"));
        QCOMPARE(played.size(), 1);
        QCOMPARE(played[0].toObject().value(QStringLiteral("playedMs")).toInt(), 24000);
        v1::UploadDiagnosticsBundleRequest bundle;
        // The length is given because the data has a zero byte in the middle: built from the
        // literal alone, the string would end after three bytes. Four bytes and the word "rest"
        // make the 8 that are checked below.
        bundle.set_gzip(std::string("\x1f\x8b\x08\x00rest", 8));
        bundle.set_trigger("manual");
        QVERIFY(!test::await(v1::ReportingServiceClient(*rig.transport).uploadDiagnosticsBundle(bundle)).bundle_id().empty());
        const QJsonArray diagnostics = recordsOf(rig, QStringLiteral("diagnostics"));
        QCOMPARE(diagnostics.size(), 1);
        QCOMPARE(diagnostics[0].toObject().value(QStringLiteral("bytes")).toInt(), 8);
        // The bundle's bytes are kept as they came, for a driver that looks inside.
        QFile kept(diagnostics[0].toObject().value(QStringLiteral("file")).toString());
        QVERIFY2(kept.open(QIODevice::ReadOnly), qPrintable(kept.fileName()));
        // The same explicit length as above, for the same reason: the expected value must not end
        // at the zero byte either.
        QCOMPARE(kept.readAll(), QByteArray("\x1f\x8b\x08\x00rest", 8));

        // The station day: blocks from local midnight, one after another, taking turns.
        v1::GetStationPlaybackRequest station;
        station.set_station_id("st-1");
        const auto day = test::await(v1::StationServiceClient(*rig.transport).getStationPlayback(station)).playback();
        // Blocks of two minutes, the default that Rig leaves in place, over a day of 24 hours:
        // 1440 / 2 = 720.
        QCOMPARE(day.blocks_size(), 720);
        QCOMPARE(day.tracks_size(), 6);
        // Starts at 1 because each block is compared with the one before it. The end of a block is
        // the start of the next, so there is no gap and no overlap, and two neighbours never draw
        // on the same channel.
        for (int i = 1; i < day.blocks_size(); ++i) {
            QCOMPARE(day.blocks(i).starts_at().seconds(), day.blocks(i - 1).valid_until().seconds());
            QVERIFY(day.blocks(i).track_source_channel_ids(0) != day.blocks(i - 1).track_source_channel_ids(0));
        }

        // Without a "device" the command revokes the paired player.
        QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("revoke")}}).value(QStringLiteral("ok")).toBool());
        // The revocation reaches the client through the end of its stream, so its state changes a
        // little later. Any state but connected will do.
        QVERIFY(spinUntil([&] { return gateway.connectionSnapshot().state != GatewayConnectionState::connected; }));
        // The device id is left empty; the token, which the Rig still sends, tells the service who
        // asks. Its answer now differs from the one for a missing token, so the player can tell a
        // revocation from being unknown.
        v1::GetScheduleRequest asked;
        QCOMPARE(test::failureOf<ConnectError>(v1::ScheduleServiceClient(*rig.transport).getSchedule(asked)),
                 u"[unauthenticated] device revoked"_qs);
        // One refused call, one report: the gateway's transport keeps its own refusals to itself,
        // and the calls before the revocation were accepted.
        QCOMPARE(rig.rejected.size(), std::size_t(1));
        // With the stream gone there is nobody to push to, and the command has to say so and not
        // claim success.
        QCOMPARE(rig.command({{QStringLiteral("cmd"), QStringLiteral("gateway")}, {QStringLiteral("command"), u"play"_qs}})
                     .value(QStringLiteral("ok"))
                     .toBool(),
                 false);
        // The callbacks given to listen() refer to local variables of this test, so the client is
        // brought to rest before they go out of scope.
        test::await(gateway.shutdown());
    }

    // A support session the driver opens is reported by the next reconciliation (the gateway stream
    // ends normally, so that a player connects and reconciles again) until the device ends it; each
    // end is recorded with its credential, also one that the service refuses after the revoke.
    void holdsASupportSessionUntilTheDeviceEndsIt()
    {
        Rig rig;
        const PairedDevice device = rig.pair();
        test::InstalledLogger logs;
        GatewayClient gateway(*rig.transport, logs.logger.scoped(singleDeviceLogProvenance(device.deviceId)));
        // A counter and not a flag: the test has to see the second connection, which a flag set by
        // the first would hide.
        int connections = 0;
        gateway.listen([](const v1::DeviceCommand &) {}, [&] { ++connections; });
        QVERIFY(spinUntil([&] { return connections == 1; }));
        // The reconciliation works without a session too and then reports none. This is the
        // baseline for the checks that follow.
        QVERIFY(!test::await(gateway.reconcileSupportSession()).session);

        const QJsonObject opened = rig.command({{QStringLiteral("cmd"), QStringLiteral("support")}});
        QVERIFY(opened.value(QStringLiteral("ok")).toBool());
        const QString sessionId = opened.value(QStringLiteral("sessionId")).toString();
        QVERIFY(!sessionId.isEmpty());
        // Opening the session ends the stream, and the client has to connect again by itself. The
        // limit is longer than that of spinUntil because both steps fall into this wait.
        QVERIFY(QTest::qWaitFor([&] { return connections == 2; }, 15000));
        const auto reconciled = test::await(gateway.reconcileSupportSession());
        // Checked before the session is dereferenced on the lines below.
        QVERIFY(reconciled.session);
        QCOMPARE(QString::fromStdString(reconciled.session->id()), sessionId);
        QCOMPARE(QString::fromStdString(reconciled.session->device_id()), device.deviceId);
        QCOMPARE(reconciled.session->state(), v1::SUPPORT_SESSION_STATE_ACTIVE);
        // The wire carries the expiry in seconds since the epoch, so it is compared with the
        // current time in the same unit.
        QVERIFY(reconciled.session->expires_at().seconds() > QDateTime::currentSecsSinceEpoch());

        // The device names both the session and a reason, and the answer is the session as it
        // stands after the end, with that reason in it.
        const v1::SupportSession ended =
            test::await(gateway.endSupportSession(v1::SUPPORT_SESSION_END_REASON_DEVICE_UNPAIRED, sessionId));
        QCOMPARE(ended.state(), v1::SUPPORT_SESSION_STATE_ENDED);
        QCOMPARE(ended.end_reason(), v1::SUPPORT_SESSION_END_REASON_DEVICE_UNPAIRED);
        // An ended session is no longer reported, so a player that reconciles again does not take
        // it up once more.
        QVERIFY(!test::await(gateway.reconcileSupportSession()).session);

        QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("revoke")}}).value(QStringLiteral("ok")).toBool());
        QVERIFY(!test::failureOf<ConnectError>(
                     gateway.endSupportSession(v1::SUPPORT_SESSION_END_REASON_DEVICE_UNPAIRED, sessionId))
                     .isEmpty());
        const QJsonArray ends = recordsOf(rig, QStringLiteral("support"));
        // One end before the revocation and one after it. The refused one is recorded too, so a
        // driver can see that the player tried.
        QCOMPARE(ends.size(), 2);
        const QJsonObject accepted = ends[0].toObject();
        QCOMPARE(accepted.value(QStringLiteral("sessionId")).toString(), sessionId);
        QCOMPARE(accepted.value(QStringLiteral("reason")).toString(), u"SUPPORT_SESSION_END_REASON_DEVICE_UNPAIRED"_qs);
        // The header as it was sent, with its scheme in front of the token, which lets a driver
        // check which credential the player used for the end.
        QCOMPARE(accepted.value(QStringLiteral("authorization")).toString(), u"Device "_qs + *rig.token);
        QVERIFY(accepted.value(QStringLiteral("accepted")).toBool());
        QVERIFY(!ends[1].toObject().value(QStringLiteral("accepted")).toBool());
        test::await(gateway.shutdown());
    }

    // The player itself (its process and device scopes, over the real clock, with a sink that
    // hears nothing) paired to the stand-in plays the schedule's channel, obeys "next" and "pause"
    // from the gateway and publishes what it does.
    void aPairedPlayerPlaysAndObeys()
    {
        Rig rig;
        const PairedDevice device = rig.pair();
        QTemporaryDir home;
        // The lifecycle and the secure store are declared before the process scope, which keeps
        // pointers to them; being destroyed in reverse order, they outlive it.
        AppLifecycle lifecycle;
        test::InMemorySecureStore secure;
        ProcessScope::Overrides overrides{nullptr, nullptr, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = rig.service->apiUrl();
        // A sink that takes the audio and discards it, so the test needs no sound device.
        overrides.player.output.sinkFactory = QStringLiteral("fakesink");
        overrides.player.extraCaCertificates = {rig.service->authority()};
        auto process = std::make_unique<ProcessScope>(AppPaths::under(home.path()), std::move(overrides));
        // Puts the result of the pairing into the stores by hand, in place of the pairing screen,
        // which does not run here.
        PairedDeviceInfo info;
        info.deviceId = device.deviceId;
        info.name = device.name;
        info.zoneId = device.zoneId;
        info.zoneName = device.zoneName;
        info.status = device.status;
        info.pairedAt = Clock::system().utcNow();
        test::await(process->pairedDevices().save(info));
        test::await(process->deviceTokenController().save(device.deviceToken));
        // The device scope comes up as a consequence of the saved pairing and not within the save
        // calls, so it is waited for before the player is taken from it.
        QTRY_VERIFY_WITH_TIMEOUT(process->deviceScopes().current() != nullptr, 10000);
        DevicePlayer &player = process->deviceScopes().current()->player();
        NowPlayingController &controller = player.nowPlaying();
        const QStringList firstChannel = rig.service->channels().front().trackIds;
        // Gives the track id while the settled state is one of playing, and an empty string in any
        // other case: no state yet, paused, or no track. No channel contains the empty string, so
        // the checks below need no case of their own for it.
        const auto playing = [&] {
            const auto &state = controller.settled();
            return state && state->intent == PlaybackIntent::playing && !state->track.id.isEmpty() ? state->track.id
                                                                                                    : QString();
        };
        // On a failure, what the player logged and published tells why.
        const auto explain = qScopeGuard([&] {
            // The guard runs on each way out of the function, also the early return of a failed
            // check, and stays silent when the test has passed. It is declared after the process
            // scope, so the logger it reads still exists at that point.
            if (!QTest::currentTestFailed())
                return;
            for (const auto &record : process->logger().recent(singleDeviceLogProvenance(device.deviceId)))
                qWarning().noquote() << record.tag << record.message << record.error.value_or(QString());
            for (const auto &entry : rig.command({{QStringLiteral("cmd"), QStringLiteral("published")}})
                                         .value(QStringLiteral("states"))
                                         .toArray()) {
                const QJsonObject o = entry.toObject();
                qWarning().noquote() << o.value(QStringLiteral("kind")).toString()
                                     << o.value(QStringLiteral("playback")).toString()
                                     << o.value(QStringLiteral("command")).toString()
                                     << o.value(QStringLiteral("state")).toObject().value(QStringLiteral("trackId")).toString()
                                     << QJsonDocument(o.value(QStringLiteral("result")).toObject()).toJson(QJsonDocument::Compact);
            }
        });
        // Like playing(), but without asking for the intent: a track that is loaded and paused
        // counts as well.
        const auto loaded = [&] {
            const auto &state = controller.settled();
            return state ? state->track.id : QString();
        };
        // Generous: the first start of the audio framework may scan its plug-ins.
        QTRY_VERIFY_WITH_TIMEOUT(firstChannel.contains(loaded()), 60000);
        // The commands below are pushed into the stream, so it has to be open first. Loading a
        // track does not show that, as it uses other calls.
        QTRY_VERIFY_WITH_TIMEOUT(rig.service->gatewayOpen(), 15000);
        // The schedule's channel may come in paused when the device's first schedule tick saw no
        // schedule yet; "play" from the gateway starts it either way.
        if (!QTest::qWaitFor([&] { return firstChannel.contains(playing()); }, 5000)) {
            QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("gateway")}, {QStringLiteral("command"), u"play"_qs}})
                        .value(QStringLiteral("ok"))
                        .toBool());
        }
        // Both ways lead here, with and without the extra "play", so the rest of the test starts
        // from a player that is playing.
        QTRY_VERIFY_WITH_TIMEOUT(firstChannel.contains(playing()), 20000);
        // Kept to tell the next track from this one after "next".
        const QString first = playing();

        QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("gateway")}, {QStringLiteral("command"), u"next"_qs}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // The empty string has to be ruled out: between two tracks playing() may return it, and it
        // differs from the first track without being a new one.
        QTRY_VERIFY_WITH_TIMEOUT(!playing().isEmpty() && playing() != first, 20000);
        const auto published = [&] {
            return rig.command({{QStringLiteral("cmd"), QStringLiteral("published")}}).value(QStringLiteral("states")).toArray();
        };
        // Taken before the command is pushed. States from earlier on, among them a possible paused
        // one from the start, lie below this index and do not count as an answer to it.
        const qsizetype before = published().size();
        QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("gateway")}, {QStringLiteral("command"), u"pause"_qs}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // settled() is checked for a value before it is dereferenced, as the macro evaluates the
        // expression again and again while the state changes.
        QTRY_VERIFY_WITH_TIMEOUT(controller.settled() && controller.settled()->intent == PlaybackIntent::paused, 10000);
        // The device says so: a state published after the command, paused on the track it was playing.
        const auto pausedPublished = [&] {
            const QJsonArray states = published();
            // Looks at the entries added since the command. Command results share the list; they
            // carry no paused playback with a track and are passed over.
            for (qsizetype i = before; i < states.size(); ++i) {
                const QJsonObject entry = states[i].toObject();
                if (entry.value(QStringLiteral("playback")).toString() == u"paused"
                    && !entry.value(QStringLiteral("state")).toObject().value(QStringLiteral("trackId")).toString().isEmpty())
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(pausedPublished(), 15000);

        // A slot of the third channel from this minute on: the schedule notice brings it in at once.
        const QDateTime now = QDateTime::currentDateTime();
        // Cuts the seconds off so that the slot has already begun. At 14:07:42 it starts at
        // 14:07:00 and, with ten minutes, lasts until 14:17, which leaves time for the waits
        // below.
        const QDateTime thisMinute(now.date(), QTime(now.time().hour(), now.time().minute()), now.timeZone());
        // The start is written with the machine's offset from UTC, so the service can place it in
        // the zone's own time even when the machine runs in another time zone.
        const QJsonObject slot = rig.command({{QStringLiteral("cmd"), QStringLiteral("slot")},
                                              {QStringLiteral("startsAt"), thisMinute.toOffsetFromUtc(now.offsetFromUtc())
                                                                               .toString(Qt::ISODate)},
                                              {QStringLiteral("channel"), u"ch-3"_qs},
                                              {QStringLiteral("minutes"), 10}});
        QVERIFY(slot.value(QStringLiteral("notified")).toBool());
        const QStringList thirdChannel = rig.service->channels()[2].trackIds;
        // The player was paused just before. As playing() also asks for the intent, this shows
        // that the slot starts playback again and does not merely load the channel.
        QTRY_VERIFY_WITH_TIMEOUT(thirdChannel.contains(playing()), 20000);

        // The station: the player plays the block that the clock says, and says which.
        QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("gateway")},
                             {QStringLiteral("command"), u"station"_qs},
                             {QStringLiteral("station"), u"st-1"_qs}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        const QJsonArray blocks = rig.service->catalog()
                                      .value(QStringLiteral("stations"))
                                      .toArray()
                                      .first()
                                      .toObject()
                                      .value(QStringLiteral("blocks"))
                                      .toArray();
        // Searches the published states for one that plays on the station and names a block whose
        // channel holds the track it names. Station, block and track must fit together within one
        // state; pieces from different states do not count.
        const auto playsItsBlock = [&] {
            for (const auto &value : published()) {
                const QJsonObject state = value.toObject().value(QStringLiteral("state")).toObject();
                if (state.value(QStringLiteral("stationId")).toString() != u"st-1" || !state.value(QStringLiteral("playing")).toBool())
                    continue;
                const QString blockId = state.value(QStringLiteral("stationBlockId")).toString();
                for (const auto &block : blocks) {
                    if (block.toObject().value(QStringLiteral("id")).toString() != blockId)
                        continue;
                    const QString channelId = block.toObject().value(QStringLiteral("channel")).toString();
                    for (const auto &channel : rig.service->channels()) {
                        if (channel.id == channelId && channel.trackIds.contains(state.value(QStringLiteral("trackId")).toString()))
                            return true;
                    }
                }
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(playsItsBlock(), 30000);

        // Every call the player made is one the stand-in models.
        QCOMPARE(rig.service->unmodelledCalls(), QStringList());
        // Shuts the device scope down and waits for it while the service is still there, before
        // the process scope and the Rig are destroyed.
        test::await(process->deviceScopes().shutdown());
    }

    // The driver can take the service and the content network away and bring them back on the
    // same addresses.
    void goesDownAndComesBack()
    {
        Rig rig;
        rig.pair();
        // No device id is set: the token from pair() says which device asks, and the same message
        // serves for both calls.
        v1::GetScheduleRequest asked;
        QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("api")}, {QStringLiteral("up"), false}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // Which error a missing service causes is left open, so any exception counts. failureOf
        // returns "<no failure>" when the call went through, and that is the text to rule out.
        QVERIFY(test::failureOf<std::exception>(v1::ScheduleServiceClient(*rig.transport).getSchedule(asked))
                != u"<no failure>"_qs);
        QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("api")}, {QStringLiteral("up"), true}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // The same transport and token work again, so neither the address nor the pairing was lost
        // while the service was away.
        QVERIFY(test::await(v1::ScheduleServiceClient(*rig.transport).getSchedule(asked)).has_schedule());

        QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
        QNetworkAccessManager cdn;
        // Returns the HTTP status and the network error together, as an answering server is
        // recognised by the first and a missing one by the second. Without an answer the status is
        // 0. Both are read before the reply is deleted.
        const auto fetch = [&] {
            // The address carries no signature, so a running content network answers 403. That is
            // all the test needs to know it is up, without asking for an authorization.
            QNetworkRequest request(rig.service->cdnUrl().resolved(QUrl(QStringLiteral("/audio/trk-1.mp3"))));
            request.setSslConfiguration(trust);
            QNetworkReply *reply = cdn.get(request);
            (void)spinUntil([reply] { return reply->isFinished(); });
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const auto error = reply->error();
            delete reply;
            return std::pair(status, error);
        };
        QCOMPARE(fetch().first, 403);
        rig.command({{QStringLiteral("cmd"), QStringLiteral("cdn")}, {QStringLiteral("up"), false}});
        // Refused means that nothing listens on the port any more, as opposed to a server that
        // answers with an error or does not answer in time.
        QCOMPARE(fetch().second, QNetworkReply::ConnectionRefusedError);
        rig.command({{QStringLiteral("cmd"), QStringLiteral("cdn")}, {QStringLiteral("up"), true}});
        QCOMPARE(fetch().first, 403);

        // An unknown command gets a reply with "ok" set to false, so a driver with a misspelt
        // command does not wait for an answer in vain.
        QCOMPARE(rig.command({{QStringLiteral("cmd"), QStringLiteral("nonsense")}}).value(QStringLiteral("ok")).toBool(),
                 false);
    }

    // The playback host's setup against the stand-in: one player registered by a staff sign-in and
    // one paired by code, each ending with a receipt that the host's recovery key opens.
    void hostProvisioningByStaffAndByCode()
    {
        Rig rig;
        // The staff's calls carry a fixed Bearer credential on a transport of their own. The Rig's
        // general transport stays without a token throughout this test.
        AuthorizedApiTransport staff(rig.service->apiUrl(), rig.network, []() -> std::optional<Credential> {
            return Credential{QStringLiteral("Bearer"), QStringLiteral("qsv_staff")};
        });
        test::InMemorySecureStore secure;
        MethodChannelRegistry registry;
        RecoveryKeyChannelHandler keyHandler(secure);
        // The handler is captured by reference, so it is declared before anything that calls it
        // through the registry and has to outlive those calls.
        registry.setHandler(channels::kRecoveryKey.toString(),
                            [&keyHandler](MethodCall call) { return keyHandler.handle(std::move(call)); });
        // Calls in the name of a new player need that player's credential and not the staff's, so
        // the data source makes a transport for each one. The token is copied into the callback,
        // which outlives the reference it came from.
        DeviceProvisioningRemoteDatasource remote(staff, [&rig](const DeviceScopedCredential &credential) {
            const QString token = credential.token;
            return std::unique_ptr<ApiTransport>(std::make_unique<AuthorizedApiTransport>(
                rig.service->apiUrl(), rig.network,
                [token]() -> std::optional<Credential> { return Credential{QStringLiteral("Device"), token}; }));
        });
        // The keys, the installation identity, the credentials and the pending operation all live
        // in the one secure store, as parts of the same host.
        RecoveryKeyOwner keys(registry, secure);
        SecureHostInstallationIdentityStore identities(secure);
        SecureDeviceCredentialSink credentials(secure);
        SecureProvisioningOperationStore operations(secure, QStringLiteral("standin"));
        test::ManualTime time;
        DeviceProvisioningCoordinator coordinator(remote, keys, identities, credentials, operations, time);
        const QString host = QStringLiteral("Quầy thu ngân");

        // The first way: staff registers the player directly into the zone, with no code and no
        // claim.
        const ProvisioningCompletion registered = test::await(coordinator.registerDevice(
            QStringLiteral("Bar"), host, rig.service->provisioningService().zoneIdText()));
        QVERIFY(isServerMintedDeviceToken(registered.credential.token));
        const QString served = rig.service->provisioningService().operations.at(registered.operationId.wireBytes()).token;
        // The credential arrives in a receipt that the host opens with its recovery key. Comparing
        // it with the token on the service's side shows that it was opened to the right content.
        QCOMPARE(registered.credential.token, served);
        // Finishes the first operation before the second begins. The store is expected to be empty
        // after both.
        test::await(coordinator.completeHostCommit(registered.operationId));

        // The second way: the host asks for a code, the driver claims it and gives the player its
        // name, and the host then finalizes. The order matters: the poll has to see the grant
        // before finalizePairing can turn it into a credential.
        const ModernPairingSession session = test::await(coordinator.startPairing(host));
        QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("claim")}, {QStringLiteral("code"), session.code()},
                             {QStringLiteral("name"), QStringLiteral("Kitchen")}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        QCOMPARE(test::await(coordinator.pollPairing(session)).state, ProvisioningOperationState::grantAuthorized);
        const ProvisioningCompletion paired = test::await(coordinator.finalizePairing(host, session));
        QVERIFY(isServerMintedDeviceToken(paired.credential.token));
        // The name comes from the claim, not from the host's own name that was passed to
        // startPairing and finalizePairing.
        QCOMPARE(paired.credential.metadata.name(), QStringLiteral("Kitchen"));
        QVERIFY(paired.credential.metadata.deviceId() != registered.credential.metadata.deviceId());
        // The service has taken the acknowledgement by the time finalizePairing returns, before
        // the host commits on its side.
        QCOMPARE(rig.service->provisioningService().operations.at(paired.operationId.wireBytes()).state,
                 int(test::FakeProvisioningService::acknowledged));
        test::await(coordinator.completeHostCommit(paired.operationId));
        // Nothing is left to resume: a completed setup takes its pending operation out of the
        // store.
        QCOMPARE(test::await(operations.read()), std::nullopt);

        // Each player is known by its own token and finds its own channel first (the first set up
        // the catalogue's first channel, the next the second); neither has a weekly slot that
        // would start it by itself.
        const auto askAs = [&rig](const QString &token, auto call) {
            // The transport lives for the length of this call alone, so the function passed in has
            // to await its answer before it returns and hand back a value, not something that
            // refers to the transport.
            AuthorizedApiTransport device(rig.service->apiUrl(), rig.network, [token]() -> std::optional<Credential> {
                return Credential{QStringLiteral("Device"), token};
            });
            return call(device);
        };
        // Asks without a device id, so the service has to recognise the player by its token.
        const auto scheduleOf = [&](const QString &token) {
            return askAs(token, [](ApiTransport &device) {
                return test::await(v1::ScheduleServiceClient(device).getSchedule(v1::GetScheduleRequest())).schedule();
            });
        };
        const auto firstChannelOf = [&](const QString &token) {
            return askAs(token, [](ApiTransport &device) {
                const auto listed = test::await(v1::ChannelServiceClient(device).listChannels(v1::ListChannelsRequest()));
                return QString::fromStdString(listed.channels(0).id());
            });
        };
        // Both schedules are fetched before they are compared, so the ids below also show that the
        // players are not mixed up when they take turns.
        const v1::Schedule bar = scheduleOf(registered.credential.token);
        const v1::Schedule kitchen = scheduleOf(paired.credential.token);
        QCOMPARE(QString::fromStdString(bar.device_id()), registered.credential.metadata.deviceId());
        QCOMPARE(QString::fromStdString(kitchen.device_id()), paired.credential.metadata.deviceId());
        // Unlike the paired player, which gets two entries over the whole week, a host's player
        // has an empty schedule.
        QCOMPARE(bar.entries_size(), 0);
        QCOMPARE(kitchen.entries_size(), 0);
        // The channels are handed out in the order of setup: "Bar" was registered first and has
        // the first channel, "Kitchen" came second and has the second.
        QCOMPARE(firstChannelOf(registered.credential.token), rig.service->channels()[0].id);
        QCOMPARE(firstChannelOf(paired.credential.token), rig.service->channels()[1].id);
        // The general transport carries no credential: nothing is served to it.
        QCOMPARE(test::failureOf<ConnectError>(v1::ScheduleServiceClient(*rig.transport).getSchedule({})),
                 u"[unauthenticated] unknown device credential"_qs);

        // The driver reads which player plays what.
        const QJsonArray devices =
            rig.command({{QStringLiteral("cmd"), QStringLiteral("devices")}}).value(QStringLiteral("devices")).toArray();
        QCOMPARE(devices.size(), 2);
        // Looked up by name, so the test does not rely on the order in which the command lists the
        // players.
        QHash<QString, QString> channels;
        for (const auto &device : devices)
            channels.insert(device[QStringLiteral("name")].toString(), device[QStringLiteral("channel")].toString());
        QCOMPARE(channels.value(QStringLiteral("Bar")), rig.service->channels()[0].id);
        QCOMPARE(channels.value(QStringLiteral("Kitchen")), rig.service->channels()[1].id);

        // The driver has the next calls of a provisioning method refused with no effect, as
        // something in front of the service would: a bare HTTP status, or a Connect error a number
        // of times; then the calls are answered again. An unknown method is refused.
        const auto refuse = [&rig](QJsonObject fields) {
            // Takes the fields by value and adds the command and the method to its own copy, so
            // the callers write down just how the call is to be refused.
            fields.insert(QStringLiteral("cmd"), QStringLiteral("refuse"));
            fields.insert(QStringLiteral("call"), QStringLiteral("GetDeviceSetupCapabilities"));
            return rig.command(fields).value(QStringLiteral("ok")).toBool();
        };
        // A bare status has no Connect error body, so the client derives the code itself: 404
        // becomes "unimplemented", with the status as its message.
        QVERIFY(refuse({{QStringLiteral("status"), 404}}));
        QCOMPARE(test::failureOf<ConnectError>(remote.getSetupCapabilities()), u"[unimplemented] HTTP 404"_qs);
        QVERIFY(refuse({{QStringLiteral("code"), QStringLiteral("permission_denied")}, {QStringLiteral("times"), 2}}));
        // Uses up exactly the two refusals that were ordered. One too few would fail here, one too
        // many at the call after the loop.
        for (int call = 0; call < 2; ++call)
            QCOMPARE(test::failureOf<ConnectError>(remote.getSetupCapabilities()),
                     u"[permission_denied] refused by the stand-in"_qs);
        QVERIFY(test::await(remote.getSetupCapabilities()).contains(1));
        // An order that makes no sense is turned down at once, so a driver learns of the mistake
        // then and not from a call that is unexpectedly answered.
        QVERIFY(!refuse({{QStringLiteral("code"), QStringLiteral("no_such_code")}}));
        QVERIFY(!rig.command({{QStringLiteral("cmd"), QStringLiteral("refuse")},
                              {QStringLiteral("call"), QStringLiteral("NoSuchCall")},
                              {QStringLiteral("status"), 401}})
                     .value(QStringLiteral("ok"))
                     .toBool());

        // A player removed at the service is refused where its registration is acknowledged too,
        // as a service would: a setup that resumes it cannot be reported done. Before, the same
        // acknowledgement is taken again.
        test::await(remote.acknowledge(registered.credential, registered.operationId));
        const QString barId = registered.credential.metadata.deviceId();
        // With a "device" the command revokes that one player of the host. The paired player, of
        // which there is none here, is not touched.
        QVERIFY(rig.command({{QStringLiteral("cmd"), QStringLiteral("revoke")}, {QStringLiteral("device"), barId}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // A revoked player of a host is answered like an unknown one, while the paired player
        // hears "device revoked" after its own revocation.
        QCOMPARE(test::failureOf<ConnectError>(remote.acknowledge(registered.credential, registered.operationId)),
                 u"[unauthenticated] unknown device credential"_qs);
    }

    // A host's staff sign-in works with the account catalog.json names, and only with it.
    void staffSignInWithTheCatalogAccount()
    {
        Rig rig;
        // Reads the file from the disk and not catalog(), because the file is what a driver in
        // another process has to go by.
        const QJsonObject catalog =
            QJsonDocument::fromJson(test::readFile(rig.dir.filePath(QStringLiteral("catalog.json")))).object();
        const QJsonObject account = catalog[QStringLiteral("account")].toObject();
        QCOMPARE(account[QStringLiteral("email")].toString(), rig.service->accountService().email);
        v1::LoginRequest login;
        login.set_email(account[QStringLiteral("email")].toString().toStdString());
        login.set_password(account[QStringLiteral("password")].toString().toStdString());
        login.set_client(v1::LOGIN_CLIENT_APP);
        // The Rig is not paired, so the sign-in goes out without a credential, as it must: it is
        // the call that obtains one.
        const v1::LoginResponse answer = test::await(v1::AuthServiceClient(*rig.transport).login(login));
        // The token and the customer in the answer are compared with what the account service
        // holds, so an answer with made-up values would not pass.
        QCOMPARE(QString::fromStdString(answer.access_token()), rig.service->accountService().lastAccessToken());
        QCOMPARE(QString::fromStdString(answer.user().customer_id()), rig.service->accountService().customerId);
        // The rest of the request stays as it was when it succeeded, so the refusal can be due to
        // the password alone.
        login.set_password("wrong");
        QCOMPARE(test::failureOf<ConnectError>(v1::AuthServiceClient(*rig.transport).login(login)),
                 u"[unauthenticated] invalid credentials"_qs);
    }
};

// The test class with its Q_OBJECT is declared in this source file, not in a header, so the
// generated moc file has to be included after it; without that the meta-object of the class is
// missing at link time.
QAVI_TEST_GUILESS_MAIN(TestStandIn)
#include "tst_standin.moc"
