/*
 * Drives listen tests through OutputRoutingListenTestService with a scripted player and a manual
 * clock, so no test waits two real seconds. A Fixture wires one store, an inventory filled from
 * scripted endpoints and the service; the service's player factory copies the fixture's script
 * into a new player, and that player writes its calls into a log shared with the test. A test
 * starts listen() in a probe, moves the clock, then compares the log and the store's holds. The
 * last two tests do without the service: one checks AudioDiagnosticPlayer, the other the header of
 * the sound.
 */
#include "core/async/promise.h"
#include "features/playback_host/host_test_support.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"
#include "features/playback_host/routing/output_routing_listen_test.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/player/data/audio/audio_player.h"
#include "support/manual_time.h"
#include "support/scripted_endpoint_source.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

EndpointId ep(const QString &id)
{
    return EndpointId::parse(id);
}

// What the scripted players did, kept by the test (players are gone after a listen test).
struct PlayerLog {
    QStringList calls;
    std::vector<AudioActivation> activations;
    int made = 0;
};

// A routed player driven by the test: play() runs until stop() or until the test fails it.
class ScriptedRoutedPlayer final : public AudioPlayer {
public:
    // An error that is set makes the matching call throw after it has been logged; a null pointer
    // lets it succeed. A player keeps a copy, so changing the fixture's script affects the next
    // player made, not one already playing.
    struct Script {
        std::exception_ptr sourceError;
        std::exception_ptr stopError;
        std::exception_ptr disposeError;
        // The play fails as soon as it starts.
        std::exception_ptr playError;
    };

    ScriptedRoutedPlayer(std::shared_ptr<PlayerLog> log, Script script) : m_log(std::move(log)), m_script(script) {}

    AudioProcessingState processingState() const override { return AudioProcessingState::idle; }
    bool playing() const override { return m_playing; }
    Duration position() const override { return {}; }
    std::optional<Duration> duration() const override { return std::nullopt; }
    Duration bufferedPosition() const override { return {}; }
    double volume() const override { return 1.0; }

    Task<> setSource(AudioSource) override
    {
        m_log->calls << QStringLiteral("setSource");
        co_return;
    }
    // Logs the call and the activation before either failure, so the log shows the attempt even
    // when it is refused. The source has to be longer than 44 bytes, the size of the WAV header
    // read in the last test: a header with no samples behind it is an error here.
    Task<> setRoutedSource(AudioSource source, AudioActivation activation) override
    {
        m_log->calls << QStringLiteral("setRoutedSource");
        m_log->activations.push_back(activation);
        if (!source.byteRange() || source.byteRange()->source->length() <= 44)
            throw std::runtime_error("the listen test sound is empty");
        if (m_script.sourceError)
            std::rethrow_exception(m_script.sourceError);
        co_return;
    }
    // Suspends on the session's future until endSession() completes it, so the play lasts until it
    // is stopped. The future is taken into a local first because endSession() empties m_session
    // before it completes the promise. With playError set the call throws before a session exists,
    // and the player does not count as playing.
    Task<> play() override
    {
        m_log->calls << QStringLiteral("play");
        if (m_script.playError)
            std::rethrow_exception(m_script.playError);
        m_playing = true;
        m_session.emplace();
        auto ended = m_session->future();
        co_await ended;
    }
    Task<> pause() override { co_return; }
    Task<> stop() override
    {
        m_log->calls << QStringLiteral("stop");
        endSession();
        if (m_script.stopError)
            std::rethrow_exception(m_script.stopError);
        co_return;
    }
    Task<> seek(Duration) override { co_return; }
    Task<> setVolume(double) override { co_return; }
    Task<> setOutputDevice(QString) override { co_return; }
    Task<> dispose() override
    {
        m_log->calls << QStringLiteral("dispose");
        endSession();
        if (m_script.disposeError)
            std::rethrow_exception(m_script.disposeError);
        co_return;
    }

private:
    // Moves the promise out before completing it, so code resumed by setValue() that gets back
    // here finds m_session empty and cannot complete the same promise twice. Without a session, as
    // in the dispose() that follows a stop(), only the flag is cleared.
    void endSession()
    {
        m_playing = false;
        if (m_session)
            std::exchange(m_session, std::nullopt)->setValue();
    }

    std::shared_ptr<PlayerLog> m_log;
    Script m_script;
    bool m_playing = false;
    std::optional<Promise<void>> m_session;
};

std::exception_ptr failure(const char *text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

// Members are built from top to bottom and destroyed in reverse: the store needs the clock, the
// inventory needs the store, and the service, built last, goes first. The lambdas given to the
// service capture this, so a fixture has to stay where it was constructed.
struct Fixture {
    ManualTime time;
    OutputRoutingStore store{time};
    std::unique_ptr<AudioEndpointInventory> inventory;
    std::shared_ptr<PlayerLog> log = std::make_shared<PlayerLog>();
    ScriptedRoutedPlayer::Script script;
    std::exception_ptr factoryError;
    std::unique_ptr<OutputRoutingListenTestService> service;

    Fixture()
    {
        auto source = std::make_unique<ScriptedEndpointSource>();
        source->endpoints = {{ep("pulse/a"), QStringLiteral("A"), true}, {ep("pulse/b"), QStringLiteral("B"), false}};
        inventory = std::make_unique<AudioEndpointInventory>(store, std::move(source));
        await(inventory->refresh());
        service = std::make_unique<OutputRoutingListenTestService>(
            store, *inventory,
            [this]() -> Task<std::unique_ptr<AudioDiagnosticPlayer>> {
                // Read at the moment a player is wanted, so a test can set or clear factoryError
                // and script after the fixture is built. A factory failure throws before the
                // count, which leaves made as it was.
                if (factoryError)
                    std::rethrow_exception(factoryError);
                ++log->made;
                co_return std::make_unique<AudioDiagnosticPlayer>(std::make_unique<ScriptedRoutedPlayer>(log, script));
            },
            [this](Duration duration) { return time.sleep(duration); });
    }

    // The lookup result is dereferenced unchecked, so id has to be one of the two scripted
    // endpoints.
    AudioEndpointOption option(const char *id) const
    {
        return *inventory->optionForSelectionToken(QString::fromLatin1(id));
    }

    // Whether a listen test could hold the output now (releasing it again at once).
    bool isFree(const char *id)
    {
        try {
            store.releaseDiagnostic(store.reserveDiagnostic(ep(QString::fromLatin1(id))));
            return true;
        } catch (const StateError &) {
            return false;
        }
    }
};

} // namespace

class TestOutputRoutingListenTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aListenTestPlaysOnTheOutputForTwoSecondsAndHoldsIt()
    {
        Fixture f;
        TaskProbe<> listening(f.service->listen(f.option("pulse/b")));
        QVERIFY(!listening.done());
        QCOMPARE(f.log->calls, (QStringList{"setRoutedSource", "play"}));
        QCOMPARE(f.log->activations.size(), 1u);
        // A copy: the next test appends to the log.
        const AudioActivation activation = f.log->activations.front();
        QCOMPARE(activation.outputEndpointId, QStringLiteral("pulse/b"));
        QCOMPARE(activation.routingGeneration, f.store.diagnosticGeneration().value);
        QVERIFY(!activation.key.isEmpty());

        // Held meanwhile: neither another listen test nor a player can take the output.
        QVERIFY(!f.isFree("pulse/b"));
        QCOMPARE(refusalOf([&] {
                     f.store.reserve({PlaybackHostDeviceId::parse("dev"), ep("pulse/b")},
                                     {ep("pulse/b"), EndpointPresence::present});
                 }),
                 QStringLiteral("state: Linux endpoint is already reserved"));
        QVERIFY(f.isFree("pulse/a"));

        // 1999 ms leave the listen test running and one more completes it: 1999 + 1 = 2000 ms,
        // with no tolerance on either side.
        f.time.advance(1999ms);
        QVERIFY(!listening.done());
        f.time.advance(1ms);
        QVERIFY(listening.succeeded());
        QCOMPARE(f.log->calls, (QStringList{"setRoutedSource", "play", "stop", "dispose"}));
        QVERIFY(f.isFree("pulse/b"));

        // Each test has a player of its own and an activation key of its own.
        TaskProbe<> again(f.service->listen(f.option("pulse/b")));
        f.time.advance(2s);
        QVERIFY(again.succeeded());
        QCOMPARE(f.log->made, 2);
        QVERIFY(f.log->activations[1].key != activation.key);
    }

    // The call lists also tell failures() how far a test got: an empty list means no player was
    // made, and a list without play means that no sound started. Scenario names joined by + set
    // several errors at once, and the expected text shows which one wins: stop before dispose,
    // dispose before play.
    void failures_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("calls");
        const QStringList wholeTest{"setRoutedSource", "play", "stop", "dispose"};
        QTest::newRow("output gone since the list was shown")
            << "gone" << "state: diagnostic endpoint is unavailable" << QStringList{};
        QTest::newRow("output bound to a player") << "bound" << "state: Linux endpoint is already reserved" << QStringList{};
        QTest::newRow("another listen test holds it")
            << "held" << "state: Linux endpoint is already reserved" << QStringList{};
        QTest::newRow("no player could be made") << "factory" << "other: no audio back end" << QStringList{};
        QTest::newRow("the sound cannot be set")
            << "source" << "other: output refused" << QStringList{"setRoutedSource", "stop", "dispose"};
        QTest::newRow("the play fails") << "play" << "other: playback failed" << wholeTest;
        QTest::newRow("stop fails: disposed all the same, stop reported first")
            << "stop+dispose+play" << "other: stop failed" << wholeTest;
        QTest::newRow("disposal fails before the play's failure") << "dispose+play" << "other: dispose failed" << wholeTest;
    }
    void failures()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expected);
        QFETCH(QStringList, calls);
        Fixture f;
        // The option is taken from the inventory before the trouble is arranged, like a list
        // already shown to the user; the gone row then changes its id to an endpoint the inventory
        // does not have.
        AudioEndpointOption option = f.option("pulse/a");
        std::optional<DiagnosticReservation> otherTest;
        if (scenario == u"gone")
            option.id = ep("pulse/gone");
        if (scenario == u"bound")
            f.store.reserve({PlaybackHostDeviceId::parse("dev"), ep("pulse/a")}, {ep("pulse/a"), EndpointPresence::present});
        if (scenario == u"held")
            otherTest = f.store.reserveDiagnostic(ep("pulse/a"));
        if (scenario == u"factory")
            f.factoryError = failure("no audio back end");
        if (scenario == u"source")
            f.script.sourceError = failure("output refused");
        if (scenario.contains(u"play"))
            f.script.playError = failure("playback failed");
        if (scenario.contains(u"stop"))
            f.script.stopError = failure("stop failed");
        if (scenario.contains(u"dispose"))
            f.script.disposeError = failure("dispose failed");

        // A test that never played ends at once; one that played keeps its two seconds.
        const bool beforePlaying = !calls.contains(QStringLiteral("play"));
        TaskProbe<> listening(f.service->listen(option));
        if (!beforePlaying)
            f.time.advance(2s);
        QVERIFY(listening.failed());
        QCOMPARE(refusalOf([&] { std::rethrow_exception(listening.error()); }), expected);
        QCOMPARE(f.log->calls, calls);
        QCOMPARE(f.log->made, calls.isEmpty() ? 0 : 1);
        // The hold is gone unless it was another test's.
        if (otherTest)
            f.store.releaseDiagnostic(*otherTest);
        if (scenario == u"bound")
            return;
        // In the rows that fail before playing the clock has not moved, so a hold cannot have run
        // out by itself: one taken on the way must have been released for this to pass.
        QVERIFY(f.isFree("pulse/a"));

        // No time has passed since a failure before playing: the next test on that output starts
        // at once and plays its whole two seconds.
        if (!beforePlaying)
            return;
        f.factoryError = nullptr;
        f.script = {};
        f.log->calls.clear();
        TaskProbe<> next(f.service->listen(f.option("pulse/a")));
        QVERIFY(!next.done());
        QCOMPARE(f.log->calls, (QStringList{"setRoutedSource", "play"}));
        f.time.advance(2s);
        QVERIFY(next.succeeded());
    }

    void aDiagnosticPlayerIsActivatedOnce()
    {
        auto log = std::make_shared<PlayerLog>();
        const AudioActivation activation{QStringLiteral("k"), QStringLiteral("pulse/a"), 1};
        AudioDiagnosticPlayer player(std::make_unique<ScriptedRoutedPlayer>(log, ScriptedRoutedPlayer::Script{}));
        // The scripted play() stays suspended until a stop, so this await can return only if
        // activateAndPlay() does not wait for the sound to end.
        await(player.activateAndPlay(activation));
        QVERIFY(player.isActivated());
        QCOMPARE(failureOf<StateError>(player.activateAndPlay(activation)),
                 QStringLiteral("diagnostic player cannot be activated again"));
        // The second dispose() adds nothing to the log: one stop and one dispose are expected for
        // both calls together.
        await(player.dispose());
        await(player.dispose());
        QCOMPARE(log->calls, (QStringList{"setRoutedSource", "play", "stop", "dispose"}));

        AudioDiagnosticPlayer disposedFirst(std::make_unique<ScriptedRoutedPlayer>(log, ScriptedRoutedPlayer::Script{}));
        await(disposedFirst.dispose());
        QCOMPARE(failureOf<StateError>(disposedFirst.activateAndPlay(activation)),
                 QStringLiteral("diagnostic player cannot be activated again"));
    }

    void theSoundIsTwoSecondsOfTheApplicationsOwn()
    {
        const AudioSource sound = outputListenTestSound();
        QVERIFY(sound.byteRange());
        auto reader = sound.byteRange()->source->openReader();
        const auto header = std::get<QByteArray>(reader->read(0, 44));
        QCOMPARE(header.left(4), QByteArray("RIFF"));
        QCOMPARE(header.mid(8, 4), QByteArray("WAVE"));
        // Little-endian reads. The bytes go through uchar because a signed char of 0x80 or more
        // would be sign-extended and spoil the combined value. Bytes 0x10 and 0x00 at offset 34
        // give 0x10 | 0x00 << 8 = 16, the value expected below.
        const auto u16 = [&](int at) { return quint16(uchar(header[at]) | uchar(header[at + 1]) << 8); };
        const auto u32 = [&](int at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
        const quint32 byteRate = u32(28);
        const quint32 dataBytes = u32(40);
        QCOMPARE(u16(34), quint16(16));
        // Bytes of samples divided by bytes per second is the length in seconds, which has to
        // match the two seconds the output is held. Dividing as double keeps a sound of 2.5
        // seconds from being cut to 2 and passing.
        QCOMPARE(double(dataBytes) / byteRate, 2.0);
    }
};

QAVI_TEST_GUILESS_MAIN(TestOutputRoutingListenTest)
#include "tst_output_routing_listen_test.moc"
