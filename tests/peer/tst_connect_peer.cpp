// The client against a Connect server that nobody here wrote: the protocol's reference
// implementation for Node, serving code generated from our own .proto files (server.mjs).

#include "core/async/errors.h"
#include "core/network/connect_error.h"
#include "gen/qavi/music/v1/auth_service_client.h"
#include "gen/qavi/music/v1/catalog_service_client.h"
#include "gen/qavi/music/v1/channel_service_client.h"
#include "gen/qavi/music/v1/device_gateway_service_client.h"
#include "gen/qavi/music/v1/reporting_service_client.h"
#include "gen/qavi/music/v1/station_service_client.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "support/fake_api_transport.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::music::v1;
using qavi::test::FakeApiTransport;

namespace {

// 9007199254740993, which a JavaScript number, being a double, would round to 9007199254740992.
// The tests use it to see that 64-bit fields stay exact between this client and the Node peer.
const std::int64_t kBeyondDouble = (std::int64_t(1) << 53) + 1;

// Runs the task to its end and returns the error if it is an E. Success and an exception of
// another type both give nullopt, so a caller has to check the result before reading it. The
// task's own value is dropped.
template<typename E, typename T>
std::optional<E> failureOf(Task<T> &&task)
{
    try {
        qavi::test::await(std::move(task));
    } catch (const E &error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

// frames holds what arrived before the end, also when the stream failed. A null failure means that
// the stream ended normally.
struct StreamResult {
    std::vector<SubscribeResponse> frames;
    std::exception_ptr failure;
};

// Reads frames until the stream ends; cancels `token` after `cancelAfter` frames when given.
Task<StreamResult> readStream(DeviceGatewayServiceClient client, std::string instance, CancellationToken token,
                              std::optional<std::size_t> cancelAfter = std::nullopt)
{
    // The parameters are taken by value because a coroutine keeps its own copies of them across
    // suspensions, while a reference could outlive what it refers to.
    SubscribeRequest request;
    request.set_client_instance_id(instance);
    auto stream = client.subscribe(request, token);
    StreamResult result;
    try {
        while (auto frame = co_await stream.next()) {
            result.frames.push_back(std::move(*frame));
            // Cancelling doesn't leave the loop by itself. The next co_await reports it by
            // throwing, which the catch below turns into failure. The token given to subscribe()
            // and this one have to act as one for that to work.
            if (cancelAfter && result.frames.size() == *cancelAfter)
                token.cancel();
        }
    } catch (...) {
        // Kept as a value and not thrown on, so that the caller still gets the frames read before
        // the failure.
        result.failure = std::current_exception();
    }
    co_return result;
}

// Rethrows the stored exception to find its type. The null check comes first because rethrowing a
// null exception_ptr is undefined. No failure and a failure of another type both give nullopt.
template<typename E>
std::optional<E> failureAs(std::exception_ptr failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const E &error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

// The end lies 1,250 µs after the start, so the timestamps carry parts below a millisecond. With
// startedMicros 0, started_at is set but encodes as an empty message, which the peer has to keep
// apart from an unset one.
HealthProbeResult probe(HealthProbeKind kind, HealthReasonCode reason, std::int64_t startedMicros)
{
    HealthProbeResult result;
    result.set_kind(kind);
    result.set_status(HEALTH_PROBE_STATUS_DEGRADED);
    result.set_reason(reason);
    *result.mutable_started_at() = toTimestamp(UtcTime(std::chrono::microseconds(startedMicros)));
    *result.mutable_completed_at() = toTimestamp(UtcTime(std::chrono::microseconds(startedMicros + 1'250)));
    result.set_duration_ms(2);
    result.set_http_status(206);
    result.set_endpoint_hostname("cdn.example");
    return result;
}

} // namespace

// One server process, started by initTestCase, answers all the tests, while each test makes its
// own transport for m_baseUrl. The ids put into the requests, such as "fail" or "hold", select
// what the peer does.
class TestConnectPeer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const QString peerDir = QStringLiteral(QAVI_TEST_SOURCE_DIR);
        // A skip in initTestCase skips the whole class, so a checkout without the npm packages
        // reports a skip and not a failure. A missing node or protoc is a failure, as the QVERIFY2
        // lines below show.
        if (!QFileInfo::exists(peerDir + QStringLiteral("/node_modules/@connectrpc/connect-node/package.json")))
            QSKIP("tests/peer/node_modules is missing: run \"npm ci\" in tests/peer (scripts/test does)");
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        const QString protoc = QStandardPaths::findExecutable(QStringLiteral("protoc"));
        QVERIFY2(!node.isEmpty(), "node is not on PATH");
        QVERIFY2(!protoc.isEmpty(), "protoc is not on PATH");
        QVERIFY(m_dir.isValid());

        // Generate the peer's code from our schema; the folder resolves its imports through a link
        // to the peer's installed packages.
        const QString generated = m_dir.filePath(QStringLiteral("gen"));
        QVERIFY(QDir().mkpath(generated));
        // QFile::link takes the existing target first and the name of the new link second.
        QVERIFY(QFile::link(peerDir + QStringLiteral("/node_modules"), generated + QStringLiteral("/node_modules")));
        QFile packageJson(generated + QStringLiteral("/package.json"));
        QVERIFY(packageJson.open(QIODevice::WriteOnly));
        // Makes Node load the generated .js files as ES modules, which they have to be for their
        // import statements to work.
        packageJson.write(R"({"type":"module"})");
        packageJson.close();
        const QDir protoRoot(peerDir + QStringLiteral("/../../proto"));
        QStringList arguments = {QStringLiteral("--plugin=protoc-gen-es=") + peerDir + QStringLiteral("/node_modules/.bin/protoc-gen-es"),
                                 QStringLiteral("--es_out=") + generated,
                                 QStringLiteral("--es_opt=target=js,import_extension=js"),
                                 QStringLiteral("-I"), protoRoot.absolutePath()};
        // The files are named relative to the -I folder, in the same way as they import one
        // another. The list is read from disk, so a new .proto is included without a change here.
        for (const QString &file : QDir(protoRoot.filePath(QStringLiteral("qavi/music/v1"))).entryList({QStringLiteral("*.proto")}))
            arguments << QStringLiteral("qavi/music/v1/") + file;
        QProcess generator;
        generator.setProcessChannelMode(QProcess::ForwardedChannels);
        generator.start(protoc, arguments);
        // False after 60 s and also when protoc could not be started; the exit code means
        // something only once this has passed.
        QVERIFY(generator.waitForFinished(60'000));
        QCOMPARE(generator.exitCode(), 0);

        // The channels stay separate because standard output carries the line with the port, which
        // is parsed below. Standard error is passed on as warnings, so the peer's messages show up
        // in the test log.
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.setReadChannel(QProcess::StandardOutput);
        connect(&m_server, &QProcess::readyReadStandardError, this,
                [this] { qWarning().noquote() << "peer:" << m_server.readAllStandardError(); });
        m_server.start(node, {peerDir + QStringLiteral("/server.mjs"), generated});
        QVERIFY(m_server.waitForStarted(10'000));
        QByteArray line;
        // The line can arrive in pieces, so bytes are collected up to the newline. The 30 s apply
        // to each wait, not to the loop as a whole.
        while (!line.endsWith('\n')) {
            QVERIFY2(m_server.waitForReadyRead(30'000), "the peer did not start");
            line += m_server.readAll();
        }
        QVERIFY2(line.startsWith("listening "), line.constData());
        // "listening " is 10 characters long, so "listening 41234" gives port 41234. trimmed()
        // removes the newline. The port comes from the peer, so no fixed one has to be free.
        m_baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(line.mid(10).trimmed().toInt()));
    }

    void cleanupTestCase()
    {
        // Also taken after a skip or a failed setup, when there is no process to stop.
        if (m_server.state() == QProcess::NotRunning)
            return;
        // Closing its standard input asks the server to end by itself; if it is still running
        // after 5 s, it is killed.
        m_server.closeWriteChannel();
        if (!m_server.waitForFinished(5'000))
            m_server.kill();
    }

    void requestBytesAgreeWithThePeer()
    {
        FakeApiTransport transport(m_baseUrl);
        ReportHealthDiagnosticRunRequest request;
        auto *run = request.mutable_run();
        run->set_run_id("2f6c1c9e-8f4e-4d5b-9a51-0d6c4f3f1a77");
        run->set_trigger(HEALTH_DIAGNOSTIC_TRIGGER_TEMPORARY_SUPPORT);
        run->set_consent_basis(HEALTH_CONSENT_BASIS_ONE_SHOT_DIAGNOSTICS);
        run->set_app_version("0.15.1");
        run->set_platform("Điểm phát nhạc");
        *run->mutable_started_at() = toTimestamp(UtcTime(std::chrono::microseconds(-1)));
        *run->add_probe_results() = probe(HEALTH_PROBE_KIND_SIGNED_AUDIO_CDN, HEALTH_REASON_CODE_CDN_EMPTY_RANGE,
                                          1'774'746'000'123'456);
        *run->add_probe_results() = probe(HEALTH_PROBE_KIND_LOCAL_DECODER, HEALTH_REASON_CODE_DECODER_TIMED_OUT, 0);

        const auto response = qavi::test::await(ReportingServiceClient(transport).reportHealthDiagnosticRun(request));
        // The peer is expected to return hex of the request in run_id, so this compares every
        // byte: the order of the fields, the defaults left out, the UTF-8 text and the nested
        // timestamps.
        QCOMPARE(QByteArray::fromStdString(response.run_id()), QByteArray::fromStdString(request.SerializeAsString()).toHex());
        QVERIFY(response.already_present());
    }

    void answersDecodeAsThePeerWroteThem()
    {
        FakeApiTransport transport(m_baseUrl);
        GetStationPlaybackRequest request;
        request.set_station_id("st-1");
        const auto station = qavi::test::await(StationServiceClient(transport).getStationPlayback(request));
        QVERIFY(station.has_playback());
        const auto &day = station.playback();
        QCOMPARE(day.station_id(), std::string("st-1"));
        QCOMPARE(day.station_version(), kBeyondDouble);
        QCOMPARE(fromTimestamp(day.resolved_at()), UtcTime(std::chrono::microseconds(-1)));
        QCOMPARE(QString::fromStdString(day.tracks(0).title()), QStringLiteral("Mưa hồng"));
        // Negative and beyond a double at once, so both the sign and the lowest digit have to
        // survive.
        QCOMPARE(day.tracks(0).sourceaudio_id(), -kBeyondDouble);
        QCOMPARE(day.blocks(0).track_indexes_size(), 3);
        QCOMPARE(day.blocks(0).track_source_channel_ids_size(), 3);

        GetTrackLoudnessRequest loudnessRequest;
        loudnessRequest.add_track_ids("a");
        loudnessRequest.add_track_ids("b");
        const auto loudness = qavi::test::await(CatalogServiceClient(transport).getTrackLoudness(loudnessRequest));
        QCOMPARE(loudness.loudness_size(), 2);
        QCOMPARE(loudness.loudness().at("b").gain_db(), -3.0);
        QCOMPARE(loudness.loudness().at("a").analyzer_version(), 3);
        QCOMPARE(fromTimestamp(loudness.loudness().at("a").measured_at()), UtcTime(std::chrono::milliseconds(-1)));

        // An empty request, and an empty answer.
        const auto taxonomy = qavi::test::await(ChannelServiceClient(transport).getTaxonomy({}));
        QCOMPARE(QString::fromStdString(taxonomy.taxonomy().venues(0).label()), QStringLiteral("Quán cà phê"));
        const auto unsaved = qavi::test::await(ChannelServiceClient(transport).unsaveChannel({}));
        // The size includes unknown fields, so zero shows that the answer carried nothing, not
        // just nothing that this schema knows.
        QCOMPARE(unsaved.ByteSizeLong(), std::size_t(0));
    }

    void errorsOfThePeer()
    {
        FakeApiTransport transport(m_baseUrl);
        GetChannelRequest request;
        request.set_channel_id("ch-9");
        const auto notFound = failureOf<ConnectError>(ChannelServiceClient(transport).getChannel(request));
        QVERIFY(notFound);
        QCOMPARE(notFound->code(), ConnectCode::notFound);
        QCOMPARE(notFound->toString(), QStringLiteral("[not_found] channel ch-9 does not exist"));
        QVERIFY(notFound->metadata().contains(qMakePair(QByteArray("x-peer-note"), QByteArray("checked"))));

        const Credential staff{QStringLiteral("Bearer"), QStringLiteral("staff-token")};
        transport.currentCredential = staff;
        LoginRequest login;
        login.set_email("staff@example.com");
        login.set_password("sai mật khẩu");
        login.set_client(LOGIN_CLIENT_APP);
        const auto rejected = failureOf<ConnectError>(AuthServiceClient(transport).login(login));
        QVERIFY(rejected);
        QCOMPARE(rejected->code(), ConnectCode::unauthenticated);
        // Only the call that came back unauthenticated is recorded, with the credential it was
        // sent with. The not_found answer before it must not add an entry.
        QCOMPARE(transport.rejected.size(), std::size_t(1));
        QVERIFY(transport.rejected.front() == staff);

        // The same request with only the password changed, so the other answer can't be due to
        // anything else in it.
        login.set_password("đúng mật khẩu");
        const auto accepted = qavi::test::await(AuthServiceClient(transport).login(login));
        QCOMPARE(accepted.access_token(), std::string("Bearer staff-token"));   // the header the peer saw
        QCOMPARE(accepted.refresh_token(), std::string("identity"));
        QCOMPARE(accepted.user().customer_id(), std::string("cust-1"));
        QCOMPARE(accepted.user().role(), ROLE_STAFF);
    }

    void streamOfThePeer()
    {
        FakeApiTransport transport(m_baseUrl);
        const auto result = qavi::test::await(
            readStream(DeviceGatewayServiceClient(transport), "instance-1", CancellationToken()));
        QVERIFY(!result.failure);
        QCOMPARE(result.frames.size(), std::size_t(3));
        const auto &command = result.frames[0].command();
        QCOMPARE(command.type(), COMMAND_TYPE_SET_STATION);
        QCOMPARE(command.station_version(), kBeyondDouble);
        QCOMPARE(command.command_id(), std::string("instance-1"));
        // Three numbers arrive and knownValues() returns two: the one without a name is dropped
        // from its result, but the raw list still holds it.
        QCOMPARE(command.requested_support_scopes_size(), 3);
        QCOMPARE(knownValues<SupportSessionScope>(command.requested_support_scopes()),
                 (std::vector<SupportSessionScope>{SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL, SUPPORT_SESSION_SCOPE_LIVE_LOGS}));
        // A frame with no field set is still a frame. It must be delivered, and neither skipped
        // nor taken for the end of the stream.
        QVERIFY(!result.frames[1].has_command());
        QVERIFY(!result.frames[1].has_health_diagnostics_policy());
        QVERIFY(result.frames[2].health_diagnostics_policy().periodic_health_enabled());
        QCOMPARE(knownOrUnspecified(result.frames[2].command().type()), COMMAND_TYPE_UNSPECIFIED);
    }

    void streamErrorOfThePeer()
    {
        FakeApiTransport transport(m_baseUrl);
        const auto result = qavi::test::await(readStream(DeviceGatewayServiceClient(transport), "fail", CancellationToken()));
        // A Connect stream sends its error in the closing message, after the HTTP status has
        // already gone out as a success. The three frames are therefore read first, and the next
        // read throws.
        QCOMPARE(result.frames.size(), std::size_t(3));
        const auto error = failureAs<ConnectError>(result.failure);
        QVERIFY(error);
        QCOMPARE(error->toString(), QStringLiteral("[permission_denied] device revoked"));
    }

    void cancellingTheStreamReachesThePeer()
    {
        FakeApiTransport transport(m_baseUrl);
        const auto result = qavi::test::await(
            readStream(DeviceGatewayServiceClient(transport), "hold", CancellationToken(), std::size_t(3)));
        QCOMPARE(result.frames.size(), std::size_t(3));
        // A cancel by the caller has to surface as OperationCancelled; a ConnectError would give
        // nullopt here and fail.
        QVERIFY(failureAs<OperationCancelled>(result.failure));

        GetSupportSessionRequest ask;
        ask.set_session_id("held-stream-aborted");
        bool seen = false;
        // The peer learns of the cancel some time after the client has returned, so it is asked
        // repeatedly: up to 100 times with 20 ms between, about 2 s plus the calls themselves.
        for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
            seen = qavi::test::await(DeviceGatewayServiceClient(transport).getSupportSession(ask)).session().id() == "yes";
            if (!seen)
                QTest::qWait(20);
        }
        QVERIFY2(seen, "the peer never saw the stream end");
    }

private:
    // Declared before m_server, and so destroyed after it: the process is gone before the folder
    // with its code is removed.
    QTemporaryDir m_dir;
    QProcess m_server;
    // Empty until initTestCase has read the port from the peer's first line.
    QUrl m_baseUrl;
};

QAVI_TEST_GUILESS_MAIN(TestConnectPeer)
#include "tst_connect_peer.moc"
