// The schedule audio pre-download on virtual time with the real downloader, cache and transfer
// coordinator against the local content network: one track at a time 20 s apart, yielding to
// playback, backing off on the host lane shared by every device, pausing after three failures,
// the 95 % rule at installation, and retention that keeps the schedule's audio over other entries.

#include "features/player/data/cache/cache_test_fixture.h"
#include "features/player/data/downloads/fetch_test_fixture.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"
#include "features/schedule/data/schedule_audio_host_lane.h"
#include "features/schedule/data/schedule_audio_predownloader.h"
#include "support/test_main.h"

#include <QCoreApplication>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// Owner name under which the tests' plans are retained in the cache. It also appears in the
// release message, so both checks depend on this text.
const QString kOwner = QStringLiteral("single");

// Authorizes every track at "/<trackId>.flac" on the content network.
class PerTrackAuthorizations final : public StreamAuthorizationRepository {
public:
    // Keeps a reference to the network, so the network must outlive this object. In the fixture it
    // does, because it belongs to the base class and is destroyed last.
    explicit PerTrackAuthorizations(LocalContentNetwork &network) : m_network(network) {}
    // The track id is taken by value, so the coroutine frame owns its copy even if the caller's
    // string is gone before the task runs. The quality is ignored: each track has one URL.
    Task<StreamAuthorization> authorize(QString trackId, AudioQuality) override
    {
        co_return authorizationFor(trackId, m_network.url(u"/" + trackId + u".flac?sig=1"));
    }
    // Delegates to authorize, so a download and a stream of the same track end at the same URL and
    // requestsFor counts both alike.
    Task<StreamAuthorization> authorizeDownload(QString trackId, AudioQuality quality) override
    {
        co_return co_await authorize(trackId, quality);
    }

private:
    LocalContentNetwork &m_network;
};

// Gives each track the same 10 s length. Even four of them stay far below the 45 minutes of a
// channel's head, so the plan follows the order of the given ids.
PlaybackContext channelWith(const QString &channelId, const QStringList &trackIds)
{
    PlaybackContext c;
    c.channelId = channelId;
    for (const auto &id : trackIds) {
        PlayerTrack t;
        t.id = id;
        t.channelId = channelId;
        t.duration = 10s; // estimated at 160,000 B in mp3_128
        c.tracks << t;
    }
    return c;
}

// With a single channel there is no alternation, so the first id is the first to be fetched.
ScheduleAudioDemand demandOf(const QStringList &trackIds)
{
    return ScheduleAudioDemand{{channelWith(QStringLiteral("c1"), trackIds)}};
}

// Wires real cache, downloader and coordinator to one virtual clock. Member order matters: members
// are built from top to bottom and destroyed in reverse, so the cache, coordinator, slot and lane
// exist before the pre-downloaders that use them and outlive them.
struct Fixture : FetchFixture {
    CacheFixture cacheFx;
    std::shared_ptr<TrackTransferCoordinator> transfers = TrackTransferCoordinator::create(time);
    PerTrackAuthorizations perTrack{network};
    std::shared_ptr<TrackDownloader> downloader;
    PrefetchRunwaySlot slot;
    ScheduleAudioHostLane lane;
    InstalledLogger log;
    // Start delay handed to each pass. It is read when the pass draws its jitter, so a test has to
    // set it before calling sync.
    qint64 jitterMs = 0;
    std::vector<std::shared_ptr<ScheduleAudioPredownloader>> predownloaders;

    // The capacity decides the budget: half of it goes to scheduled audio, so for one owner with
    // nothing pinned the default of 10,000,000 B gives the 5,000,000 B seen in the log messages.
    explicit Fixture(qint64 capacity = 10 * 1000 * 1000) : cacheFx(capacity)
    {
        downloader = std::make_shared<TrackDownloader>(cacheFx.cache, transfers, singleDeviceTransferParticipantPort(),
                                                       *client, perTrack, time, time);
        // The bodies are made with 150,000 bytes while the plan estimates 160,000, so a logged sum
        // shows whether a track was counted by its stored size or by its estimate.
        for (const auto &id : {"t1", "t2", "t3", "t4"})
            network.files.insert(QByteArray("/") + id + ".flac", testAudio(150000));
    }
    ~Fixture()
    {
        // Only a failed test prints the log, the errors and the request paths. This has to happen
        // before the teardown below, which could add records of its own.
        if (QTest::currentTestFailed()) {
            for (const auto &m : messages())
                qWarning() << "LOG" << m;
            for (const auto &r : log.sink.records)
                if (r.error)
                    qWarning() << "ERR" << *r.error;
            for (const auto &r : network.requests())
                qWarning() << "REQ" << r.path;
        }
        // Disposal is asynchronous, so it is awaited for each pre-downloader while the downloader,
        // cache and slot still exist. A test may have disposed one already, so dispose must
        // tolerate a second call.
        for (auto &p : predownloaders)
            await(p->dispose());
        predownloaders.clear();
        downloader.reset();
    }

    // Each call adds one more device on the same cache, downloader, slot and lane; only the owner
    // name differs. The fixture keeps a shared pointer so that its destructor can dispose them
    // all. The jitter callback captures the fixture itself and ignores the bound it is given, and
    // the fixed mp3_128 quality makes every estimate 16,000 B per second.
    std::shared_ptr<ScheduleAudioPredownloader> make(const QString &owner = kOwner)
    {
        ScheduleAudioPredownloader::Ports ports;
        ports.cache = std::make_shared<TrackCacheScheduleAudioPort>(cacheFx.cache);
        ports.fetcher = std::make_shared<TrackDownloaderRunwayPort>(downloader);
        ports.transfers = std::make_shared<TrackTransfersScheduleAudioPort>(transfers);
        auto p = ScheduleAudioPredownloader::create(
            owner, ports, slot, lane, []() -> Task<> { co_return; },
            [] { return AudioQuality::mp3_128; }, log.logger.scoped(singleDeviceLogProvenance(std::nullopt)), time,
            time, [this](qint64) { return jitterMs; });
        predownloaders.push_back(p);
        return p;
    }

    // Runs due timers and the real event loop until `done` (about 10 s of real time at most).
    template<typename Predicate>
    bool pump(Predicate done)
    {
        return QTest::qWaitFor(
            [&] {
                time.runDue();
                return done();
            },
            10000);
    }
    // Lets the loop run a little, to show that nothing starts.
    void idle()
    {
        for (int i = 0; i < 20; ++i) {
            time.runDue();
            QCoreApplication::processEvents();
            QTest::qWait(5);
        }
    }
    // Matches a prefix, so a query string after the file name does no harm, and the slash and
    // suffix around the id keep "t1" from matching "t10".
    int requestsFor(const QString &trackId) const
    {
        int n = 0;
        for (const auto &r : network.requests())
            n += r.path.startsWith(("/" + trackId + ".flac").toUtf8()) ? 1 : 0;
        return n;
    }
    // Filters by tag so that records of the downloader or cache cannot disturb checks on the
    // first, last or total number of messages. Messages of several pre-downloaders arrive in one
    // list. Calling first() or last() on the result requires at least one record.
    QStringList messages() const
    {
        QStringList out;
        for (const auto &record : log.sink.records) {
            if (record.tag == u"schedule.audio")
                out << record.message;
        }
        return out;
    }
    bool has(const QString &id) const { return cacheFx.cache->has(id); }
    // Replaces the handler for every path, so all tracks fail alike. Setting the handler back to
    // nullptr makes the network serve the files again.
    void failWith(int status)
    {
        network.handler = [status](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.status = status;
            reply.pieces = {"no"};
            return reply;
        };
    }
};

} // namespace

// Apart from the two tests that need only a lane or a coordinator, each test builds its own
// Fixture, so no cache entry, back-off or virtual time carries over to the next.
class TestScheduleAudioPredownloader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The wait starts at 30 s and doubles with each failure in a row; rate limiting starts at 60 s
    // instead, so its third failure gives 60 × 2 × 2 = 240 s. Seven plain failures would reach 30
    // × 64 = 1920 s and are cut to 600 s.
    void hostLaneWaits_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("rateLimited");
        QTest::addColumn<int>("backoffSeconds");
        QTest::newRow("first") << 1 << false << 30;
        QTest::newRow("second") << 2 << false << 60;
        QTest::newRow("third") << 3 << false << 120;
        QTest::newRow("rate-limited first") << 1 << true << 60;
        QTest::newRow("rate-limited third") << 3 << true << 240;
        QTest::newRow("capped") << 7 << false << 600;
    }
    void hostLaneWaits()
    {
        QFETCH(int, failures);
        QFETCH(bool, rateLimited);
        QFETCH(int, backoffSeconds);
        ScheduleAudioHostLane lane;
        const MonotonicTime t0{};
        QCOMPARE(lane.waitBeforeStart(t0), std::nullopt);
        lane.recordStart(t0);
        // Starts are 20 s apart, so 5 s after a start 15 s remain; at exactly 20 s the lane is
        // open.
        QCOMPARE(lane.waitBeforeStart(t0 + 5s), std::optional<Duration>(15s));
        QCOMPARE(lane.waitBeforeStart(t0 + 20s), std::nullopt);
        Duration last{};
        // All failures are reported at the same instant, which shows that the wait grows with
        // their count and not with the time between them.
        for (int i = 0; i < failures; ++i)
            last = lane.recordFailure(t0, rateLimited);
        QCOMPARE(last, Duration(std::chrono::seconds(backoffSeconds)));
        // The back-off runs from the failure and outweighs the start gap: after one failure at t0,
        // 20 s remain at t0 + 10 s, where the gap alone would leave 10 s.
        QCOMPARE(lane.waitBeforeStart(t0 + 10s), std::optional<Duration>(std::chrono::seconds(backoffSeconds) - 10s));
        lane.recordSuccess();
        // Success clears the back-off but not the recorded start, so the lane is checked at 20 s,
        // when the gap from t0 has passed too.
        QCOMPARE(lane.waitBeforeStart(t0 + 20s), std::nullopt);
    }

    // On the virtual clock the starts fall at 30, 50 and 70 s, and the pass notices at 90 s that
    // nothing is left.
    void fetchesThePlanOneTrackEvery20Seconds()
    {
        Fixture fx;
        fx.jitterMs = 30000;
        auto p = fx.make();
        await(p->sync(demandOf({QStringLiteral("t1"), QStringLiteral("t2"), QStringLiteral("t3")})));
        QVERIFY(p->isPassActive());
        // Three tracks of 10 s at 16,000 B per second make 480,000 B.
        QCOMPARE(fx.messages().first(), QStringLiteral("schedule audio pass: 3 tracks (480000 B of 5000000 B budget), 3 to fetch"));
        // The whole plan is retained at once, fetched or not.
        for (const auto &id : {u"t1"_qs, u"t2"_qs, u"t3"_qs})
            QVERIFY(fx.cacheFx.cache->isRetainedBy(kOwner, id));
        fx.idle();
        QCOMPARE(fx.network.requests().size(), 0); // the pass's start jitter
        fx.time.advance(30s);
        // Waits for the job to end as well as for the entry, so that the following check finds
        // nothing still in progress.
        QVERIFY(fx.pump([&] { return fx.has(u"t1"_qs) && !p->hasRunningJob(); }));
        fx.idle();
        QVERIFY(!fx.has(u"t2"_qs)); // 20 s between starts
        fx.time.advance(20s);
        QVERIFY(fx.pump([&] { return fx.has(u"t2"_qs) && !p->hasRunningJob(); }));
        fx.time.advance(20s);
        QVERIFY(fx.pump([&] { return fx.has(u"t3"_qs) && !p->hasRunningJob(); }));
        QVERIFY(p->isPassActive()); // "complete" is found at the next start time
        fx.time.advance(20s);
        QVERIFY(fx.pump([&] { return !p->isPassActive(); }));
        QCOMPARE(fx.messages().last(), QStringLiteral("schedule audio pass ended (complete): 3 fetched, 0 failed"));

        // The same plan again starts nothing; a plan with a new track fetches only that one.
        await(p->sync(demandOf({QStringLiteral("t1"), QStringLiteral("t2"), QStringLiteral("t3")})));
        // Everything planned is already cached, so no pass is opened, not even one that would end
        // at once.
        QVERIFY(!p->isPassActive());
        await(p->sync(demandOf({QStringLiteral("t1"), QStringLiteral("t4")})));
        // The cached t1 counts with its stored size and the unfetched t4 with its estimate of
        // 160,000 B.
        QCOMPARE(fx.messages().last(), QStringLiteral("schedule audio pass: 2 tracks (%1 B of 5000000 B budget), 1 to fetch")
                                             .arg(*fx.cacheFx.cache->entryBytes(u"t1"_qs) + 160000));
        QVERIFY(!fx.cacheFx.cache->isRetainedBy(kOwner, u"t2"_qs)); // left the plan: evictable again
        fx.time.advance(30s);
        QVERIFY(fx.pump([&] { return fx.has(u"t4"_qs); }));
        QCOMPARE(fx.requestsFor(u"t1"_qs), 1);
    }

    // The first sync sets the start at 60 s. Had the second one, at 40 s, drawn the jitter again,
    // the start would move to 100 s and the last wait would time out.
    void anUnchangedSyncKeepsTheRunningPass()
    {
        Fixture fx;
        fx.jitterMs = 60000;
        auto p = fx.make();
        await(p->sync(demandOf({QStringLiteral("t1")})));
        fx.time.advance(40s);
        await(p->sync(demandOf({QStringLiteral("t1")})));
        QCOMPARE(fx.messages().size(), 1); // not restarted, jitter not drawn again
        fx.time.advance(20s);
        QVERIFY(fx.pump([&] { return fx.has(u"t1"_qs); }));
    }

    void yieldsToDemandOfOtherHoldersAndToOtherTransfers()
    {
        Fixture fx;
        // The reply is held after its first piece, so the transfer stays open and the yield is
        // certain to hit a running job.
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.pieces = {testAudio(50000), testAudio(50000), testAudio(50000)};
            reply.holdAfter = 1;
            return reply;
        };
        auto p = fx.make();
        await(p->sync(demandOf({QStringLiteral("t1"), QStringLiteral("t2")})));
        QVERIFY(fx.pump([&] { return p->hasRunningJob() && fx.network.requests().size() == 1; }));
        // Only the address matters: the slot tells its holders apart by pointer, so the same
        // variable must be used to raise and to withdraw the demand.
        const int queueRunway = 0;
        fx.slot.setDemand(&queueRunway, true); // the queue's runway wants the slot
        QVERIFY(fx.pump([&] { return !p->hasRunningJob(); }));
        QVERIFY(fx.messages().contains(QStringLiteral("schedule audio yielded t1 to higher-priority demand")));
        QCOMPARE(p->consecutiveFailures(), 0); // a yield is no failure
        QVERIFY(p->failedTracks().isEmpty());
        QVERIFY(fx.slot.isFree());
        // Goes well past the 20 s between starts, so that the other holder's demand is the only
        // thing left that can keep t1 from starting again.
        fx.time.advance(60s);
        fx.idle();
        QCOMPARE(fx.network.requests().size(), 1); // nothing starts while the other holder wants it
        // The held reply has to go before the demand is withdrawn; otherwise the second attempt
        // would hang after its first piece as well.
        fx.network.handler = nullptr;
        fx.slot.setDemand(&queueRunway, false); // more than 20 s after the last start: at once
        QVERIFY(fx.pump([&] { return fx.has(u"t1"_qs); }));
    }

    // Checks the port directly on a coordinator of its own, one claim at a time; each group of
    // checks builds on the claims made before it.
    void theTransfersPortReadsTheCoordinator()
    {
        ManualTime time;
        auto coordinator = TrackTransferCoordinator::create(time);
        auto participant = singleDeviceTransferParticipantPort();
        TrackTransfersScheduleAudioPort port(coordinator);
        QVERIFY(!port.isBusyBesides(std::nullopt));
        // The joiner must use this same spec to share the transfer; a different quality of the
        // same track has to wait instead, as the last claim shows.
        const TransferSpec low{QStringLiteral("t1"), AudioQuality::mp3_128};
        auto owner = coordinator->claim(low, participant, TransferPurpose::prefetch);
        QVERIFY(port.isTransferActive(u"t1"_qs));
        QVERIFY(!port.isBusyBesides(u"t1"_qs)); // its own transfer is allowed
        QVERIFY(port.isBusyBesides(std::nullopt));
        QVERIFY(port.isBusyBesides(u"t2"_qs));
        QVERIFY(!port.isAwaitedByPlayback(u"t1"_qs));
        // Standby preparation already counts as playback waiting for the track, while the prefetch
        // claim before it did not. This is what separates a transfer to be left alone from one the
        // schedule must give way to.
        auto joiner = coordinator->claim(low, participant, TransferPurpose::standbyPreparation);
        QVERIFY(port.isAwaitedByPlayback(u"t1"_qs));
        QVERIFY(!port.isAwaitedByPlayback(u"t2"_qs));
        // A claim that waits (another quality of the same track) makes everything busy.
        auto waiting = coordinator->claim(TransferSpec{QStringLiteral("t1"), AudioQuality::mp3_320}, participant,
                                          TransferPurpose::prefetch);
        QVERIFY(port.isBusyBesides(u"t1"_qs));
        coordinator->dispose();
    }

    // Here the slot stays uncontested. The yield comes from the transfer itself, once playback
    // joins it with the same track and quality.
    void yieldsWhenPlaybackWantsTheSameTrack()
    {
        Fixture fx;
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.pieces = {testAudio(50000), testAudio(100000)};
            reply.holdAfter = 1;
            return reply;
        };
        auto p = fx.make();
        await(p->sync(demandOf({QStringLiteral("t1")})));
        QVERIFY(fx.pump([&] { return p->hasRunningJob() && fx.transfers->isTransferActive(u"t1"_qs); }));
        // The player now needs the very track: it joins the transfer with the most urgent purpose.
        auto playback = fx.transfers->claim(TransferSpec{QStringLiteral("t1"), AudioQuality::mp3_128},
                                            singleDeviceTransferParticipantPort(), TransferPurpose::activePlayback);
        QVERIFY(fx.pump([&] { return !p->hasRunningJob(); }));
        QVERIFY(fx.messages().contains(QStringLiteral("schedule audio yielded t1 to higher-priority demand")));
        // Giving way must not count as a failure, or three interruptions by the player would pause
        // the pass.
        QCOMPARE(p->consecutiveFailures(), 0);
    }

    // The back-off belongs to the lane and holds up every device, but the count that pauses a pass
    // belongs to each pre-downloader. Status 500 also moves on to the next track, so t1, t2 and t3
    // fail in turn.
    void failuresBackOffOnTheSharedLaneAndThreePause()
    {
        Fixture fx;
        fx.failWith(500);
        auto p = fx.make();
        await(p->sync(demandOf({QStringLiteral("t1"), QStringLiteral("t2"), QStringLiteral("t3"), QStringLiteral("t4")})));
        QVERIFY(fx.pump([&] { return p->consecutiveFailures() == 1 && !p->hasRunningJob(); }));
        QVERIFY(fx.messages().last().startsWith(u"schedule audio backoff 30s after failure on t1 ("));
        // Another device's pre-downloader waits behind the same back-off.
        auto other = fx.make(QStringLiteral("device-b"));
        await(other->sync(demandOf({QStringLiteral("t4")})));
        fx.time.advance(29s);
        fx.idle();
        QCOMPARE(fx.network.requests().size(), 1);
        fx.time.advance(1s);
        // Both pre-downloaders are checked because either could take the freed lane; in both cases
        // only one request may go out per back-off.
        QVERIFY(fx.pump([&] { return fx.network.requests().size() == 2 && !p->hasRunningJob() && !other->hasRunningJob(); }));
        QVERIFY(fx.messages().last().contains(u"backoff 60s after failure on "));
        fx.time.advance(60s);
        QVERIFY(fx.pump([&] { return fx.network.requests().size() == 3 && !p->hasRunningJob() && !other->hasRunningJob(); }));
        QVERIFY(fx.pump([&] {
            return fx.messages().contains(QStringLiteral("schedule audio backoff 120s after failure on t3 (TrackDownloadException)"));
        }));
        // The second device keeps its pass although the lane has seen three failures, since none
        // of them was its own.
        QVERIFY(other->isPassActive());
        QVERIFY(fx.pump([&] {
            return fx.messages().contains(QStringLiteral("schedule audio pass ended (paused after 3 consecutive failures): 0 fetched, 3 failed"));
        }));
    }

    // Unlike a 500, a 429 says nothing about the track itself: t1 is not marked as failed and is
    // tried again after the 60 s wait, which gives it two requests.
    void rateLimitedFailuresRetryTheSameTrack()
    {
        Fixture fx;
        fx.failWith(429);
        auto p = fx.make();
        await(p->sync(demandOf({QStringLiteral("t1"), QStringLiteral("t2")})));
        QVERIFY(fx.pump([&] { return p->consecutiveFailures() == 1 && !p->hasRunningJob(); }));
        QVERIFY(fx.messages().last().startsWith(u"schedule audio backoff 60s after failure on t1 ("));
        QVERIFY(p->failedTracks().isEmpty());
        fx.network.handler = nullptr;
        fx.time.advance(60s);
        QVERIFY(fx.pump([&] { return fx.has(u"t1"_qs); }));
        QCOMPARE(fx.requestsFor(u"t1"_qs), 2);
        QCOMPARE(fx.lane.consecutiveFailures(), 0); // a success resets the lane
    }

    void aPromotionPastNinetyFivePercentIsRefusedAndItsSizeRemembered()
    {
        Fixture fx(400000);
        // 250,000 protected bytes of 400,000: the 95 % rule leaves room for 130,000 B more. The
        // 16,000 B estimate of a 1 s track fits; the real container does not.
        fx.cacheFx.install(u"playing"_qs, 250000);
        // The lease is kept in a variable until the test ends, so the 250,000 bytes stay protected
        // and cannot be evicted to make room in either pass.
        auto lease = await(fx.cacheFx.cache->protect(u"playing"_qs));
        auto p = fx.make();
        PlaybackContext c = channelWith(QStringLiteral("c1"), {QStringLiteral("t1")});
        c.tracks[0].duration = 1s;
        await(p->sync(ScheduleAudioDemand{{c}}));
        QVERIFY(fx.pump([&] { return !p->isPassActive(); }));
        QVERIFY(!fx.has(u"t1"_qs));
        // A refused file must not leave its partial download behind, where it would take up disk
        // space outside the cache's entries.
        QVERIFY(!QFile::exists(fx.cacheFx.cache->fileFor(u"t1"_qs) + u".download"));
        const auto refused = p->observedSize(u"t1"_qs);
        // The limit is 95 % of 400,000 = 380,000 B, and 250,000 + 150,000 already exceeds it. The
        // observed size is tested for presence first because it is dereferenced right after.
        QVERIFY(refused && *refused >= 150000);
        QCOMPARE(fx.messages().last(),
                 QStringLiteral("schedule audio pass ended (cache full at %1 B for t1): 0 fetched, 0 failed").arg(*refused));
        // A full cache is not the host's fault, so it neither counts as a failure nor ends the
        // pass as one.
        QCOMPARE(p->consecutiveFailures(), 0);
        // The next pass estimates the real size and ends before fetching anything.
        await(p->sync(ScheduleAudioDemand{{c}}));
        // The room is judged only when the lane allows a start, 20 s after the one of the first
        // pass, so even a pass that fetches nothing needs this advance.
        fx.time.advance(20s);
        QVERIFY(fx.pump([&] { return !p->isPassActive(); }));
        QCOMPARE(fx.messages().last(),
                 QStringLiteral("schedule audio pass ended (no room for t1 (%1 B estimated)): 0 fetched, 0 failed").arg(*refused));
        // One request over both passes proves that the remembered size stopped the second before
        // it reached the network.
        QCOMPARE(fx.requestsFor(u"t1"_qs), 1);
    }

    // The capacity of 700,000 gives a budget of 350,000 B, just enough for two estimates of
    // 160,000.
    void retainedEntriesAreEvictedAfterUnretainedOnes()
    {
        Fixture fx(700000);
        auto p = fx.make();
        await(p->sync(demandOf({QStringLiteral("t1"), QStringLiteral("t2")})));
        QVERIFY(fx.pump([&] { return fx.has(u"t1"_qs); }));
        fx.time.advance(20s);
        QVERIFY(fx.pump([&] { return fx.has(u"t2"_qs) && !p->hasRunningJob(); }));
        // The schedule's tracks are the least recently used; the unretained entry still goes first.
        fx.cacheFx.install(u"old"_qs, 150000);
        // The two scheduled tracks, old and new add up to at least 700,000 B, so something has to
        // go. Plain least-recently-used order would pick t1; retention makes it old, which leaves
        // enough room for the rest.
        fx.cacheFx.install(u"new"_qs, 250000);
        QVERIFY(!fx.has(u"old"_qs));
        QVERIFY(fx.has(u"t1"_qs) && fx.has(u"t2"_qs) && fx.has(u"new"_qs));
    }

    // A track that leaves the plan while it is being fetched is cancelled, and this is neither a
    // failure of the track nor a step towards the pause.
    void aPlanChangeCancelsTheRunningJobWithoutAFailure()
    {
        Fixture fx;
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.pieces = {testAudio(50000), testAudio(100000)};
            reply.holdAfter = 1;
            return reply;
        };
        auto p = fx.make();
        await(p->sync(demandOf({QStringLiteral("t1")})));
        QVERIFY(fx.pump([&] { return p->hasRunningJob() && fx.network.requests().size() == 1; }));
        await(p->sync(demandOf({QStringLiteral("t2")})));
        QVERIFY(fx.pump([&] { return !p->hasRunningJob() || p->plan().trackIds() == QStringList{u"t2"_qs}; }));
        // Time has not moved since t1 started, so the 20 s gap still holds t2 back and the request
        // count stays at one.
        QVERIFY(fx.pump([&] { return fx.network.requests().size() == 1 && !fx.transfers->isTransferActive(u"t1"_qs); }));
        QCOMPARE(p->consecutiveFailures(), 0);
        QVERIFY(!p->failedTracks().contains(u"t1"_qs));
    }

    // Releasing and syncing an empty demand have the same effect: the plan and the retention set
    // are emptied. The message appears only if there was a plan to release.
    void releaseEmptiesTheRetentionSet()
    {
        Fixture fx;
        auto p = fx.make();
        await(p->release());
        QVERIFY(!fx.messages().contains(u"released schedule audio for single"_qs)); // nothing was planned
        await(p->sync(demandOf({QStringLiteral("t1")})));
        QVERIFY(fx.pump([&] { return fx.has(u"t1"_qs); }));
        await(p->sync(ScheduleAudioDemand::none())); // a disabled schedule demands nothing
        QVERIFY(!fx.cacheFx.cache->isRetainedBy(kOwner, u"t1"_qs));
        QCOMPARE(fx.messages().last(), u"released schedule audio for single"_qs);
        QVERIFY(p->plan().targets.isEmpty());
    }

    // Admission closes while the pass is still waiting out its 10 s jitter. The pass learns of it
    // at its start time and ends without a request and without counting a failure.
    void closedDownloadsEndThePass()
    {
        Fixture fx;
        fx.jitterMs = 10000;
        auto p = fx.make();
        await(p->sync(demandOf({QStringLiteral("t1")})));
        await(fx.downloader->closeAdmissionAndDrain());
        fx.time.advance(10s);
        QVERIFY(fx.pump([&] { return !p->isPassActive(); }));
        QCOMPARE(fx.messages().last(), QStringLiteral("schedule audio pass ended (downloads are closed for maintenance): 0 fetched, 0 failed"));
        QCOMPARE(fx.network.requests().size(), 0);
    }

    void disposalCancelsTheFetchAndFreesTheSlot()
    {
        Fixture fx;
        fx.network.handler = [](const ContentRequest &) -> std::optional<ContentReply> {
            ContentReply reply;
            reply.pieces = {testAudio(50000), testAudio(100000)};
            reply.holdAfter = 1;
            return reply;
        };
        auto p = fx.make();
        await(p->sync(demandOf({QStringLiteral("t1")})));
        QVERIFY(fx.pump([&] { return p->hasRunningJob() && fx.network.requests().size() == 1; }));
        QVERIFY(fx.slot.isHeldBy(p.get()));
        // Once this returns, the job must be gone and the slot free, with no further pumping; the
        // checks below rely on that.
        await(p->dispose());
        QVERIFY(!p->hasRunningJob());
        QVERIFY(fx.slot.isFree());
        QVERIFY(!fx.has(u"t1"_qs));
        QCOMPARE(p->consecutiveFailures(), 0);
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included here, after the
// class definition.
QAVI_TEST_GUILESS_MAIN(TestScheduleAudioPredownloader)
#include "tst_schedule_audio_predownloader.moc"
