// The playback host from end to end, through the presentation port as the host screens use it: the
// real host bootstrap over a temporary data folder, the keyring of the private D-Bus session (its
// own service name), the fake service on 127.0.0.1 for setup and playback, the sound server's own
// output listing and two null sinks this test loads. One player is paired by code onto sink a, one
// registered by sign-in onto sink b; each sink is recorded on its own. The steps run in order over
// the same folder, each building on what the one before left.

#include "app/host/device_scope_container.h"
#include "app/host/host_root_view.h"
#include "app/host/host_bootstrap.h"
#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "core/platform/app_lifecycle.h"
#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/method_channel.h"
#include "core/platform/recovery_key_channel_handler.h"
#include "core/async/scheduler.h"
#include "core/router/app_router.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "core/storage/preferences_store.h"
#include "core/storage/qtkeychain_secure_store.h"
#include "features/playback_host/account/host_account_refresh_store.h"
#include "features/playback_host/coordinator/host_coordinator.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/data/recovery_key_owner.h"
#include "features/playback_host/domain/provisioning_identifiers.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/runtime/device_runtime.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/playback_host/storage/host_generation_files.h"
#include "features/player/data/session/now_playing_controller.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "support/audio_fixtures.h"
#include "support/fake_connect_service.h"
#include "support/fake_connect_service_accounts.h"
#include "support/fake_connect_service_provisioning.h"
#include "support/local_content_network.h"
#include "support/monitor_recorder.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <map>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

const QString kSinkA = QStringLiteral("qavi_host_end_to_end_a");
const QString kSinkB = QStringLiteral("qavi_host_end_to_end_b");
const QString kNameA = QStringLiteral("Quầy bar");
const QString kNameB = QStringLiteral("Sân sau");
constexpr auto kTrackLength = 120s;
constexpr double kToneA = 440;
constexpr double kToneB = 660;
const QString kListChannels = QStringLiteral("/qavi.music.v1.ChannelService/ListChannels");
const QString kGetChannel = QStringLiteral("/qavi.music.v1.ChannelService/GetChannel");
const QString kStreamHandle = QStringLiteral("/qavi.music.v1.CatalogService/GetStreamHandle");
const QString kDownloadHandle = QStringLiteral("/qavi.music.v1.CatalogService/GetDownloadHandle");

qsizetype samplesOf(Duration t)
{
    return qsizetype(double(t.count()) * MonitorRecorder::kSampleRate / 1e6);
}

// The amplitude of each player's tone on one sink.
struct Heard {
    double a = 0;
    double b = 0;
};

QString text(const Heard &heard)
{
    return u"a " + QString::number(heard.a) + u", b " + QString::number(heard.b);
}

int logged(const RecordingSink &sink, const QString &message)
{
    return int(std::count_if(sink.records.begin(), sink.records.end(),
                             [&](const LogRecord &record) { return record.message == message; }));
}

// The service as it answers the players: the player of letter x (its token as the commit stored it)
// gets channel "ch-x" with one long tone "x1"; a token it does not know is told to come back later.
struct PlayingService {
    FakeConnectService service;
    FakeAccountService accounts{service};
    FakeProvisioningService provisioning{service};
    LocalContentNetwork content;
    // The player named kNameA is "a", the one named kNameB "b".
    std::map<QString, QString> letters{{kNameA, QStringLiteral("a")}, {kNameB, QStringLiteral("b")}};

    PlayingService()
    {
        content.start();
        content.files.insert("/a1.wav", toneWav(kToneA, kTrackLength, 0.5));
        content.files.insert("/b1.wav", toneWav(kToneB, kTrackLength, 0.5));
        service.setResponder(kListChannels, [this](const RecordedRequest &request) {
            const QString letter = letterOf(request);
            if (letter.isEmpty())
                return FakeReply::error(ConnectCode::unavailable, QStringLiteral("unknown player"));
            v1::ListChannelsResponse answer;
            answer.add_channels()->set_id(QString(u"ch-" + letter).toStdString());
            return FakeReply::message(answer);
        });
        service.setResponder(kGetChannel, [this](const RecordedRequest &request) {
            const QString letter = letterOf(request);
            if (letter.isEmpty())
                return FakeReply::error(ConnectCode::unavailable, QStringLiteral("unknown player"));
            v1::GetChannelResponse answer;
            answer.mutable_channel()->set_id(QString(u"ch-" + letter).toStdString());
            answer.mutable_channel()->set_name("Lobby");
            auto *track = answer.add_tracks();
            track->set_id(QString(letter + u'1').toStdString());
            track->set_title("Song " + track->id());
            track->set_duration_ms(int(std::chrono::duration_cast<std::chrono::milliseconds>(kTrackLength).count()));
            return FakeReply::message(answer);
        });
        v1::AcquirePlaybackSlotResponse slot;
        slot.set_session_id("session-1");
        service.setDefault(QStringLiteral("/qavi.music.v1.PlaybackService/AcquirePlaybackSlot"), FakeReply::message(slot));
        service.setDefault(QStringLiteral("/qavi.music.v1.PlaybackService/ReleasePlaybackSlot"),
                           FakeReply::message(v1::ReleasePlaybackSlotResponse()));
        const auto handle = [this](const RecordedRequest &request) {
            v1::GetStreamHandleRequest asked;
            asked.ParseFromString(request.message().toStdString());
            v1::GetStreamHandleResponse answer;
            auto *handle = answer.mutable_handle();
            handle->set_track_id(asked.track_id());
            handle->set_url(content.url(u'/' + QString::fromStdString(asked.track_id()) + u".wav").toString().toStdString());
            handle->set_content_type("audio/wav");
            handle->set_content_key(std::string(32, 'k'));
            handle->set_key_scheme("AES-256-GCM");
            return FakeReply::message(answer);
        };
        service.setResponder(kStreamHandle, handle);
        service.setResponder(kDownloadHandle, handle);
    }

    // The letter of the player whose token the request carried; empty for any other.
    QString letterOf(const RecordedRequest &request) const
    {
        const QByteArray authorization = request.header("authorization");
        if (!authorization.startsWith("Device "))
            return QString();
        const QString token = QString::fromUtf8(authorization.mid(7));
        for (const auto &[id, operation] : provisioning.operations) {
            if (operation.token.isEmpty() || operation.token != token)
                continue;
            const auto letter = letters.find(operation.deviceName);
            return letter == letters.end() ? QString() : letter->second;
        }
        return QString();
    }
};

// One run of the program in host mode over the data folder and the keyring; a restart builds a new
// one over the same.
struct HostProgram {
    HostProgram(const QString &folder, AppLifecycle &lifecycle, SecureStore &keyring, PlayingService &service)
        : keyHandler(keyring)
    {
        // The platform's side of the recovery keys, as the program's own channels answer it.
        registry.setHandler(channels::kRecoveryKey.toString(),
                            [this](MethodCall call) { return keyHandler.handle(std::move(call)); });
        // The players' pages ask the sound server for outputs as the program's own channel does.
        registry.setHandler(channels::kAudioOutput.toString(),
                            [this](MethodCall call) { return outputHandler.handle(std::move(call)); });
        ProcessScope::Overrides overrides{nullptr, nullptr, &lifecycle, false};
        overrides.channels = &registry;
        overrides.secureStore = &keyring;
        overrides.apiBaseUrl = service.service.baseUrl();
        overrides.deviceTokens = &parts.deviceTokens();
        overrides.deviceTokenController = &parts.tokenController(Scheduler::system());
        overrides.pairedDevices = &parts.pairedDevices(Scheduler::system());
        overrides.player.output = {QStringLiteral("soundserver"), QString()};
        overrides.player.extraCaCertificates = {service.content.caCertificate()};
        process = std::make_unique<ProcessScope>(AppPaths::under(folder), std::move(overrides));
        // The outputs are the sound server's own listing.
        bootstrap = std::make_unique<HostBootstrap>(HostBootstrap::Inputs{
            *process, keyring, nullptr, nullptr, {},
            QStringLiteral("bar-computer")});
    }
    ~HostProgram()
    {
        await(bootstrap->shutdown());
        bootstrap.reset();
        process.reset();
    }

    HostModeProcessParts parts;
    MethodChannelRegistry registry;
    RecoveryKeyChannelHandler keyHandler;
    AudioOutputChannelHandler outputHandler;
    std::unique_ptr<ProcessScope> process;
    std::unique_ptr<HostBootstrap> bootstrap;
};

QString surfaceText(const HostSurface &surface)
{
    if (std::holds_alternative<HostSurfaceUnconfigured>(surface))
        return QStringLiteral("unconfigured");
    if (std::holds_alternative<HostSurfaceRunning>(surface))
        return QStringLiteral("running");
    if (const auto *recovery = std::get_if<HostSurfaceRecoveryRequired>(&surface))
        return recovery->reason == HostRecoveryReason::manifest ? QStringLiteral("recovery: manifest")
                                                                : QStringLiteral("recovery: other");
    return QStringLiteral("other");
}

} // namespace

class TestHostEndToEnd : public QObject {
    Q_OBJECT

    std::unique_ptr<OwnNullSink> m_sinkA;
    std::unique_ptr<OwnNullSink> m_sinkB;
    std::unique_ptr<InstalledLogger> m_log;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PlayingService> m_service;
    std::unique_ptr<QtKeychainSecureStore> m_keyring;
    AppLifecycle m_lifecycle;
    std::unique_ptr<HostProgram> m_program;
    QString m_deviceA;
    QString m_deviceB;

    HostBootstrap &host() { return *m_program->bootstrap; }
    HostPresentationPort &port() { return m_program->bootstrap->port(); }

    HostBootstrap &restart()
    {
        m_program.reset();
        m_program = std::make_unique<HostProgram>(m_dir->path(), m_lifecycle, *m_keyring, *m_service);
        await(host().start());
        return host();
    }

    // The player's runtime handle while it runs, else null.
    const HostDeviceRuntimeHandle *runtimeOf(const QString &deviceId)
    {
        const std::optional<HostRosterEntry> entry = host().coordinator().rosterEntry(deviceId);
        return entry ? entry->runtime : nullptr;
    }
    // The running player's scope, or null.
    DeviceScope *scopeOf(const QString &deviceId)
    {
        const HostDeviceRuntimeHandle *runtime = runtimeOf(deviceId);
        const std::shared_ptr<DeviceRuntime> device = runtime ? runtime->deviceRuntime() : nullptr;
        if (!device)
            return nullptr;
        return device->readIfReady<DeviceScopeContainer>([](DeviceScopeContainer &c) { return c.scope(); })
            .value_or(nullptr);
    }
    // Its player has chosen what it plays (a toggle then starts it).
    bool hasSelection(const QString &deviceId)
    {
        DeviceScope *scope = scopeOf(deviceId);
        return scope && scope->player().nowPlaying().settled().has_value();
    }
    // Playing as the host counts it, and its engine reports the music audible.
    bool isPlaying(const QString &deviceId)
    {
        const HostDeviceRuntimeHandle *runtime = runtimeOf(deviceId);
        DeviceScope *scope = scopeOf(deviceId);
        if (!runtime || !scope || !runtime->isPlayingSteadily())
            return false;
        const std::optional<NowPlaying> &settled = scope->player().nowPlaying().settled();
        return settled && settled->isAudible;
    }
    std::optional<HostDeviceOutput> outputOf(const QString &deviceId)
    {
        const HostDeviceView *row = port().snapshot().device(deviceId);
        return row ? std::optional<HostDeviceOutput>(row->output) : std::nullopt;
    }

    // The listing's output whose label is the sink's name, as the user picks it.
    QString selectionFor(const QString &sink)
    {
        const QList<HostAudioEndpoint> endpoints = await(port().listEndpoints());
        for (const HostAudioEndpoint &endpoint : endpoints)
            if (endpoint.label == sink)
                return endpoint.selectionToken;
        return QString();
    }

    // Both sinks recorded at once.
    std::pair<Heard, Heard> record()
    {
        MonitorRecorder a(m_sinkA->monitor());
        MonitorRecorder b(m_sinkB->monitor());
        if (!a.start() || !b.start())
            return {};
        QTest::qWait(1200);
        const auto heard = [](const std::vector<float> &samples) -> Heard {
            const qsizetype from = samplesOf(300ms);
            const qsizetype count = samplesOf(500ms);
            if (qsizetype(samples.size()) < from + count)
                return {};
            return {signal::toneAmplitude(samples, from, count, kToneA),
                    signal::toneAmplitude(samples, from, count, kToneB)};
        };
        return {heard(a.stop()), heard(b.stop())};
    }

    // Right after `back`'s sink returned: `back` plays again within 5 s with nothing pressed while
    // `other` never stops, and each sink carries its own player's tone only.
    void comesBackWhileTheOtherPlaysOn(const QString &back, const QString &other)
    {
        QElapsedTimer sinceReturn;
        sinceReturn.start();
        bool otherStopped = false;
        while (!isPlaying(back) && sinceReturn.elapsed() < 5000) {
            QTest::qWait(50);
            otherStopped = otherStopped || !isPlaying(other);
        }
        qInfo().noquote() << "the player" << back << "plays again after" << sinceReturn.elapsed() << "ms";
        QVERIFY(isPlaying(back));
        QVERIFY(!otherStopped);
        QCOMPARE(outputOf(back), std::optional(HostDeviceOutput::present));
        const auto [onA, onB] = record();
        qInfo().noquote() << "once its sink is back, sink a:" << text(onA) << "| sink b:" << text(onB);
        QVERIFY2(onA.a > 0.2 && onA.b < 0.02, qPrintable(text(onA)));
        QVERIFY2(onB.b > 0.2 && onB.a < 0.02, qPrintable(text(onB)));
    }

    // Presses Play on both players once each has chosen its music.
    void playBoth()
    {
        QTRY_VERIFY_WITH_TIMEOUT(hasSelection(m_deviceA) && hasSelection(m_deviceB), 15000);
        await(port().togglePlayback(m_deviceA));
        await(port().togglePlayback(m_deviceB));
        QTRY_VERIFY_WITH_TIMEOUT(isPlaying(m_deviceA) && isPlaying(m_deviceB), 20000);
    }

    // The preference keys stored for one device.
    QStringList preferenceKeysOf(const QString &deviceId)
    {
        QStringList keys;
        for (const QString &key : m_program->process->preferences().keys())
            if (key.endsWith(u'.' + deviceId))
                keys.append(key);
        return keys;
    }

    std::optional<DeviceScopedCredential> credentialOf(const QString &deviceId)
    {
        SecureDeviceCredentialSink credentials(*m_keyring);
        return await(credentials.read(deviceId));
    }

private Q_SLOTS:
    // What a failed step leaves to read: the host's log and the players' calls to the service.
    void cleanup()
    {
        if (!QTest::currentTestFailed())
            return;
        for (const LogRecord &record : m_log->sink.records)
            qInfo().noquote() << "host log:" << record.toLine();
        for (const RecordedRequest &request : m_service->service.requests())
            qInfo().noquote() << "call:" << request.path << m_service->letterOf(request);
        if (m_program && m_program->process->logFileSink()) {
            QDir logs(m_program->process->paths().logsFolder());
            for (const QString &name : logs.entryList(QDir::Files)) {
                QFile file(logs.filePath(name));
                if (file.open(QIODevice::ReadOnly))
                    qInfo().noquote() << name << ":\n" << QString::fromUtf8(file.readAll().right(20000));
            }
        }
    }

    void initTestCase()
    {
        if (!MonitorRecorder::testSinkAvailable())
            QSKIP("No test sound server: run through scripts/with-test-services");
        m_sinkA = std::make_unique<OwnNullSink>(kSinkA);
        m_sinkB = std::make_unique<OwnNullSink>(kSinkB);
        QVERIFY(m_sinkA->isLoaded() && m_sinkB->isLoaded());
        m_log = std::make_unique<InstalledLogger>();
        m_dir = std::make_unique<QTemporaryDir>();
        m_service = std::make_unique<PlayingService>();
        m_keyring = std::make_unique<QtKeychainSecureStore>(u"Qavi BGM host end-to-end test "
                                                            + QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    void cleanupTestCase()
    {
        m_program.reset();
        if (m_keyring) {
            SecureDeviceCredentialSink credentials(*m_keyring);
            for (const QString &device : {m_deviceA, m_deviceB})
                if (!device.isEmpty())
                    await(credentials.clear(device));
            await(m_keyring->remove(SecureHostAccountRefreshStore::kItem));
            await(m_keyring->remove(SecureHostInstallationIdentityStore::kItem));
            await(m_keyring->remove(SecureProvisioningOperationStore::kItemPrefix + u"host"));
            for (const auto &[id, operation] : m_service->provisioning.operations) {
                await(m_keyring->remove(RecoveryKeyOwner::secretItem(RecoveryOperationId::parse(uuidText(id)))));
                await(m_keyring->remove(RecoveryKeyChannelHandler::privateKeyItem(uuidText(id))));
            }
        }
        m_keyring.reset();
        m_service.reset();
        m_log.reset();
    }

    // A player paired by code plays its tone on sink a, one registered by sign-in its own on sink b,
    // and neither is heard on the other's sink.
    void twoPlayersEachPlayOnTheirOwnSink()
    {
        restart();
        QCOMPARE(surfaceText(port().snapshot().surface()), QStringLiteral("unconfigured"));

        // Paired by code: the dashboard approves the code the host shows.
        const HostPairingChallenge challenge = await(port().beginPairing());
        QVERIFY(m_service->provisioning.approve(challenge.code, kNameA));
        const HostPairingPollResult polled = await(port().pollPairing(challenge.challengeId));
        QCOMPARE(polled.state, HostPairingPollState::approved);
        QVERIFY(polled.approval && !polled.approval->authorization.locations.isEmpty());
        HostSetupCommitRequest paired;
        paired.authorizationId = polled.approval->authorization.authorizationId;
        paired.pairingChallengeId = challenge.challengeId;
        paired.usageMode = UsageMode::multi;
        paired.location = polled.approval->authorization.locations.front();
        paired.deviceName = kNameA;
        paired.selectionToken = selectionFor(kSinkA);
        QVERIFY(!paired.selectionToken.isEmpty());
        paired.listenTestAcknowledged = true;
        m_deviceA = await(port().commitSetup(paired)).deviceId;

        // Registered by the staff account's sign-in.
        const HostAuthorization signedIn =
            await(port().authenticate(m_service->accounts.email, m_service->accounts.password));
        HostSetupCommitRequest registered;
        registered.authorizationId = signedIn.authorizationId;
        registered.usageMode = UsageMode::multi;
        registered.location = signedIn.locations.front();
        registered.deviceName = kNameB;
        registered.selectionToken = selectionFor(kSinkB);
        QVERIFY(!registered.selectionToken.isEmpty());
        registered.listenTestAcknowledged = true;
        m_deviceB = await(port().commitSetup(registered)).deviceId;
        QVERIFY(m_deviceA != m_deviceB);
        QCOMPARE(surfaceText(port().snapshot().surface()), QStringLiteral("running"));
        QCOMPARE(port().snapshot().devices().size(), 2);

        playBoth();
        QVERIFY(!QTest::currentTestFailed());
        const auto [onA, onB] = record();
        qInfo().noquote() << "sink a:" << text(onA) << "| sink b:" << text(onB);
        QVERIFY2(onA.a > 0.2 && onA.b < 0.02, qPrintable(text(onA)));
        QVERIFY2(onB.b > 0.2 && onB.a < 0.02, qPrintable(text(onB)));
    }

    // The next start over the same folder starts both players, and Play is heard on each one's sink.
    void afterARestartBothStartAndPlay()
    {
        QVERIFY(!m_deviceA.isEmpty() && !m_deviceB.isEmpty());
        restart();
        QCOMPARE(surfaceText(port().snapshot().surface()), QStringLiteral("running"));
        QCOMPARE(port().snapshot().devices().size(), 2);
        QCOMPARE(outputOf(m_deviceA), std::optional(HostDeviceOutput::present));
        QCOMPARE(outputOf(m_deviceB), std::optional(HostDeviceOutput::present));
        // The rows name the bound outputs from the first snapshot on, before anyone lists them.
        QCOMPARE(port().snapshot().device(m_deviceA)->outputLabel, std::optional(kSinkA));
        QCOMPARE(port().snapshot().device(m_deviceB)->outputLabel, std::optional(kSinkB));

        playBoth();
        QVERIFY(!QTest::currentTestFailed());
        const auto [onA, onB] = record();
        qInfo().noquote() << "after the restart, sink a:" << text(onA) << "| sink b:" << text(onB);
        QVERIFY2(onA.a > 0.2 && onA.b < 0.02, qPrintable(text(onA)));
        QVERIFY2(onB.b > 0.2 && onB.a < 0.02, qPrintable(text(onB)));
    }

    // Sink a goes away under its playing player: its route is marked missing, and Play pressed on
    // it asks the host to recover the output, which says it waits for the output; nothing of the
    // player is heard on sink b. Once a sink of that name is back, the player plays there again
    // within 5 s without anything pressed, while the other never stops; the bound-output retry
    // then still restarts it there.
    void aVanishedSinkWaitsAndItsPlayerComesBackThere()
    {
        QVERIFY(isPlaying(m_deviceA) && isPlaying(m_deviceB));
        const QString waiting = u"Output recovery for Device " + m_deviceA + u" is waiting for its output to return";
        const auto routeOfA = [this] { return host().routing().stateFor(PlaybackHostDeviceId::parse(m_deviceA)); };
        m_log->sink.records.clear();

        m_sinkA.reset();
        QTRY_VERIFY_WITH_TIMEOUT(routeOfA() && !routeOfA()->availability.isPresent(), 15000);
        QVERIFY(!isPlaying(m_deviceA));
        QCOMPARE(logged(m_log->sink, waiting), 0);
        await(port().togglePlayback(m_deviceA));
        QTRY_COMPARE_WITH_TIMEOUT(logged(m_log->sink, waiting), 1, 15000);
        QCOMPARE(outputOf(m_deviceA), std::optional(HostDeviceOutput::missing));
        QCOMPARE(outputOf(m_deviceB), std::optional(HostDeviceOutput::present));
        QVERIFY(isPlaying(m_deviceB));
        {
            MonitorRecorder b(m_sinkB->monitor());
            QVERIFY(b.start());
            QTest::qWait(1200);
            const std::vector<float> samples = b.stop();
            QVERIFY(qsizetype(samples.size()) > samplesOf(800ms));
            const Heard onB{signal::toneAmplitude(samples, samplesOf(300ms), samplesOf(500ms), kToneA),
                            signal::toneAmplitude(samples, samplesOf(300ms), samplesOf(500ms), kToneB)};
            qInfo().noquote() << "while sink a is gone, sink b:" << text(onB);
            QVERIFY2(onB.b > 0.2 && onB.a < 0.02, qPrintable(text(onB)));
        }

        m_sinkA = std::make_unique<OwnNullSink>(kSinkA);
        QVERIFY(m_sinkA->isLoaded());
        comesBackWhileTheOtherPlaysOn(m_deviceA, m_deviceB);
        if (QTest::currentTestFailed())
            return;

        // Resume on the row retries the bound output: the player starts there again and plays on Play.
        await(port().retryBoundOutput(m_deviceA));
        QCOMPARE(outputOf(m_deviceA), std::optional(HostDeviceOutput::present));
        QTRY_VERIFY_WITH_TIMEOUT(hasSelection(m_deviceA), 15000);
        if (!isPlaying(m_deviceA))
            await(port().togglePlayback(m_deviceA));
        QTRY_VERIFY_WITH_TIMEOUT(isPlaying(m_deviceA), 15000);
        const auto [onA, onB] = record();
        qInfo().noquote() << "after the retry, sink a:" << text(onA) << "| sink b:" << text(onB);
        QVERIFY2(onA.a > 0.2 && onA.b < 0.02, qPrintable(text(onA)));
        QVERIFY2(onB.b > 0.2 && onB.a < 0.02, qPrintable(text(onB)));
    }

    // A player's own page opened and left before its sink goes away, as staff look at a player
    // first: its page checks the computer's outputs, and the host still hears the sink's return,
    // so the player plays there again within 5 s with nothing pressed while the other plays on.
    void afterItsPageWasOpenedAReturningSinkStillBringsItsPlayerBack()
    {
        QVERIFY(isPlaying(m_deviceA) && isPlaying(m_deviceB));
        {
            HostRootView view(*m_program->process, port());
            view.resize(1000, 700);
            view.show();
            view.router().go(u"/host/devices/" + m_deviceB);
            QVERIFY2(view.router().location().startsWith(u"/host/devices/" + m_deviceB + u'/'),
                     qPrintable(view.router().location()));
            // The page's output check has answered.
            QTRY_COMPARE_WITH_TIMEOUT(scopeOf(m_deviceB)->player().audioOutput().value(),
                                      AudioOutputStatus::available, 10000);
            view.router().go(QStringLiteral("/host"));
            QCOMPARE(view.router().location(), QStringLiteral("/host"));
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        const auto routeOfB = [this] { return host().routing().stateFor(PlaybackHostDeviceId::parse(m_deviceB)); };
        m_sinkB.reset();
        QTRY_VERIFY_WITH_TIMEOUT(routeOfB() && !routeOfB()->availability.isPresent(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(outputOf(m_deviceB), std::optional(HostDeviceOutput::missing), 15000);
        QVERIFY(isPlaying(m_deviceA));

        m_sinkB = std::make_unique<OwnNullSink>(kSinkB);
        QVERIFY(m_sinkB->isLoaded());
        comesBackWhileTheOtherPlaysOn(m_deviceB, m_deviceA);
    }

    // Removing the paired player silences its sink and takes its keyring items, folder and
    // preference keys, while the other plays on with all of its own.
    void removingOnePlayerSilencesOnlyItsSink()
    {
        QVERIFY(isPlaying(m_deviceA) && isPlaying(m_deviceB));
        const QString appSupport = m_program->process->paths().appSupport;
        const QString folderA = deviceRuntimeStorageFolder(appSupport, m_deviceA);
        const QString folderB = deviceRuntimeStorageFolder(appSupport, m_deviceB);
        QVERIFY(QFileInfo(folderA).isDir() && QFileInfo(folderB).isDir());
        QVERIFY(!preferenceKeysOf(m_deviceA).isEmpty());
        const QStringList keysOfB = preferenceKeysOf(m_deviceB);
        QVERIFY(!keysOfB.isEmpty());
        QVERIFY(credentialOf(m_deviceA) && credentialOf(m_deviceB));

        const HostAuthorization signedIn =
            await(port().authenticate(m_service->accounts.email, m_service->accounts.password));
        const HostDeviceRemovalResult removed = await(port().removeDevice(signedIn.authorizationId, m_deviceA));
        QCOMPARE(removed.state, HostDeviceRemovalState::removed);
        QCOMPARE(port().snapshot().devices().size(), 1);
        QVERIFY(port().snapshot().device(m_deviceB));

        const auto [onA, onB] = record();
        qInfo().noquote() << "after the removal, sink a:" << text(onA) << "| sink b:" << text(onB);
        QVERIFY2(onA.a < 0.02 && onA.b < 0.02, qPrintable(text(onA)));
        QVERIFY2(onB.b > 0.2 && onB.a < 0.02, qPrintable(text(onB)));
        QVERIFY(isPlaying(m_deviceB));

        QVERIFY(!credentialOf(m_deviceA));
        QVERIFY(!QFileInfo::exists(folderA));
        QCOMPARE(preferenceKeysOf(m_deviceA), QStringList());
        QVERIFY(credentialOf(m_deviceB));
        QVERIFY(QFileInfo(folderB).isDir());
        for (const QString &key : keysOfB)
            QVERIFY2(m_program->process->preferences().keys().contains(key), qPrintable(key));
    }

    // A damaged newest manifest: the next start asks for recovery, recovery rebuilds it, and the
    // start after that is Running with the remaining player.
    void aDamagedNewestManifestIsRebuilt()
    {
        QVERIFY(!m_deviceB.isEmpty());
        const QString folder = host().hostFolder();
        m_program.reset();
        const HostGenerationFiles files(folder);
        const std::int64_t newest = HostGenerationFiles::highestManifestGeneration(files.listArtifacts());
        QVERIFY(newest > 1);
        {
            QFile file(files.manifestFile(newest));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("{\"damaged\":");
        }

        restart();
        QCOMPARE(surfaceText(port().snapshot().surface()), QStringLiteral("recovery: manifest"));
        await(port().recoverProvisioning());
        QVERIFY(HostGenerationFiles::highestManifestGeneration(files.listArtifacts()) > newest);

        restart();
        QCOMPARE(surfaceText(port().snapshot().surface()), QStringLiteral("running"));
        QVERIFY(port().snapshot().device(m_deviceB));
        // The newest generation that still read was the one written while the removal of the
        // paired player waited for its last step: that player is back as pending removal, and
        // removing it again finishes the removal.
        {
            const HostDeviceView *pending = port().snapshot().device(m_deviceA);
            QVERIFY(pending && pending->pendingRemoval);
            const HostAuthorization signedIn =
                await(port().authenticate(m_service->accounts.email, m_service->accounts.password));
            QCOMPARE(await(port().removeDevice(signedIn.authorizationId, m_deviceA)).state,
                     HostDeviceRemovalState::removed);
        }
        QCOMPARE(port().snapshot().devices().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(hasSelection(m_deviceB), 20000);
        await(port().togglePlayback(m_deviceB));
        QTRY_VERIFY_WITH_TIMEOUT(isPlaying(m_deviceB), 20000);
        const auto [onA, onB] = record();
        QVERIFY2(onB.b > 0.2 && onB.a < 0.02, qPrintable(text(onB)));
        QVERIFY2(onA.a < 0.02 && onA.b < 0.02, qPrintable(text(onA)));
    }
};

QAVI_TEST_MAIN(TestHostEndToEnd)
#include "tst_host_end_to_end.moc"
