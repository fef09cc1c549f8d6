// Track loudness gains: the stored form and its clamp, supersede through the store, and the
// queue loudness fetcher on the projection registry.

#include "core/async/errors.h"
#include "core/storage/preferences_store.h"
#include "core/time/iso8601.h"
#include "features/player/data/loudness/queue_loudness_fetcher.h"
#include "features/player/data/loudness/shared_prefs_track_gain_store.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "qavi/music/v1/catalog.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;

namespace {

// The parse result is dereferenced without a check, so callers must pass a literal that parses as
// an ISO instant.
UtcTime at(const char *iso)
{
    return *parseIsoInstant(QString::fromLatin1(iso));
}

// Sets the id alone; the other fields keep their defaults, since the tests here tell tracks apart
// by id.
PlayerTrack track(const QString &id)
{
    PlayerTrack t;
    t.id = id;
    return t;
}

// Builds a projection from ids. The order list is a copy of the successors, so the current track
// is not in it unless it is also a successor.
EffectiveQueueProjection projection(qint64 generation, std::optional<QString> current, QStringList successors)
{
    EffectiveQueueProjection p;
    p.generation = generation;
    p.currentTrackId = std::move(current);
    for (const auto &id : successors)
        p.successors << track(id);
    p.order = p.successors;
    return p;
}

// A fetch whose answer is whatever `answer` is given, whenever it is.
QueueLoudnessFetcher::Fetch answeredBy(Promise<QList<QPair<QString, TrackGainEntry>>> &answer)
{
    // Takes the future and leaves the promise with the test, which decides when the fetch ends and
    // how. The asked ids are ignored. Captures of a coroutine lambda stay in the closure and are
    // not copied into the coroutine frame, so the closure has to live as long as a call that still
    // reads them.
    return [future = answer.future()](QStringList) -> Task<QList<QPair<QString, TrackGainEntry>>> {
        co_return co_await future;
    };
}

// Member order matters. Members are built top down and destroyed bottom up: the preferences need
// the directory's path, and the store and the registry are built on the preferences and the logger
// above them. Moving the directory down would hand the preferences a path from an object that is
// not built yet.
struct Fixture {
    QTemporaryDir dir;
    PreferencesStore gains{dir.filePath(QString::fromLatin1(SharedPrefsTrackGainStore::kFileName))};
    InstalledLogger log;
    ManualTime time;
    SharedPrefsTrackGainStore store{gains, log.logger.scoped(singleDeviceLogProvenance(std::nullopt))};
    QueueProjectionConsumerRegistry registry{log.logger.scoped(singleDeviceLogProvenance(std::nullopt))};

    // Waits for the store's task to end, so a test can read the outcome on its next line.
    void record(const QString &trackId, TrackGainEntry entry) { await(store.record(trackId, entry)); }
    // Counts records whose tag and whole message both match exactly; each comparison adds 0 or 1.
    // A check that expects 0 therefore depends on the text being spelled just as it is logged.
    int warningsWith(const QString &text) const
    {
        int count = 0;
        for (const auto &r : log.sink.records)
            count += r.tag == u"player.loudness" && r.message == text;
        return count;
    }
};

} // namespace

// Qt Test runs each private slot as a test, and a slot named like another plus "_data" supplies
// its rows. Tests that need a store build their own Fixture, so no stored gain or log record
// passes from one row to the next.
class TestTrackGains : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows give the range a reader sees, -24 to +6 dB: 9.5 is read as 6.0, -30 as -24.0, and
    // -3.5 passes unchanged.
    void storedGainsAreClamped_data()
    {
        QTest::addColumn<double>("gain");
        QTest::addColumn<double>("read");
        QTest::newRow("+9.5 dB") << 9.5 << 6.0;
        QTest::newRow("-30 dB") << -30.0 << -24.0;
        QTest::newRow("-3.5 dB") << -3.5 << -3.5;
    }
    void storedGainsAreClamped()
    {
        QFETCH(double, gain);
        QFETCH(double, read);
        Fixture f;
        f.record(QStringLiteral("t/1"), TrackGainEntry{gain, 1, std::nullopt});
        QCOMPARE(f.store.gainDbFor(QStringLiteral("t/1")), std::optional<double>(read));
        // The clamp belongs to reading, not to storing: for the first row gainDbFor gives 6.0
        // while the entry still holds 9.5.
        QCOMPARE(f.store.entryFor(QStringLiteral("t/1"))->gainDb, gain);
        // The key is a fixed prefix followed by the track id as it stands, slash included.
        QVERIFY(f.gains.contains(QStringLiteral("qavi_track_gain_v1:t/1")));
        // A track without an entry reads as absent, not as a gain of 0 dB.
        QCOMPARE(f.store.gainDbFor(QStringLiteral("other")), std::nullopt);
    }

    void aNewerMeasurementWinsAndAnOlderOneNever()
    {
        Fixture f;
        const QString id = QStringLiteral("t1");
        f.record(id, TrackGainEntry{-1.0, 5, std::nullopt});
        // A measurement with a time beats one without, whatever the versions: version 1 with a
        // time replaces version 5 without.
        f.record(id, TrackGainEntry{-2.0, 1, at("2025-01-01T00:00:00Z")});
        QCOMPARE(f.store.gainDbFor(id), std::optional<double>(-2.0));
        // The same rule the other way round: even version 9 cannot displace a dated entry when it
        // has no time itself.
        f.record(id, TrackGainEntry{-3.0, 9, std::nullopt});
        QCOMPARE(f.store.gainDbFor(id), std::optional<double>(-2.0));
        // With a time on both sides the earlier one loses, here by a day, and -2.0 stays.
        f.record(id, TrackGainEntry{-4.0, 1, at("2024-12-31T00:00:00Z")});
        QCOMPARE(f.store.gainDbFor(id), std::optional<double>(-2.0));
        // Equal times let the newer write through, so the same instant and the same version
        // replace -2.0 with -5.0.
        f.record(id, TrackGainEntry{-5.0, 1, at("2025-01-01T00:00:00Z")});
        QCOMPARE(f.store.gainDbFor(id), std::optional<double>(-5.0));
    }

    // Between two measurements without a time the analyzer version decides; equal versions let the
    // newer write replace the stored one. Checked on the rule and through the store's write chain.
    void undatedGainsFollowTheAnalyzerVersion_data()
    {
        QTest::addColumn<qint64>("storedVersion");
        QTest::addColumn<qint64>("newVersion");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("higher version wins") << qint64(5) << qint64(6) << true;
        QTest::newRow("lower version loses") << qint64(5) << qint64(4) << false;
        QTest::newRow("equal versions: the newer write") << qint64(5) << qint64(5) << true;
        QTest::newRow("version 0 over 0") << qint64(0) << qint64(0) << true;
    }
    void undatedGainsFollowTheAnalyzerVersion()
    {
        QFETCH(qint64, storedVersion);
        QFETCH(qint64, newVersion);
        QFETCH(bool, replaced);
        const TrackGainEntry stored{-1.0, storedVersion, std::nullopt};
        const TrackGainEntry next{-7.0, newVersion, std::nullopt};
        // The rule is asked of the incoming entry, with the stored one as its argument; swapping
        // them would turn the first two rows round.
        QCOMPARE(next.supersedes(stored), replaced);

        Fixture f;
        f.record(QStringLiteral("t1"), stored);
        f.record(QStringLiteral("t1"), next);
        // Both gains lie inside the clamp range, so the value read back shows which entry was
        // kept. With stored version 5, an incoming 6 gives -7.0 and an incoming 4 leaves -1.0.
        QCOMPARE(f.store.gainDbFor(QStringLiteral("t1")), std::optional<double>(replaced ? -7.0 : -1.0));
        QCOMPARE(f.store.entryFor(QStringLiteral("t1"))->analyzerVersion, replaced ? newVersion : storedVersion);
    }

    void corruptStoredJsonWarnsAndIsOverwritten()
    {
        Fixture f;
        f.gains.setString(QStringLiteral("qavi_track_gain_v1:t1"), QStringLiteral("{not json"));
        QCOMPARE(f.store.gainDbFor(QStringLiteral("t1")), std::nullopt);
        QCOMPARE(f.warningsWith(QStringLiteral("track gain store: failed to decode persisted JSON")), 1);
        // Text that cannot be decoded does not compete with a new measurement: even an undated
        // entry of version 0 is written over it.
        f.record(QStringLiteral("t1"), TrackGainEntry{-1.5, 0, std::nullopt});
        QCOMPARE(f.store.gainDbFor(QStringLiteral("t1")), std::optional<double>(-1.5));
        // Another shape reads as absent without a message.
        const int warnings = f.warningsWith(QStringLiteral("track gain store: failed to decode persisted JSON"));
        // This is valid JSON, but an array where the store writes an object. The count was taken
        // just before, so only a warning from this read could change it.
        f.gains.setString(QStringLiteral("qavi_track_gain_v1:t2"), QStringLiteral("[1]"));
        QCOMPARE(f.store.gainDbFor(QStringLiteral("t2")), std::nullopt);
        QCOMPARE(f.warningsWith(QStringLiteral("track gain store: failed to decode persisted JSON")), warnings);
    }

    // The rule is the current track plus the first two successors, without repeats. When the
    // current track is itself the first successor, the answer is A and B; C is not drawn in to
    // fill the gap.
    void idsAskedForAProjection_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QStringList>("successors");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("no current") << QString() << QStringList{"A", "B", "C"} << QStringList{"A", "B"};
        QTest::newRow("current and two next") << "X" << QStringList{"A", "B", "C"} << QStringList{"X", "A", "B"};
        QTest::newRow("current is first successor") << "A" << QStringList{"A", "B", "C"} << QStringList{"A", "B"};
        QTest::newRow("nothing") << QString() << QStringList{} << QStringList{};
    }
    void idsAskedForAProjection()
    {
        QFETCH(QString, current);
        QFETCH(QStringList, successors);
        QFETCH(QStringList, ids);
        // QStringList rows hold plain strings, so an empty current string stands for a projection
        // with no current track.
        const auto p = projection(1, current.isEmpty() ? std::nullopt : std::optional<QString>(current), successors);
        QCOMPARE(QueueLoudnessFetcher::idsFor(p), ids);
    }

    void theFetcherAsksOncePerNewGeneration()
    {
        Fixture f;
        QList<QStringList> asked;
        // This fetch never suspends, so `asked` is already filled when the publish that caused the
        // call returns. It refers to locals of the test, which outlive the binding.
        QueueLoudnessFetcher::Fetch fetch = [&](QStringList ids) -> Task<QList<QPair<QString, TrackGainEntry>>> {
            asked << ids;
            QList<QPair<QString, TrackGainEntry>> measured;
            for (const auto &id : ids)
                measured.push_back({id, TrackGainEntry{-2.0, 1, std::nullopt}});
            co_return measured;
        };
        // Published before the binding exists, so the first request can come only from the
        // registry handing over its latest projection.
        f.registry.publish(projection(3, QStringLiteral("X"), {"A", "B", "C"}));
        QueueLoudnessFetcherBinding binding(f.registry, f.store, fetch, f.time,
                                            f.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        // The latest projection arrives at subscription.
        QCOMPARE(asked, (QList<QStringList>{{"X", "A", "B"}}));
        // Polls with the event loop running, because the gains are stored after the fetch has
        // answered. B is the last id asked for.
        QTRY_COMPARE(f.store.gainDbFor(QStringLiteral("B")), std::optional<double>(-2.0)); // each gain once on disk
        QCOMPARE(f.store.gainDbFor(QStringLiteral("C")), std::nullopt);
        // A projection that yields no ids counts as nothing to ask, so the fetch is not called for
        // generation 4.
        f.registry.publish(projection(4, std::nullopt, {}));
        QCOMPARE(asked.size(), 1);
        f.registry.publish(projection(5, QStringLiteral("C"), {}));
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked.last(), QStringList{"C"});
    }

    void aSlowFetchIsLoggedAfter30s()
    {
        Fixture f;
        Promise<QList<QPair<QString, TrackGainEntry>>> never;
        const QueueLoudnessFetcher::Fetch fetch = answeredBy(never);
        QueueLoudnessFetcherBinding binding(f.registry, f.store, fetch, f.time,
                                            f.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        f.registry.publish(projection(8, QStringLiteral("X"), {}));
        // 29 s is just short of the limit and must stay silent; the next second reaches 30 s and
        // brings exactly one warning, though the fetch has not answered.
        f.time.advance(std::chrono::seconds(29));
        QCOMPARE(f.warningsWith(QStringLiteral("queue loudness fetch failed for generation 8")), 0);
        f.time.advance(std::chrono::seconds(1));
        QCOMPARE(f.warningsWith(QStringLiteral("queue loudness fetch failed for generation 8")), 1);
        // Settles the pending fetch while the binding, the store and the logger are still there,
        // so nothing is left waiting when the test ends.
        never.setValue(QList<QPair<QString, TrackGainEntry>>{});
    }

    // The player's scope ends while a fetch is on its way: its answer, or its failure, arrives
    // after the fetcher (and in the program the store and the logger with it) has gone, and
    // touches neither.
    void aRunOutlivedByItsFetcherTouchesNothing_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::newRow("answered") << true;
        QTest::newRow("failed") << false;
    }
    void aRunOutlivedByItsFetcherTouchesNothing()
    {
        QFETCH(bool, answered);
        Fixture f;
        Promise<QList<QPair<QString, TrackGainEntry>>> late;
        const QueueLoudnessFetcher::Fetch fetch = answeredBy(late);
        {
            // The inner block destroys the binding while its fetch is still waiting. The promise,
            // the fetch and the fixture lie outside it, so the answer can still be delivered
            // afterwards.
            QueueLoudnessFetcherBinding binding(f.registry, f.store, fetch, f.time,
                                                f.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
            f.registry.publish(projection(9, QStringLiteral("X"), {}));
        }
        if (answered)
            late.setValue(QList<QPair<QString, TrackGainEntry>>{{QStringLiteral("X"), TrackGainEntry{-3.0, 1, std::nullopt}}});
        else
            late.setException(std::make_exception_ptr(std::runtime_error("the service went away")));
        // Lets queued continuations run first; without this the two checks below could pass merely
        // because the late answer had not been handled yet.
        QCoreApplication::processEvents();
        QCOMPARE(f.store.gainDbFor(QStringLiteral("X")), std::nullopt);
        QCOMPARE(f.warningsWith(QStringLiteral("queue loudness fetch failed for generation 9")), 0);
    }

    void theCatalogueAnswerIsStored()
    {
        Fixture f;
        FakeConnectService service;
        FakeApiTransport transport(service.baseUrl());
        v1::GetTrackLoudnessResponse response;
        // One entry has a time and the other does not, so both stored forms are covered by a
        // single answer.
        auto &dated = (*response.mutable_loudness())["A"];
        dated.set_gain_db(-7.0);
        dated.set_analyzer_version(2);
        *dated.mutable_measured_at() = v1::toTimestamp(at("2025-03-01T10:15:00Z"));
        auto &undated = (*response.mutable_loudness())["B"];
        undated.set_gain_db(1.0);
        undated.set_analyzer_version(3);
        // The same path queues the reply and later finds the request that was sent.
        const QString path = QStringLiteral("/qavi.music.v1.CatalogService/GetTrackLoudness");
        service.enqueue(path, FakeReply::message(response));
        // Calls the fetcher without a registry, which gives the test the task itself to wait for
        // and to check for success.
        QueueLoudnessFetcher fetcher(f.store, catalogLoudnessFetch(transport), f.time,
                                     f.log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        TaskProbe<> run(fetcher.onProjection(projection(1, QStringLiteral("A"), {"B"})));
        QVERIFY(run.waitDone(std::chrono::seconds(10)));
        QVERIFY(run.succeeded());
        v1::GetTrackLoudnessRequest sent;
        QVERIFY(sent.ParseFromString(service.requestsTo(path).at(0).message().toStdString()));
        QCOMPARE(sent.track_ids_size(), 2);
        // The stored text is compared whole, which fixes the key order, the decimal in -7.0 and
        // the milliseconds in the time. Changing any of these changes the persisted form.
        QCOMPARE(f.gains.string(QStringLiteral("qavi_track_gain_v1:A")),
                 std::optional<QString>(QStringLiteral(R"({"gainDb":-7.0,"analyzerVersion":2,"measuredAt":"2025-03-01T10:15:00.000Z"})")));
        // A missing time leaves the key out altogether; it is not written as null.
        QCOMPARE(f.gains.string(QStringLiteral("qavi_track_gain_v1:B")),
                 std::optional<QString>(QStringLiteral(R"({"gainDb":1.0,"analyzerVersion":3})")));
        // A later dated measurement replaces the undated one.
        await(f.store.record(QStringLiteral("B"), TrackGainEntry{0.5, 1, at("2025-04-01T00:00:00Z")}));
        // The new entry has version 1 against the stored 3, so it is the time that wins here and
        // not the version.
        QCOMPARE(f.store.gainDbFor(QStringLiteral("B")), std::optional<double>(0.5));
    }
};

QAVI_TEST_GUILESS_MAIN(TestTrackGains)
#include "tst_track_gains.moc"
