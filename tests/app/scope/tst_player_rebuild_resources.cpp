// The single player over weeks of faults: its device scope built again and again (a sign-out and a
// new pairing), and its engine taking stream after stream that the sound server ends. The process
// scope and its device scope host are the program's own, against the fake service on 127.0.0.1,
// playing real audio on a sound server of this test's own. After the last round the process holds
// as many threads and open files as after the first, give or take a few, and its memory has not
// grown with the count.

#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "app/scope/device_scope_host.h"
#include "app/scope/process_scope.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "features/player/data/session/now_playing_controller.h"
#include "qavi/music/v1/catalog.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/playback.pb.h"
#include "support/audio_fixtures.h"
#include "support/fake_connect_service.h"
#include "support/hang_watchdog.h"
#include "support/in_memory_secure_store.h"
#include "support/local_content_network.h"
#include "support/manual_time.h"
#include "support/private_sound_server.h"
#include "support/process_usage.h"
#include "support/sound_server_streams.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

const QString kSink = QStringLiteral("qavi_player_rebuild");
const QString kGetChannel = QStringLiteral("/qavi.music.v1.ChannelService/GetChannel");
const QString kStreamHandle = QStringLiteral("/qavi.music.v1.CatalogService/GetStreamHandle");
const QString kDownloadHandle = QStringLiteral("/qavi.music.v1.CatalogService/GetDownloadHandle");
constexpr auto kTrackLength = 60s;
constexpr int kRounds = 50;
// What may differ between the first round and the last: a connection or a worker thread of the
// sound server's client or of Qt that happens to be there at one count and not at the other.
constexpr int kThreadSlack = 3;
constexpr int kFileSlack = 6;
// Growth of the resident memory from the tenth round to the last.
constexpr qint64 kGrowthKiB = 8 * 1024;

enum class Path { newPairing, endedStream };

// The single player of a process on virtual time, heard on this test's own sink.
struct SinglePlayer {
    QTemporaryDir dir;
    ManualTime time;
    AppLifecycle lifecycle;
    InMemorySecureStore secure;
    FakeConnectService service;
    LocalContentNetwork content;
    std::unique_ptr<ProcessScope> process;
    int pairings = 0;

    SinglePlayer()
    {
        content.start();
        content.files.insert("/t1.wav", toneWav(440, kTrackLength, 0.5));
        answerTheChannel();
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        overrides.player.output = {QStringLiteral("soundserver"), kSink};
        overrides.player.extraCaCertificates = {content.caCertificate()};
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
    }

    ~SinglePlayer()
    {
        if (process)
            await(process->deviceScopes().shutdown());
    }

    void answerTheChannel()
    {
        service.setResponder(kGetChannel, [](const RecordedRequest &request) {
            v1::GetChannelRequest asked;
            asked.ParseFromString(request.message().toStdString());
            v1::GetChannelResponse answer;
            answer.mutable_channel()->set_id(asked.channel_id());
            answer.mutable_channel()->set_name("Lobby");
            auto *track = answer.add_tracks();
            track->set_id("t1");
            track->set_title("Song t1");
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
            handle->set_url(content.url(QStringLiteral("/t1.wav")).toString().toStdString());
            handle->set_content_type("audio/wav");
            handle->set_content_key(std::string(32, 'k'));
            handle->set_key_scheme("AES-256-GCM");
            return FakeReply::message(answer);
        };
        service.setResponder(kStreamHandle, handle);
        service.setResponder(kDownloadHandle, handle);
    }

    // Waits for `done` while virtual time moves on, as the player's retries need it to.
    template<typename Done>
    bool waitAdvancing(Done done, std::chrono::milliseconds timeout)
    {
        QElapsedTimer waited;
        waited.start();
        while (!done()) {
            if (waited.elapsed() > timeout.count())
                return false;
            QTest::qWait(20);
            time.advance(250ms);
        }
        return true;
    }

    DeviceScope *scope() const { return process->deviceScopes().current(); }

    bool playsAudibly() const
    {
        DeviceScope *device = scope();
        if (!device)
            return false;
        const auto &state = device->player().nowPlaying().settled();
        return state && state->track.id == u"t1" && state->isAudible && state->intent == PlaybackIntent::playing;
    }

    // A new pairing: its record and token stored, its scope built, its channel heard.
    bool pair()
    {
        ++pairings;
        PairedDeviceInfo device;
        device.deviceId = u"dev-" + QString::number(pairings);
        device.name = QStringLiteral("Front bar");
        device.status = QStringLiteral("active");
        device.pairedAt = time.utcNow();
        await(process->pairedDevices().save(device));
        await(process->deviceTokenController().save(u"qdv_" + QString::number(pairings)));
        if (!waitAdvancing([this] { return scope() && scope()->deviceToken() == u"qdv_" + QString::number(pairings); },
                           5000ms))
            return false;
        await(scope()->player().nowPlaying().applyRemoteChannel(u"ch-1"_qs));
        return waitAdvancing([this] { return playsAudibly(); }, 15000ms);
    }

    // The pairing ends (its token cleared) and its scope with it.
    bool signOut()
    {
        await(process->deviceTokenController().clear());
        return waitAdvancing([this] { return !scope(); }, 15000ms);
    }

    bool round(Path path)
    {
        switch (path) {
        case Path::newPairing:
            return signOut() && pair();
        case Path::endedStream:
            // The player recovers from it by itself; the output stays.
            if (endPlaybackStreams() < 1)
                return false;
            if (!waitAdvancing([this] { return !playsAudibly(); }, 5000ms))
                return false;
            return waitAdvancing([this] { return playsAudibly(); }, 30000ms);
        }
        return false;
    }
};

} // namespace

Q_DECLARE_METATYPE(Path)

class TestPlayerRebuildResources : public QObject {
    Q_OBJECT

    std::unique_ptr<PrivateSoundServer> m_server;

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("No PulseAudio daemon to run a sound server of this test's own");
        m_server = std::make_unique<PrivateSoundServer>();
        QVERIFY(m_server->waitReady());
        QVERIFY(!m_server->loadNullSink(kSink).isEmpty());
    }

    void cleanupTestCase()
    {
        drainEvents();
        m_server.reset();
    }

    void theSinglePlayerRebuiltOftenLeavesNothingBehind_data()
    {
        QTest::addColumn<Path>("path");
        QTest::newRow("a sign-out and a new pairing") << Path::newPairing;
        QTest::newRow("the engine over ended streams") << Path::endedStream;
    }

    void theSinglePlayerRebuiltOftenLeavesNothingBehind()
    {
        QFETCH(Path, path);
        const HangWatchdog watchdog(240s, QTest::currentDataTag());
        QElapsedTimer took;
        took.start();
        ProcessUsage first;
        ProcessUsage tenth;
        {
            SinglePlayer player;
            QVERIFY(player.pair());
            for (int round = 1; round <= kRounds; ++round) {
                QVERIFY2(player.round(path), qPrintable(u"round " + QString::number(round) + u" did not play"));
                drainEvents();
                if (round == 1)
                    first = processUsage();
                else if (round == 10)
                    tenth = processUsage();
            }
            const ProcessUsage last = processUsage();
            qInfo().noquote() << "after the first round:" << first.text() << "| the tenth:" << tenth.text()
                              << "| the last:" << last.text() << "|" << took.elapsed() / 1000 << "s";
            QVERIFY2(last.threads <= first.threads + kThreadSlack, qPrintable(last.text() + u" vs " + first.text()));
            QVERIFY2(last.openFiles <= first.openFiles + kFileSlack, qPrintable(last.text() + u" vs " + first.text()));
            QVERIFY2(last.residentKiB - tenth.residentKiB <= kGrowthKiB,
                     qPrintable(last.text() + u" vs " + tenth.text()));
        }
    }
};

QAVI_TEST_GUILESS_MAIN(TestPlayerRebuildResources)
#include "tst_player_rebuild_resources.moc"
