// The output inventory and the listen test against the test services' sound server. Other tests
// load and unload sinks on the same server at the same time, so everything here is asserted on
// this test's own sinks (and the services' default sink) only.
#include "core/platform/audio_output_channel_handler.h"
#include "features/playback_host/host_test_support.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"
#include "features/playback_host/routing/sound_server_endpoint_source.h"
#include "features/playback_host/routing/output_routing_listen_test.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/player/data/audio/audio_player.h"
#include "features/player/data/audio/audio_route.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "support/audio_fixtures.h"
#include "support/monitor_recorder.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kSinkA = QStringLiteral("qavi_endpoints_a");
const QString kSinkB = QStringLiteral("qavi_endpoints_b");
const QString kSinkC = QStringLiteral("qavi_endpoints_c");
const QString kSinkD = QStringLiteral("qavi_endpoints_d");

QString idOf(const QString &sink)
{
    return pulseEndpointIdOfSink(sink);
}

// Samples of a recording for a span of time.
qsizetype at(Duration t)
{
    return qsizetype(double(t.count()) * MonitorRecorder::kSampleRate / 1e6);
}

// How long a recording is louder than `threshold`, in 50 ms windows.
Duration heardFor(const std::vector<float> &samples, double threshold)
{
    const auto rms = signal::windowRms(samples, std::chrono::milliseconds(50));
    return std::chrono::milliseconds(50) * std::count_if(rms.begin(), rms.end(), [threshold](double r) { return r > threshold; });
}

double peakRms(const std::vector<float> &samples)
{
    const auto rms = signal::windowRms(samples, std::chrono::milliseconds(50));
    return rms.empty() ? 0.0 : *std::max_element(rms.begin(), rms.end());
}

std::optional<AudioEndpointOption> optionOf(const AudioEndpointInventory &inventory, const QString &sink)
{
    return inventory.optionForSelectionToken(idOf(sink));
}

// A long tone in memory whose reads fail, at their offset, once `failing` is set (as a cached
// track's reads fail when its file is damaged while it plays).
class FailingToneSource final : public ByteRangeSource {
public:
    explicit FailingToneSource(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    qint64 length() const override { return m_bytes.size(); }
    QString contentType() const override { return QStringLiteral("audio/wav"); }
    std::unique_ptr<ByteRangeReader> openReader() override { return std::make_unique<Reader>(m_bytes, failing, failedReads); }

    const std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<int>> failedReads = std::make_shared<std::atomic<int>>(0);

private:
    class Reader final : public ByteRangeReader {
    public:
        Reader(QByteArray bytes, std::shared_ptr<std::atomic<bool>> failing, std::shared_ptr<std::atomic<int>> failed)
            : m_bytes(std::move(bytes)), m_failing(std::move(failing)), m_failed(std::move(failed))
        {
        }
        ByteRangeReadResult read(qint64 offset, qint64 length) override
        {
            if (*m_failing) {
                ++*m_failed;
                return ByteRangeReadError{offset, QStringLiteral("the stored sound could not be read"), nullptr};
            }
            return m_bytes.mid(offset, length);
        }

    private:
        const QByteArray m_bytes;
        std::shared_ptr<std::atomic<bool>> m_failing;
        std::shared_ptr<std::atomic<int>> m_failed;
    };

    const QByteArray m_bytes;
};

// The real player, with a record of what the listen test asked of it; its source starts failing
// a moment after the play began.
class WatchedPlayer final : public AudioPlayer {
public:
    WatchedPlayer(QStringList &calls, std::shared_ptr<std::atomic<bool>> failing)
        : m_calls(calls), m_failing(std::move(failing))
    {
        GstAudioPlayer::Options options;
        options.mediaRole = QStringLiteral("event");
        m_player = std::make_unique<GstAudioPlayer>(options);
        connect(m_player.get(), &AudioPlayer::closed, this, [this] { m_calls << QStringLiteral("closed"); });
    }

    AudioProcessingState processingState() const override { return m_player->processingState(); }
    bool playing() const override { return m_player->playing(); }
    Duration position() const override { return m_player->position(); }
    std::optional<Duration> duration() const override { return m_player->duration(); }
    Duration bufferedPosition() const override { return m_player->bufferedPosition(); }
    double volume() const override { return m_player->volume(); }
    Task<> setSource(AudioSource source) override { return m_player->setSource(std::move(source)); }
    Task<> setRoutedSource(AudioSource source, AudioActivation activation) override
    {
        m_calls << QStringLiteral("setRoutedSource");
        return m_player->setRoutedSource(std::move(source), std::move(activation));
    }
    Task<> play() override
    {
        m_calls << QStringLiteral("play");
        QTimer::singleShot(400, m_player.get(), [failing = m_failing] { *failing = true; });
        return m_player->play();
    }
    Task<> pause() override { return m_player->pause(); }
    Task<> stop() override
    {
        m_calls << QStringLiteral("stop");
        return m_player->stop();
    }
    Task<> seek(Duration position) override { return m_player->seek(position); }
    Task<> setVolume(double volume) override { return m_player->setVolume(volume); }
    Task<> setOutputDevice(QString name) override { return m_player->setOutputDevice(std::move(name)); }
    Task<> dispose() override
    {
        m_calls << QStringLiteral("dispose");
        return m_player->dispose();
    }

private:
    QStringList &m_calls;
    std::shared_ptr<std::atomic<bool>> m_failing;
    std::unique_ptr<GstAudioPlayer> m_player;
};

} // namespace

class TestAudioEndpointsRealAudio : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<OwnNullSink> m_sinkA;
    std::unique_ptr<OwnNullSink> m_sinkB;
    const Clock &m_clock = Clock::system();

private Q_SLOTS:
    void initTestCase()
    {
        if (!MonitorRecorder::testSinkAvailable())
            QSKIP("No test sound server: run through scripts/with-test-services");
        m_sinkA = std::make_unique<OwnNullSink>(kSinkA);
        m_sinkB = std::make_unique<OwnNullSink>(kSinkB);
        QVERIFY(m_sinkA->isLoaded());
        QVERIFY(m_sinkB->isLoaded());
    }

    void theInventoryFollowsTheSoundServer()
    {
        OutputRoutingStore store(m_clock);
        AudioEndpointInventory inventory(store, std::make_unique<SoundServerEndpointSource>());
        QSignalSpy changed(&inventory, &AudioEndpointInventory::changed);
        await(inventory.refresh());

        // The services' default sink is the default output; the own sinks are listed by their
        // descriptions and are not.
        const auto services = optionOf(inventory, QStringLiteral("qavi_null"));
        QVERIFY(services);
        QVERIFY(services->isSystemDefault);
        const auto a = optionOf(inventory, kSinkA);
        QVERIFY(a);
        QCOMPARE(a->label, kSinkA);
        QVERIFY(!a->isSystemDefault);
        QVERIFY(optionOf(inventory, kSinkB));
        QVERIFY(!optionOf(inventory, kSinkC));

        // A route on c, whose sink does not exist yet: missing after the refresh above.
        const auto device = PlaybackHostDeviceId::parse(QStringLiteral("player-c"));
        store.reserve({device, EndpointId::parse(idOf(kSinkC))},
                      {EndpointId::parse(idOf(kSinkC)), EndpointPresence::present});
        await(inventory.refresh());
        QCOMPARE(store.stateFor(device)->availability.presence, EndpointPresence::missing);

        // A sink loaded now appears, and the store learns that the route's output is back, by the
        // sound server's own report: nobody asks the same inventory to refresh.
        auto sinkC = std::make_unique<OwnNullSink>(kSinkC);
        QVERIFY(sinkC->isLoaded());
        QTRY_VERIFY_WITH_TIMEOUT(optionOf(inventory, kSinkC).has_value(), 10000);
        QCOMPARE(store.stateFor(device)->availability.presence, EndpointPresence::present);

        // Unloaded, it disappears again.
        const auto shownC = *optionOf(inventory, kSinkC);
        sinkC.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!inventory.isCurrentSelection(shownC), 10000);
        QCOMPARE(store.stateFor(device)->availability.presence, EndpointPresence::missing);
        QCOMPARE(refusalOf([&] { inventory.endpointIdFor(shownC); }),
                 QStringLiteral("state: Linux endpoint selection is no longer present"));
        QVERIFY(optionOf(inventory, kSinkA));
        QVERIFY(changed.count() >= 3);
    }

    // The player pages check the outputs for themselves (the single player's check); the host's
    // inventory goes on hearing the sound server however often they did.
    void theInventoryStillHearsOutputsAfterTheOutputCheckRan()
    {
        OutputRoutingStore store(m_clock);
        AudioEndpointInventory inventory(store, std::make_unique<SoundServerEndpointSource>());
        await(inventory.refresh());
        AudioOutputChannelHandler check;
        for (int i = 0; i < 2; ++i) {
            const MethodResult answer =
                await(check.handle(MethodCall{AudioOutputChannelHandler::kQueryStatus.toString(), {}}));
            QCOMPARE(answer.value().toString(), QStringLiteral("available"));
        }

        auto sinkD = std::make_unique<OwnNullSink>(kSinkD);
        QVERIFY(sinkD->isLoaded());
        QTRY_VERIFY_WITH_TIMEOUT(optionOf(inventory, kSinkD).has_value(), 5000);
        sinkD.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!optionOf(inventory, kSinkD).has_value(), 5000);
    }

    void aListenTestIsHeardOnItsOutputOnly()
    {
        OutputRoutingStore store(m_clock);
        AudioEndpointInventory inventory(store, std::make_unique<SoundServerEndpointSource>());
        await(inventory.refresh());
        // The real player and the real two-second wait: the sound must really play.
        OutputRoutingListenTestService service(store, inventory);

        MonitorRecorder onA(m_sinkA->monitor());
        MonitorRecorder onB(m_sinkB->monitor());
        QVERIFY(onA.start());
        QVERIFY(onB.start());
        TaskProbe<> listening(service.listen(*optionOf(inventory, kSinkB)));
        QVERIFY(!listening.done());
        // Held while it plays.
        QCOMPARE(refusalOf([&] { store.reserveDiagnostic(EndpointId::parse(idOf(kSinkB))); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
        QVERIFY(listening.waitDone(10s));
        if (listening.failed())
            qWarning() << listening.errorText();
        QVERIFY(listening.succeeded());
        QTest::qWait(300);
        const auto heardOnB = onB.stop();
        const auto heardOnA = onA.stop();

        const qsizetype start = signal::onset(heardOnB, 0.02);
        QVERIFY2(start >= 0, "nothing was heard on the listen test's output");
        const std::vector<float> sound(heardOnB.begin() + start, heardOnB.end());
        const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(heardFor(sound, 0.01));
        QVERIFY2(length >= 1600ms && length <= 2100ms, qPrintable(QString::number(length.count())));
        // The chime's first note (G5) opens it.
        const double firstNote = signal::toneAmplitude(sound, at(50ms), at(400ms), 783.99);
        QVERIFY2(firstNote > 0.05, qPrintable(QString::number(firstNote)));
        QVERIFY2(peakRms(heardOnA) < 0.001, qPrintable(QString::number(peakRms(heardOnA))));

        // The hold is gone.
        store.releaseDiagnostic(store.reserveDiagnostic(EndpointId::parse(idOf(kSinkB))));
    }

    void aListenTestOnABoundOutputMakesNoPlayer()
    {
        OutputRoutingStore store(m_clock);
        AudioEndpointInventory inventory(store, std::make_unique<SoundServerEndpointSource>());
        await(inventory.refresh());
        const auto device = PlaybackHostDeviceId::parse(QStringLiteral("player-a"));
        store.reserve({device, EndpointId::parse(idOf(kSinkA))}, {EndpointId::parse(idOf(kSinkA)), EndpointPresence::present});
        int made = 0;
        OutputRoutingListenTestService service(store, inventory, [&made]() -> Task<std::unique_ptr<AudioDiagnosticPlayer>> {
            ++made;
            co_return std::unique_ptr<AudioDiagnosticPlayer>();
        });
        QCOMPARE(refusalOf([&] { await(service.listen(*optionOf(inventory, kSinkA))); }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
        QCOMPARE(made, 0);
    }

    void aPlayThatFailsIsStillStoppedDisposedAndReported()
    {
        OutputRoutingStore store(m_clock);
        AudioEndpointInventory inventory(store, std::make_unique<SoundServerEndpointSource>());
        await(inventory.refresh());
        auto sound = std::make_shared<FailingToneSource>(toneWav(880, 30s, 0.5));
        QStringList calls;
        OutputRoutingListenTestService service(store, inventory, [&calls, sound]() -> Task<std::unique_ptr<AudioDiagnosticPlayer>> {
            co_return std::make_unique<AudioDiagnosticPlayer>(std::make_unique<WatchedPlayer>(calls, sound->failing),
                                                              [sound] { return AudioSource::fromByteRange(sound); });
        });

        MonitorRecorder onB(m_sinkB->monitor());
        QVERIFY(onB.start());
        TaskProbe<> listening(service.listen(*optionOf(inventory, kSinkB)));
        QVERIFY(listening.waitDone(10s));
        // What it played before its source failed was heard on b; nothing plays there now.
        const auto whilePlaying = onB.stop();
        MonitorRecorder afterwards(m_sinkB->monitor());
        QVERIFY(afterwards.start());
        QTest::qWait(600);
        const auto silence = afterwards.stop();

        // The play's failure is what the test reports, and the player was still stopped and
        // disposed, in that order.
        QVERIFY(listening.failed());
        try {
            std::rethrow_exception(listening.error());
        } catch (const AudioPlayerError &error) {
            QCOMPARE(error.kind(), AudioPlayerError::Kind::source);
            QVERIFY(error.byteOffset().has_value());
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        QVERIFY(*sound->failedReads >= 1);
        QCOMPARE(calls, QStringList({u"setRoutedSource"_qs, u"play"_qs, u"stop"_qs, u"dispose"_qs, u"closed"_qs}));
        QVERIFY2(signal::toneAmplitude(whilePlaying, 0, qsizetype(whilePlaying.size()), 880) > 0.01, "nothing was heard");
        QVERIFY2(peakRms(silence) < 0.001, qPrintable(QString::number(peakRms(silence))));

        // The hold is gone.
        store.releaseDiagnostic(store.reserveDiagnostic(EndpointId::parse(idOf(kSinkB))));
    }
};

QAVI_TEST_GUILESS_MAIN(TestAudioEndpointsRealAudio)
#include "tst_audio_endpoints_real_audio.moc"
