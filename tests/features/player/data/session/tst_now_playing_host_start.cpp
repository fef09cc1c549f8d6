// The start a host gives a device's player after a recovery, a retry or a move, on virtual time
// against a scripted engine: what was asked while it waited wins, and a move ends a lost route.

#include "now_playing_harness.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;

class TestNowPlayingHostStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The start waits for the first selection and for the engine; a pause meanwhile (the
    // schedule's closing gap, the media controls) holds, and a start the host abandoned starts
    // nothing. Nothing loads or plays.
    void aStartGivesWayToWhatCameWhileItWaited_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<bool>("pauseReported");
        QTest::newRow("a pause before the first selection") << "pause before selection" << true;
        QTest::newRow("a pause after the first selection, before the engine") << "pause before engine" << true;
        QTest::newRow("the host abandons the start") << "abandoned" << false;
    }
    void aStartGivesWayToWhatCameWhileItWaited()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, pauseReported);
        Harness h(false);
        h.repository.contexts.insert(QString(), context({"a1"}, QStringLiteral("A")));
        const auto selection = h.repository.gate = std::make_shared<Promise<void>>();
        spawn(h.controller->build(), QStringLiteral("test"));
        const CancellationToken abandoned;
        TaskProbe<bool> start(h.controller->startWhenEngineReady(abandoned));

        if (meanwhile == u"pause before selection")
            h.controller->pause();
        selection->setValue();
        QVERIFY(!start.done());
        QCOMPARE(h.now().track.id, QStringLiteral("a1"));
        if (meanwhile == u"pause before engine")
            h.controller->pause();
        if (meanwhile == u"abandoned")
            abandoned.cancel();
        h.controller->bindEngine(&h.engine);

        QVERIFY(start.done());
        QCOMPARE(*start.value(), false);
        QCOMPARE(h.engine.count(QStringLiteral("load:")), 0);
        QCOMPARE(h.engine.count(QStringLiteral("play")), 0);
        QCOMPARE(h.now().intent, PlaybackIntent::paused);
        // The host hears the pause as the player's wish.
        QCOMPARE(h.route.wishReports, pauseReported ? 1 : 0);
        QVERIFY(!h.route.resumeWanted);
    }

    // The host moved the device to another output after its route failed: the player no longer
    // defers to a recovery, and the host's start plays the track on the new engine.
    void aMoveEndsTheRouteFault()
    {
        Harness h;
        h.play({"a", "b"});
        QCOMPARE(h.engine.count(QStringLiteral("load:a@")), 1);
        h.controller->onOutputRouteFault();
        QCOMPARE(h.route.lost, 1);
        QCOMPARE(h.now().intent, PlaybackIntent::paused);

        h.controller->onOutputRouteRestored();
        QCOMPARE(h.route.restored, 1);
        QCOMPARE(h.controller->impairment().value(), std::nullopt);
        TaskProbe<bool> start(h.controller->startWhenEngineReady());
        QVERIFY(start.done());
        QCOMPARE(*start.value(), true);
        QCOMPARE(h.now().intent, PlaybackIntent::playing);
        QCOMPARE(h.engine.count(QStringLiteral("load:a@")), 2);
        QCOMPARE(h.route.recoveries, 0);
        // Only a route that was lost is restored.
        h.controller->onOutputRouteRestored();
        QCOMPARE(h.route.restored, 1);
    }
};

QAVI_TEST_GUILESS_MAIN(TestNowPlayingHostStart)
#include "tst_now_playing_host_start.moc"
