// The engine core over fake players on virtual time: only the last of quick loads is installed,
// a completed track's lease is released at once, the faded-out track's lease only after the fade,
// and one recovery per failed source.

#include "features/player/data/audio/audio_engine.h"
#include "features/player/data/audio/audio_player.h"
#include "support/fake_audio_player.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <map>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Only the id and the title vary, so track("a") gives the title "Title a". The checks tell tracks
// apart by id, which is what the fake preparer records and what a lease reports.
PlayerTrack track(const QString &id)
{
    PlayerTrack t;
    t.id = id;
    t.title = QStringLiteral("Title ") + id;
    t.artist = QStringLiteral("Artist");
    t.playlistName = QStringLiteral("List");
    return t;
}

// Hands out fake leases; a held preparation waits until release() or its cancellation.
class FakePreparer final : public AudioSourcePreparer {
public:
    // Kept outside the preparer because the engine takes ownership of that object. The rig holds
    // the same state through a shared pointer, so a test can script preparations and read the
    // results afterwards.
    struct Shared {
        // Read once at the start of each preparation. Clearing it later does not free one that is
        // already waiting; its gate in held has to be opened for that.
        bool hold = false;
        std::map<QString, std::vector<Promise<void>>> held;
        // Written before the wait and before a scripted failure, so it counts attempts, cancelled
        // and failed ones included. leaseTracks grows only when a lease is really handed out.
        QStringList calls;
        std::vector<bool> bypass;
        // One counter per lease handed out, in the same order as leaseTracks. The shared pointer
        // keeps a counter readable after its lease is gone.
        std::vector<std::shared_ptr<int>> disposals;
        std::vector<QString> leaseTracks;
        // Rises with each attempt, not each lease: the first load gets 1 and a second preparation
        // gets 2, even if the first one failed.
        qint64 generation = 0;
        PlaybackSourceType type = PlaybackSourceType::cacheHit;
        // The next preparation of this track fails.
        std::optional<QString> failTrack;
    };
    explicit FakePreparer(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    Task<std::unique_ptr<PreparedSourceLease>> prepare(PlayerTrack t, PreparationCancellation cancellation,
                                                       PreparedSourcePurpose, MediaItem, bool bypassCache) override
    {
        // The local copy lives in the coroutine frame, so the state stays valid across the wait
        // even if the preparer itself is destroyed meanwhile.
        auto shared = m_shared;
        shared->calls << t.id;
        shared->bypass.push_back(bypassCache);
        const qint64 generation = ++shared->generation;
        if (shared->hold) {
            // The future is taken before the promise is moved into held, since the moved-from gate
            // can no longer supply it. The registration is a local of this block and so lasts
            // through the whole wait.
            Promise<void> gate;
            auto future = gate.future();
            // Cancelling opens every gate waiting under this track id. The list is swapped out
            // first, so nothing that setValue sets running can change the vector being walked.
            auto registration = cancellation.onCancel([shared, id = t.id] {
                for (auto &p : std::exchange(shared->held[id], {}))
                    p.setValue();
            });
            shared->held[t.id].push_back(std::move(gate));
            co_await future;
        }
        // An open gate does not say why it opened, by the test or by a cancellation, so this check
        // decides. Throwing here, before the lease is made, leaves no entry in disposals or
        // leaseTracks.
        if (cancellation.isCancelled())
            throw PreparationCancelledException(t.id);
        // An empty optional never equals an id, so nothing fails by default. The request is
        // cleared before the throw, which makes it fail once: the next preparation of the same
        // track succeeds.
        if (shared->failTrack == t.id) {
            shared->failTrack.reset();
            throw std::runtime_error("the source could not be prepared");
        }
        // The disposal counter is saved while the lease is still owned here; after the return the
        // lease belongs to the caller.
        auto lease = std::make_unique<FakeSourceLease>(t.id, std::nullopt, shared->type, generation);
        shared->disposals.push_back(lease->disposals);
        shared->leaseTracks.push_back(t.id);
        co_return lease;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

// The engine is declared last because its inputs point to the time, the registry and the rig's own
// flags. Members are destroyed in reverse order, so it goes before the things it uses.
struct Rig {
    ManualTime time;
    InstalledLogger log;
    ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(std::nullopt));
    QueueProjectionConsumerRegistry registry{logger};
    std::shared_ptr<FakePreparer::Shared> preparer = std::make_shared<FakePreparer::Shared>();
    QStringList evicted;
    bool crossfade = false;
    // Whether standby decks report progress once started (a crossfade needs the incoming deck to play).
    bool standbyAdvances = false;
    // Not owned: the player moves into the selected deck during construction, and this pointer
    // stays behind so that tests can drive the player and count its calls.
    FakeAudioPlayer *first = nullptr;
    std::unique_ptr<AudioEngine> engine;

    Rig()
    {
        auto player = std::make_unique<FakeAudioPlayer>(time, QStringLiteral("first"));
        // Playback makes no progress by itself here. A test either moves the position with
        // setPosition or turns advances on before it needs the player to run.
        player->behaviour.advances = false;
        first = player.get();
        AudioEngine::Inputs in(logger);
        in.selectedDeck = std::make_unique<PlayerDeck>(std::move(player), logger);
        // The flag is read when the factory runs, not when the rig is built, so a test has to set
        // standbyAdvances before the engine asks for its standby deck.
        in.standbyDeckFactory = [this] {
            auto second = std::make_unique<FakeAudioPlayer>(time, QStringLiteral("second"));
            second->behaviour.advances = standbyAdvances;
            return std::make_unique<PlayerDeck>(std::move(second), logger);
        };
        in.preparer = std::make_unique<FakePreparer>(preparer);
        // Only notes the id, nothing is deleted. A test reads evicted to see whether the engine
        // chose to drop the cached copy.
        in.evictCachedTrack = [this](const QString &id) -> Task<> {
            evicted << id;
            co_return;
        };
        in.cacheReadiness = []() -> Task<> { co_return; };
        in.crossfadeEnabled = [this] { return crossfade; };
        in.queue = &registry;
        in.trackGainDb = [](const QString &) { return std::optional<double>(); };
        // Clock and scheduler are the same object, so the engine's timestamps and timers move
        // together, and only when a test advances the time.
        in.clock = &time;
        in.scheduler = &time;
        engine = std::make_unique<AudioEngine>(std::move(in));
    }
    // Disposal is a task, so it is awaited here while the members the engine refers to still
    // exist.
    ~Rig() { await(engine->dispose()); }

    // The index is the position among leases handed out, not among loads. at() throws for a lease
    // that was never made instead of reading past the end.
    int disposalsOf(std::size_t index) const { return *preparer->disposals.at(index); }

    void publish(qint64 generation, const QString &current, const QString &successor)
    {
        EffectiveQueueProjection projection;
        projection.generation = generation;
        projection.currentTrackId = current;
        projection.order << track(current) << track(successor);
        projection.successors << track(successor);
        registry.publish(projection);
    }
};

} // namespace

class TestAudioEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void twoQuickLoadsInstallOnlyTheSecond();
    void completedTrackReleasesItsLease();
    void fadedOutTrackKeepsItsLeaseUntilTheFadeEnds();
    void releaseClosesAdmissionAndFreesTheLease();
    void releaseTable_data();
    void releaseTable();
    void failedPreparationStopsTheDeckAndFreesThePreviousLease();
    void oneRecoveryPerFailedSource();
    void olderSourceIsNotRecovered();
    void directSourceIsNotEligible();
    void aRecoveryKeepsTheCachedCopyUnlessTheCopyCanBeToBlame_data();
    void aRecoveryKeepsTheCachedCopyUnlessTheCopyCanBeToBlame();
};

// Both preparations are held. The second load has to cancel the first, whose gate then opens and
// whose preparation ends without a lease.
void TestAudioEngine::twoQuickLoadsInstallOnlyTheSecond()
{
    Rig rig;
    rig.preparer->hold = true;
    auto firstLoad = rig.engine->load(track(QStringLiteral("a")), 1);
    auto secondLoad = rig.engine->load(track(QStringLiteral("b")), 2);
    // Nobody opens the gate of "a" by hand, so this wait ends only if the second load cancelled
    // it. It also shows that a superseded load finishes without an error.
    await(std::move(firstLoad));
    QCOMPARE(rig.first->countOf(QStringLiteral("setSource")), 0);
    for (auto &p : std::exchange(rig.preparer->held[QStringLiteral("b")], {}))
        p.setValue();
    await(std::move(secondLoad));
    QCOMPARE(rig.first->countOf(QStringLiteral("setSource")), 1);
    QVERIFY(rig.engine->currentLease());
    QCOMPARE(rig.engine->currentLease()->trackId(), QStringLiteral("b"));
    QCOMPARE(rig.preparer->leaseTracks, std::vector<QString>{QStringLiteral("b")});
}

void TestAudioEngine::completedTrackReleasesItsLease()
{
    Rig rig;
    rig.first->behaviour.advances = true;
    await(rig.engine->load(track(QStringLiteral("a")), 1));
    rig.engine->applyIntent(PlaybackIntent::playing);
    auto playing = rig.engine->play();
    rig.time.advance(1s);
    QCOMPARE(rig.disposalsOf(0), 0);
    rig.first->complete();
    await(std::move(playing));
    // Polled rather than compared once, because the release may need further turns of the event
    // loop after the play task has ended.
    QTRY_COMPARE(rig.disposalsOf(0), 1);
    QVERIFY(!rig.engine->currentLease());
}

void TestAudioEngine::fadedOutTrackKeepsItsLeaseUntilTheFadeEnds()
{
    Rig rig;
    rig.crossfade = true;
    rig.standbyAdvances = true;
    // The positions below are measured against these 40 seconds: 10 s leaves 30 s, where the
    // successor is prepared, and 37.1 s leaves 2.9 s, where the transition is due.
    rig.first->behaviour.loadedDuration = 40s;
    std::vector<CrossfadeTransitionDue> dues;
    auto subscription = rig.engine->transitionDueStream().listen([&](const auto &due) { dues.push_back(due); });
    await(rig.engine->load(track(QStringLiteral("a")), 1));
    rig.engine->applyIntent(PlaybackIntent::playing);
    TaskProbe<> start(rig.engine->play());
    // The first player does not advance by itself, so this first step of progress is what lets the
    // pending play task succeed.
    rig.first->setPosition(100ms);
    QVERIFY(start.succeeded());

    // The successor is prepared on the standby deck in the last thirty seconds.
    rig.publish(1, QStringLiteral("a"), QStringLiteral("b"));
    rig.first->setPosition(10s);
    QCOMPARE(rig.preparer->leaseTracks, (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    rig.first->setPosition(37100ms);
    QCOMPARE(dues.size(), std::size_t(1));

    TaskProbe<bool> commit(rig.engine->commitCrossfadeTransition(dues.back(), 2, track(QStringLiteral("b"))));
    // The commit needs the incoming deck to be running. standbyAdvances lets it report progress
    // within these 100 ms of virtual time.
    rig.time.advance(100ms);
    QVERIFY2(commit.succeeded(), qPrintable(commit.done() ? commit.errorText() : QStringLiteral("pending")));
    QVERIFY(*commit.value());
    // The current lease changes at the commit, while the lease of "a" is still undisposed. For the
    // length of the fade two leases are held at once.
    QCOMPARE(rig.engine->currentLease()->trackId(), QStringLiteral("b"));

    // Mid-fade the outgoing track is still heard, so its source stays held.
    rig.time.advance(1500ms);
    QCOMPARE(rig.disposalsOf(0), 0);
    QVERIFY(rig.first->volume() > 0.0);

    rig.time.advance(3s);
    QTRY_COMPARE(rig.disposalsOf(0), 1);
    QCOMPARE(rig.first->volume(), 0.0);
    QCOMPARE(rig.disposalsOf(1), 0);
    // Well after the fade the count must still be 1, so no later timer disposes the same lease
    // again.
    rig.time.advance(10s);
    QCOMPARE(rig.disposalsOf(0), 1);
    subscription.cancel();
}

void TestAudioEngine::releaseClosesAdmissionAndFreesTheLease()
{
    Rig rig;
    await(rig.engine->load(track(QStringLiteral("a")), 1));
    // The second release is requested before the first is awaited. Both must report the same
    // snapshot, and the lease must be disposed once, not once per caller.
    auto first = rig.engine->stopAndReleaseAudio();
    auto second = rig.engine->stopAndReleaseAudio();
    const auto a = await(std::move(first));
    const auto b = await(std::move(second));
    QVERIFY(a.fullyReleased());
    QCOMPARE(a, b);
    QCOMPARE(rig.disposalsOf(0), 1);
    // With admission closed a load ends quietly: no exception, and the preparer is not called, so
    // the count stays at 1. After reopening, the same load raises it to 2.
    await(rig.engine->load(track(QStringLiteral("b")), 2));
    QCOMPARE(rig.preparer->calls.size(), 1);
    rig.engine->reopenAudioAdmission();
    await(rig.engine->load(track(QStringLiteral("b")), 2));
    QCOMPARE(rig.preparer->calls.size(), 2);
}

// Every release does the whole work, whatever came before it: admission closed, decks stopped,
// no lease held.
void TestAudioEngine::releaseTable_data()
{
    // Steps are separated by a comma and a space: "load x", "fail x", "release" and "reopen". A
    // load that follows a release needs a reopen in between to prepare anything.
    QTest::addColumn<QString>("before");
    // Leases handed out by the steps. A failed preparation adds none, so "load a, fail b" gives 1.
    QTest::addColumn<int>("heldLeases");
    QTest::newRow("idle decks") << u""_qs << 0;
    QTest::newRow("twice without a load between") << u"load a, release"_qs << 1;
    QTest::newRow("twice with a load between") << u"load a, release, reopen, load b"_qs << 2;
    QTest::newRow("after reopen, idle decks") << u"release, reopen"_qs << 0;
    QTest::newRow("after a failed preparation") << u"load a, fail b"_qs << 1;
    QTest::newRow("after reopen and a failed preparation")
        << u"load a, release, reopen, load b, fail c"_qs << 2;
}

void TestAudioEngine::releaseTable()
{
    QFETCH(QString, before);
    QFETCH(int, heldLeases);
    Rig rig;
    // Skipping empty parts makes the empty string of the idle row mean no steps at all.
    for (const QString &step : before.split(u", "_qs, Qt::SkipEmptyParts)) {
        if (step.startsWith(u"load ")) {
            // Both "load " and "fail " are five characters long, so mid(5) leaves the id. The
            // epoch grows with each preparation: in the last row a, b and c get 1, 2 and 3.
            await(rig.engine->load(track(step.mid(5)), rig.preparer->calls.size() + 1));
        } else if (step.startsWith(u"fail ")) {
            rig.preparer->failTrack = step.mid(5);
            QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                     await(rig.engine->load(track(step.mid(5)), rig.preparer->calls.size() + 1)));
        } else if (step == u"release") {
            QVERIFY(await(rig.engine->stopAndReleaseAudio()).fullyReleased());
        } else if (step == u"reopen") {
            rig.engine->reopenAudioAdmission();
        }
    }
    const auto snapshot = await(rig.engine->stopAndReleaseAudio());
    QVERIFY(snapshot.fullyReleased());
    QVERIFY(!rig.engine->currentLease());
    QVERIFY(rig.first->processingState() == AudioProcessingState::idle);
    QCOMPARE(int(rig.preparer->disposals.size()), heldLeases);
    // Exactly 1 for each lease: 0 would be a leak, and 2 would mean that a repeated release
    // disposed it again.
    for (std::size_t i = 0; i < rig.preparer->disposals.size(); ++i)
        QCOMPARE(rig.disposalsOf(i), 1);
    // Admission is closed: a load now prepares nothing.
    const auto calls = rig.preparer->calls.size();
    await(rig.engine->load(track(u"late"_qs), 99));
    QCOMPARE(rig.preparer->calls.size(), calls);
    QVERIFY(!rig.engine->currentLease());
}

void TestAudioEngine::failedPreparationStopsTheDeckAndFreesThePreviousLease()
{
    Rig rig;
    await(rig.engine->load(track(u"a"_qs), 1));
    rig.engine->applyIntent(PlaybackIntent::playing);
    TaskProbe<> playing(rig.engine->play());
    QCOMPARE(rig.disposalsOf(0), 0);
    // Compared as a difference, because earlier steps may already have stopped the deck.
    const int stopsBefore = rig.first->countOf(u"stop"_qs);
    rig.preparer->failTrack = u"b"_qs;
    try {
        await(rig.engine->load(track(u"b"_qs), 2));
        QFAIL("the failed preparation was not reported");
    } catch (const std::runtime_error &error) {
        QCOMPARE(QString::fromUtf8(error.what()), u"the source could not be prepared"_qs);
    }
    // Nothing of the previous track goes on playing or stays held.
    QVERIFY(rig.first->countOf(u"stop"_qs) > stopsBefore);
    QCOMPARE(rig.disposalsOf(0), 1);
    QVERIFY(!rig.engine->currentLease());
    // "b" never got a lease, so the single disposal above belongs to "a".
    QCOMPARE(rig.preparer->leaseTracks, std::vector<QString>{u"a"_qs});
    // A later load still works.
    await(rig.engine->load(track(u"c"_qs), 3));
    QVERIFY(rig.engine->currentLease());
    QCOMPARE(rig.engine->currentLease()->trackId(), u"c"_qs);
    QCOMPARE(rig.disposalsOf(0), 1);
}

void TestAudioEngine::oneRecoveryPerFailedSource()
{
    Rig rig;
    std::vector<PlaybackIncidentOutcome> outcomes;
    auto subscription = rig.engine->incidentOutcomeStream().listen([&](const PlaybackIncidentOutcome &o) { outcomes.push_back(o); });
    await(rig.engine->load(track(QStringLiteral("a")), 7));
    // The engine owns this lease, and the recovery disposes it. The pointer is used only to record
    // the evidence and take the snapshot, before recover is called.
    const auto *lease = rig.engine->currentLease();
    AudioSourceFailureEvidence evidence;
    evidence.stage = AudioFailureStage::container;
    evidence.cause = AudioFailureCause::integrity;
    evidence.byteDomain = AudioByteDomain::container;
    evidence.expectedBytes = 1000;
    evidence.receivedBytes = 900;
    evidence.error = std::make_exception_ptr(std::runtime_error("short container"));
    lease->binding()->record(evidence);
    EngineTrackFailure failure;
    failure.trackId = QStringLiteral("a");
    failure.selectionEpoch = 7;
    // The snapshot carries the epoch the track was loaded with and the source generation of the
    // lease, here 7 and 1. With these the failure refers to the source that is current.
    failure.sourceFailure = lease->binding()->snapshot(7);
    failure.deckSnapshot = {QStringLiteral("ready"), true, 1234};

    rig.first->behaviour.advances = true;
    auto one = rig.engine->recover(failure);
    // The same failure reported while the first recovery is still running. Both callers get the
    // recovered outcome, but there is one eviction, one new preparation and one published outcome.
    auto two = rig.engine->recover(failure);
    // Two seconds of virtual time in small steps, so that the restarted player's progress and the
    // engine's timers can follow each other as they would in real playback.
    for (int i = 0; i < 20; ++i)
        rig.time.advance(100ms);
    const auto first = await(std::move(one));
    const auto second = await(std::move(two));
    QVERIFY(first && second);
    QCOMPARE(first->disposition, PlaybackIncidentDisposition::recovered);
    QCOMPARE(second->disposition, PlaybackIncidentDisposition::recovered);
    QCOMPARE(rig.evicted, QStringList{QStringLiteral("a")});
    QCOMPARE(rig.preparer->calls.size(), 2);
    QCOMPARE(rig.preparer->bypass.back(), true);
    QCOMPARE(rig.disposalsOf(0), 1);
    QCOMPARE(rig.engine->currentLease()->binding()->sourceGeneration(), 2);
    QCOMPARE(outcomes.size(), std::size_t(1));
    // The same failure reported later still gets the same outcome, without a new recovery.
    const auto third = await(rig.engine->recover(failure));
    QVERIFY(third);
    QCOMPARE(rig.preparer->calls.size(), 2);

    QString telemetry;
    // Keeps the last matching record. The start and the end of the message are compared
    // separately, which fixes the order of the fields there and leaves the middle unchecked.
    for (const auto &record : rig.log.sink.records) {
        if (record.tag == QStringLiteral("player.recovery"))
            telemetry = record.message;
    }
    QVERIFY(telemetry.startsWith(QStringLiteral("{\"event\":\"playback_source_incident\",\"trackId\":\"a\",\"selectionEpoch\":7,"
                                                 "\"sourceGeneration\":1,\"sourceType\":\"cache_hit\",\"stage\":\"container\","
                                                 "\"cause\":\"integrity\",\"outcome\":\"recovered\",\"deckPhase\":\"ready\","
                                                 "\"deckPlaying\":true,\"playheadMilliseconds\":1234,")));
    QVERIFY(telemetry.endsWith(QStringLiteral("\"byteDomain\":\"container\",\"expectedBytes\":1000,\"receivedBytes\":900}")));
    // The evidence sets no range, and an unset value is left out of the message altogether.
    QVERIFY(!telemetry.contains(QStringLiteral("rangeStart")));
}

void TestAudioEngine::olderSourceIsNotRecovered()
{
    Rig rig;
    await(rig.engine->load(track(QStringLiteral("a")), 3));
    EngineTrackFailure failure;
    failure.trackId = QStringLiteral("a");
    failure.selectionEpoch = 3;
    AudioSourceFailure old;
    old.trackId = QStringLiteral("a");
    old.selectionEpoch = 3;
    // Track and epoch match the current load, but its lease has generation 1. That mismatch alone
    // makes recover return no outcome.
    old.sourceGeneration = 99;
    old.sourceType = PlaybackSourceType::cacheHit;
    failure.sourceFailure = old;
    QVERIFY(!await(rig.engine->recover(failure)));
    // A failure without any source evidence gets the same empty answer, and nothing is prepared
    // again.
    failure.sourceFailure.reset();
    QVERIFY(!await(rig.engine->recover(failure)));
    QCOMPARE(rig.preparer->calls.size(), 1);
}

void TestAudioEngine::directSourceIsNotEligible()
{
    Rig rig;
    // Set before the load, because the type is copied into the lease when it is prepared.
    rig.preparer->type = PlaybackSourceType::direct;
    await(rig.engine->load(track(QStringLiteral("a")), 1));
    const auto *lease = rig.engine->currentLease();
    AudioSourceFailureEvidence evidence;
    evidence.stage = AudioFailureStage::decoder;
    evidence.cause = AudioFailureCause::decoder;
    lease->binding()->record(evidence);
    EngineTrackFailure failure;
    failure.trackId = QStringLiteral("a");
    failure.selectionEpoch = 1;
    failure.sourceFailure = lease->binding()->snapshot(1);
    const auto outcome = await(rig.engine->recover(failure));
    // Unlike the failure of another source, this one does get an outcome: it concerns the current
    // source, but a direct source is not recovered, so nothing is evicted or prepared.
    QVERIFY(outcome);
    QCOMPARE(outcome->disposition, PlaybackIncidentDisposition::notEligible);
    QCOMPARE(rig.preparer->calls.size(), 1);
    QVERIFY(rig.evicted.isEmpty());
}

// A cached copy is dropped and fetched again only when it may be what failed. An output that
// refused the audio says nothing against it: the copy stays and the track starts again from it,
// as it must where the venue is offline and the copy is all there is.
void TestAudioEngine::aRecoveryKeepsTheCachedCopyUnlessTheCopyCanBeToBlame_data()
{
    QTest::addColumn<QString>("failedBy");
    QTest::addColumn<bool>("copyKept");
    QTest::newRow("the output refused the audio") << QStringLiteral("output") << true;
    QTest::newRow("the output refused it, as the deck reports it") << QStringLiteral("deck output") << true;
    QTest::newRow("the copy's own bytes") << QStringLiteral("decoder") << false;
}

void TestAudioEngine::aRecoveryKeepsTheCachedCopyUnlessTheCopyCanBeToBlame()
{
    QFETCH(QString, failedBy);
    QFETCH(bool, copyKept);
    Rig rig;
    await(rig.engine->load(track(QStringLiteral("a")), 4));
    const auto *lease = rig.engine->currentLease();
    const auto refusal = std::make_exception_ptr(AudioPlayerError(
        AudioPlayerError::Kind::output, QStringLiteral("the stream on sink \"bar\" was ended by the sound server")));
    AudioSourceFailureEvidence evidence;
    // Stage and cause say decoder in all three rows. Only the exceptions differ, so the decision
    // about the copy has to come from them.
    evidence.stage = AudioFailureStage::decoder;
    evidence.cause = AudioFailureCause::decoder;
    evidence.error = failedBy == u"decoder" ? std::make_exception_ptr(std::runtime_error("the decoder rejected the data"))
                                            : refusal;
    lease->binding()->record(evidence);
    EngineTrackFailure failure;
    failure.trackId = QStringLiteral("a");
    failure.selectionEpoch = 4;
    failure.sourceFailure = lease->binding()->snapshot(4);
    // In the "deck output" row the refusal arrives bare, as the failure's own error. In the other
    // rows the error is wrapped in a source failure, so the output refusal has to be recognised
    // inside it.
    failure.error = failedBy == u"deck output"
                        ? refusal
                        : std::make_exception_ptr(PlaybackSourceFailure(evidence.error, evidence.error, failure.sourceFailure));

    rig.first->behaviour.advances = true;
    auto recovering = rig.engine->recover(failure);
    for (int i = 0; i < 20; ++i)
        rig.time.advance(100ms);
    const auto outcome = await(std::move(recovering));
    QVERIFY(outcome);
    QCOMPARE(outcome->disposition, PlaybackIncidentDisposition::recovered);
    // The track recovers in every row; the rows differ in whether the copy was evicted and, below,
    // whether the second preparation bypassed the cache. The two must agree: dropped and bypassed,
    // or kept and used.
    QCOMPARE(rig.evicted.isEmpty(), copyKept);
    QCOMPARE(rig.preparer->calls, (QStringList{QStringLiteral("a"), QStringLiteral("a")}));
    // Prepared again from the copy, or around it once it was dropped.
    QCOMPARE(rig.preparer->bypass.back(), !copyKept);
}

QAVI_TEST_GUILESS_MAIN(TestAudioEngine)
#include "tst_audio_engine.moc"
