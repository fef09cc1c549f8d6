// The deck's confirmed start, its two volume factors and the selected-deck relay, against a fake
// player on virtual time.

#include "features/player/data/audio/player_deck.h"
#include "features/player/data/audio/selected_deck_relay.h"
#include "support/fake_audio_player.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Ways a start can fail before any audio is heard. The first three are settled during session
// activation, before the player is asked to play; the other five need an activation that returned
// true and then an event from the player.
enum class StartCase {
    cancelledWhileActivating,
    sessionNotGranted,
    activationFailed,
    playingDropped,
    completedBeforeAudio,
    playReturnedIdle,
    playerClosed,
    playerError,
};

// A deck over a fake player whose position stays put unless the test moves it.
struct Rig {
    // The fake player and the deck's logger are built from time and log, so both are declared
    // ahead of the deck and destroyed after it.
    ManualTime time;
    InstalledLogger log;
    FakeAudioPlayer *player = nullptr;
    std::unique_ptr<PlayerDeck> deck;

    explicit Rig(PlayerDeck::SessionActivation activation = {})
    {
        auto fake = std::make_unique<FakeAudioPlayer>(time, QStringLiteral("deck"));
        fake->behaviour.advances = false;
        // Taken before the move below hands the fake to the deck. The deck owns the player; this
        // pointer is for steering it and must not be used once the deck is destroyed.
        player = fake.get();
        deck = std::make_unique<PlayerDeck>(std::move(fake), log.logger.scoped(singleDeviceLogProvenance(std::nullopt)),
                                            std::move(activation));
        test::await(deck->setSource(AudioSource::fromByteRange(std::make_shared<NullByteRangeSource>())));
    }
};

// An exception_ptr can be examined only by throwing it again. Types derived from T match too. The
// pointer must not be null, so check that the probe has failed before calling this.
template<typename T>
bool isType(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const T &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Makes the enum usable as a column type in the data table and in QFETCH.
Q_DECLARE_METATYPE(StartCase)

class TestPlayerDeck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startFailures_data()
    {
        QTest::addColumn<StartCase>("startCase");
        QTest::addColumn<QString>("text");
        // Tells whether the player's play was called at all. It is false where activation itself
        // ends the start, so a deck that started the player before the session was granted would
        // fail here.
        QTest::addColumn<bool>("playRequested");
        QTest::newRow("cancelled") << StartCase::cancelledWhileActivating << QStringLiteral("the start was cancelled") << false;
        QTest::newRow("not granted") << StartCase::sessionNotGranted << QStringLiteral("the audio session was not granted")
                                     << false;
        QTest::newRow("activation failed") << StartCase::activationFailed << QStringLiteral("session service gone") << false;
        QTest::newRow("playing dropped") << StartCase::playingDropped
                                         << QStringLiteral("playback stopped before producing audio") << true;
        QTest::newRow("completed") << StartCase::completedBeforeAudio
                                   << QStringLiteral("playback ended before producing audio") << true;
        QTest::newRow("returned idle") << StartCase::playReturnedIdle
                                       << QStringLiteral("playback ended before producing audio") << true;
        QTest::newRow("closed") << StartCase::playerClosed << QStringLiteral("the player closed before producing audio") << true;
        QTest::newRow("error") << StartCase::playerError << QStringLiteral("decoder broke") << true;
    }

    void startFailures()
    {
        QFETCH(StartCase, startCase);
        QFETCH(QString, text);
        QFETCH(bool, playRequested);

        // Used by the cancelled case alone, to hold activation open until the test has paused the
        // deck. The activation callback captures these locals by reference, so they are declared
        // before the rig and outlive it.
        Promise<bool> activation;
        const auto activated = activation.future();
        Rig rig([&]() -> Task<bool> {
            switch (startCase) {
            case StartCase::cancelledWhileActivating:
                co_return co_await activated;
            case StartCase::sessionNotGranted:
                co_return false;
            case StartCase::activationFailed:
                throw std::runtime_error("session service gone");
            default:
                co_return true;
            }
        });
        TaskProbe<> start(rig.deck->play());
        // A refusal or an error in activation may settle the start at once. In the other cases it
        // must still be pending, or the events below would have nothing to decide.
        QVERIFY(!start.done() || startCase == StartCase::sessionNotGranted || startCase == StartCase::activationFailed);

        switch (startCase) {
        case StartCase::cancelledWhileActivating:
            // The pause comes while activation is still waiting, and the session is granted
            // afterwards. That late grant must not revive the start: play is never requested on
            // the player.
            test::await(rig.deck->pause());
            activation.setValue(true);
            break;
        case StartCase::playingDropped:
            rig.player->setPlayingFlag(false);
            break;
        case StartCase::completedBeforeAudio:
            rig.player->setStateValue(AudioProcessingState::completed);
            break;
        case StartCase::playReturnedIdle:
            // The state turns idle before the play session is ended, so the session ends on an
            // idle player. The message and the error type are the same as for a completed track.
            rig.player->setStateValue(AudioProcessingState::idle);
            rig.player->endPlaySession();
            break;
        case StartCase::playerClosed:
            test::await(rig.player->dispose());
            break;
        case StartCase::playerError:
            rig.player->failPlayback(std::make_exception_ptr(std::runtime_error("decoder broke")));
            break;
        default:
            break;
        }

        // Checked without waiting: the outcome must be settled by the time the event call has
        // returned.
        QVERIFY(start.failed());
        QCOMPARE(start.errorText(), text);
        QCOMPARE(rig.player->countOf(QStringLiteral("play")) > 0, playRequested);
        QVERIFY(!rig.deck->hasPendingStart());
        // These two cases carry a type of their own, so a caller can tell a track that ended early
        // from other failures without reading the text.
        if (startCase == StartCase::completedBeforeAudio || startCase == StartCase::playReturnedIdle)
            QVERIFY(isType<PlaybackEndedBeforeAudio>(start.error()));
        // Later events change nothing: the first outcome decided.
        rig.player->setPosition(5s);
        QVERIFY(start.failed());
    }

    void startIsConfirmedOnlyWhenThePositionAdvances()
    {
        Rig rig;
        // Set before play, so 2 s is the mark to pass. Another report of 2 s and a step back to
        // 1.5 s leave the start pending; 2.1 s confirms it.
        rig.player->setPosition(2s);
        TaskProbe<> start(rig.deck->play());
        QVERIFY(rig.player->playing());
        rig.player->setPosition(2s);
        rig.player->setPosition(1500ms);
        QVERIFY(!start.done());
        rig.player->setPosition(2100ms);
        QVERIFY(start.succeeded());
        QVERIFY(!rig.deck->hasPendingStart());
    }

    // Calling play again while a start is pending leaves the first call waiting too, and a single
    // advance of the position then completes both.
    void aNewerStartReplacesTheOlderWithoutFailingIt()
    {
        Rig rig;
        TaskProbe<> first(rig.deck->play());
        TaskProbe<> second(rig.deck->play());
        QVERIFY(!first.done());
        rig.player->setPosition(100ms);
        QVERIFY(first.succeeded());
        QVERIFY(second.succeeded());
    }

    void errorsAfterTheConfirmedStartGoToTheFailureStream()
    {
        Rig rig;
        std::vector<std::exception_ptr> failures;
        auto subscription = rig.deck->failureStream().listen([&](const std::exception_ptr &e) { failures.push_back(e); });
        TaskProbe<> start(rig.deck->play());
        rig.player->setPosition(100ms);
        QVERIFY(start.succeeded());

        // The start has already succeeded, so its task can no longer carry this error. The deck
        // logs it and passes it to the failure stream instead.
        rig.player->failPlayback(std::make_exception_ptr(std::runtime_error("lost the stream")));
        QCOMPARE(failures.size(), size_t(1));
        QCOMPARE(describeException(failures.front()), QStringLiteral("lost the stream"));
        QVERIFY(rig.log.sink.hasTag(QStringLiteral("player.deck")));
        QCOMPARE(rig.log.sink.records.back().message, QStringLiteral("playback stopped with an error"));

        // Once disposed, the failure output is closed and takes nothing more.
        bool ended = false;
        // A second listener beside the first, with empty data and error callbacks; it watches only
        // for the end of the stream.
        auto watcher = rig.deck->failureStream().listen({}, {}, [&] { ended = true; });
        test::await(rig.deck->dispose());
        QVERIFY(ended);
    }

    void volumeWritesFaderTimesTrackGain()
    {
        Rig rig;
        // The fader starts at 1.0, so this changes nothing and no write reaches the player. For
        // the same reason the repeated 0.5 below gives one write, not two.
        test::await(rig.deck->setVolume(1.0));
        QVERIFY(rig.player->volumes.empty());
        test::await(rig.deck->setVolume(0.5));
        test::await(rig.deck->setVolume(0.5));
        QCOMPARE(rig.player->volumes, std::vector<double>{0.5});
        // The fader is held between 0.0 and 1.0: 1.5 is stored and written as 1.0, and -3 as 0.0.
        test::await(rig.deck->setVolume(1.5));
        QCOMPARE(rig.deck->fader(), 1.0);
        QCOMPARE(rig.player->volumes.back(), 1.0);
        test::await(rig.deck->setVolume(-3));
        QCOMPARE(rig.deck->fader(), 0.0);
        QCOMPARE(rig.player->volumes.back(), 0.0);
    }

    // The linear factor is 10 to the power of dB / 20: -6 dB gives 10^-0.3, about 0.5012, and +6
    // dB gives about 1.9953.
    void trackGainFromDecibels_data()
    {
        QTest::addColumn<double>("gainDb");
        QTest::addColumn<double>("linear");
        QTest::newRow("0 dB") << 0.0 << 1.0;
        QTest::newRow("-6 dB") << -6.0 << 0.5012;
        QTest::newRow("-24 dB") << -24.0 << 0.0631;
        QTest::newRow("+6 dB") << 6.0 << 1.9953;
    }

    void trackGainFromDecibels()
    {
        QFETCH(double, gainDb);
        QFETCH(double, linear);
        Rig rig;
        // Sets a first gain so that the -6 dB row repeats the same value; the second write must
        // still happen, which makes two in every row.
        test::await(rig.deck->setTrackGain(-6));
        test::await(rig.deck->setTrackGain(gainDb));
        // Always written, even when unchanged, and never clamped above 1.0.
        QCOMPARE(rig.player->volumes.size(), size_t(2));
        // The table is rounded to four decimals, hence the tolerance. The fader is still 1.0 here,
        // so the volume written is the gain alone.
        QVERIFY(std::abs(rig.player->volumes.back() - linear) < 1e-4);
        test::await(rig.deck->setVolume(0.5));
        // With the fader at 0.5 the +6 dB row writes about 0.9977, which shows that the gain is
        // kept when the fader moves.
        QVERIFY(std::abs(rig.player->volumes.back() - 0.5 * linear) < 1e-4);
    }

    void aFailedVolumeWriteKeepsTheFader()
    {
        Rig rig;
        rig.player->behaviour.volumeError = std::make_exception_ptr(std::runtime_error("sink gone"));
        // The fader takes the new value only if the write succeeds. The error reaches the caller,
        // and the deck goes on reporting 1.0 rather than a level the player never took.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::await(rig.deck->setVolume(0.3)));
        QCOMPARE(rig.deck->fader(), 1.0);
    }

    void stateStreamCombinesPlayingAndPhase()
    {
        Rig rig;
        std::vector<DeckState> states;
        auto subscription = rig.deck->stateStream().listen([&](const DeckState &s) { states.push_back(s); });
        TaskProbe<> start(rig.deck->play());
        rig.player->setPosition(100ms);
        rig.player->complete();
        // Two states and no more: the position report adds none, and playing stays true when the
        // track completes, so completion has to be read from the phase.
        const std::vector<DeckState> expected{{DeckProcessingPhase::ready, true}, {DeckProcessingPhase::completed, true}};
        QCOMPARE(states, expected);
    }

    void relayAttachesOnlyWhileListenedTo()
    {
        Rig a;
        auto otherPlayer = std::make_unique<FakeAudioPlayer>(a.time, QStringLiteral("other"));
        FakeAudioPlayer *other = otherPlayer.get();
        // The second deck shares the clock and log of the first rig. It is declared after that rig
        // and so destroyed before it.
        PlayerDeck b(std::move(otherPlayer), a.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));

        // The function picks which stream of a deck is relayed, here the position; the relay calls
        // for it with the deck that is bound.
        SelectedDeckRelay<Duration> relay([](PlayerDeck &deck) { return deck.positionStream(); });
        relay.bind(*a.deck);
        // Binding without a listener only notes the deck, and the latest one counts. So after
        // listening begins below, 1 s from the first deck is dropped and 2 s from the second
        // passes.
        relay.bind(b);
        QVERIFY(!relay.isAttached());

        std::vector<Duration> seen;
        auto subscription = relay.output().listen([&](const Duration &d) { seen.push_back(d); });
        QVERIFY(relay.isAttached());
        a.player->setPosition(1s);
        other->setPosition(2s);
        QCOMPARE(seen, std::vector<Duration>{2s});

        // Rebound: the previous deck's events no longer pass.
        relay.bind(*a.deck);
        other->setPosition(3s);
        a.player->setPosition(4s);
        QCOMPARE(seen, (std::vector<Duration>{2s, 4s}));

        // Losing its last listener detaches the relay from the deck again.
        subscription.cancel();
        QVERIFY(!relay.isAttached());
        a.player->setPosition(5s);
        QCOMPARE(seen.size(), size_t(2));

        bool ended = false;
        auto again = relay.output().listen([&](const Duration &d) { seen.push_back(d); }, {}, [&] { ended = true; });
        test::await(relay.close());
        QVERIFY(ended);
        // After close the relay must take no new deck. The second listener appends to the same
        // vector, so a size still at 2 shows that neither 6 s nor 7 s came through.
        relay.bind(b);
        other->setPosition(6s);
        a.player->setPosition(7s);
        QCOMPARE(seen.size(), size_t(2));
    }
};

QAVI_TEST_GUILESS_MAIN(TestPlayerDeck)
#include "tst_player_deck.moc"
