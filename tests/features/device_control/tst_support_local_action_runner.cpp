#include "core/async/promise.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <memory>
#include <stdexcept>

using namespace qavi;
using qavi::test::TaskProbe;

namespace {

// A support side whose local override completes when the test says so, and which counts how
// often it was asked (each preparation is one EndSupportSession call at the service).
struct FakeSupport {
    bool active = false;
    int preparations = 0;
    std::unique_ptr<Promise<void>> pending;
    QStringList *journal = nullptr;

    SupportLocalActionRunner gate()
    {
        return SupportLocalActionRunner([this] { return active; }, [this]() -> Task<> {
            ++preparations;
            if (journal)
                journal->append(QStringLiteral("prepare"));
            pending = std::make_unique<Promise<void>>();
            const auto done = pending->future();
            co_await done;
            if (journal)
                journal->append(QStringLiteral("prepared"));
        });
    }
    void finish() { pending->setValue(); }
    void fail() { pending->setException(std::make_exception_ptr(std::runtime_error("drain failed"))); }
};

SupportLocalActionRunner::Action recordAs(QStringList &journal, QString name)
{
    return [&journal, name]() -> Task<> {
        journal.append(name);
        co_return;
    };
}

} // namespace

class TestSupportLocalActionRunner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void withoutSupportTheActionRunsAtOnce_data()
    {
        // A pending or approved request does not hold the player: the activity test is false.
        QTest::addColumn<bool>("active");
        QTest::addColumn<int>("preparations");
        QTest::newRow("no session / pending / approved") << false << 0;
        QTest::newRow("active or restoring") << true << 1;
    }
    void withoutSupportTheActionRunsAtOnce()
    {
        QFETCH(bool, active);
        QFETCH(int, preparations);
        FakeSupport support;
        support.active = active;
        auto gate = support.gate();
        QStringList journal;
        TaskProbe<> probe(gate.run(recordAs(journal, QStringLiteral("play"))));
        QCOMPARE(probe.done(), !active);
        QCOMPARE(gate.isPreparing(), active);
        if (active) {
            QVERIFY(journal.isEmpty());
            support.finish();
        }
        QVERIFY(probe.succeeded());
        QCOMPARE(journal, QStringList{QStringLiteral("play")});
        QCOMPARE(support.preparations, preparations);
        QVERIFY(!gate.isPreparing());
    }

    void quickActionsShareOneOverrideAndRunInOrderAfterIt()
    {
        // Two taps on play/pause, or every step of a volume drag, during an active session.
        FakeSupport support;
        support.active = true;
        QStringList journal;
        support.journal = &journal;
        auto gate = support.gate();
        TaskProbe<> first(gate.run(recordAs(journal, QStringLiteral("pause"))));
        TaskProbe<> second(gate.run(recordAs(journal, QStringLiteral("volume 0.4"))));
        TaskProbe<> third(gate.run(recordAs(journal, QStringLiteral("volume 0.5"))));
        QCOMPARE(support.preparations, 1);
        QVERIFY(!first.done() && !second.done() && !third.done());
        support.finish();
        QVERIFY(first.succeeded() && second.succeeded() && third.succeeded());
        QCOMPARE(journal, (QStringList{QStringLiteral("prepare"), QStringLiteral("prepared"),
                                       QStringLiteral("pause"), QStringLiteral("volume 0.4"),
                                       QStringLiteral("volume 0.5")}));
        // Once the session has ended the activity test is false: later actions run at once.
        support.active = false;
        TaskProbe<> later(gate.run(recordAs(journal, QStringLiteral("play"))));
        QVERIFY(later.succeeded());
        QCOMPARE(support.preparations, 1);
    }

    void aFailedPreparationFailsEveryWaiterAndTheNextActionTriesAgain()
    {
        FakeSupport support;
        support.active = true;
        auto gate = support.gate();
        QStringList journal;
        TaskProbe<> first(gate.run(recordAs(journal, QStringLiteral("next"))));
        TaskProbe<> second(gate.run(recordAs(journal, QStringLiteral("seek"))));
        support.fail();
        QVERIFY(first.failed() && second.failed());
        QCOMPARE(first.errorText(), QStringLiteral("drain failed"));
        QCOMPARE(second.errorText(), QStringLiteral("drain failed"));
        QVERIFY(journal.isEmpty());
        QVERIFY(!gate.isPreparing());

        // The failed preparation is forgotten, so the next action starts a fresh one.
        TaskProbe<> retry(gate.run(recordAs(journal, QStringLiteral("next"))));
        QCOMPARE(support.preparations, 2);
        support.finish();
        QVERIFY(retry.succeeded());
        QCOMPARE(journal, QStringList{QStringLiteral("next")});
    }

    void activityIsReadWhenAnActionStarts()
    {
        // An action that sees no session does not wait for a preparation another action started.
        FakeSupport support;
        support.active = true;
        auto gate = support.gate();
        QStringList journal;
        TaskProbe<> held(gate.run(recordAs(journal, QStringLiteral("shuffle"))));
        support.active = false;
        TaskProbe<> free(gate.run(recordAs(journal, QStringLiteral("mute"))));
        QVERIFY(free.succeeded());
        QCOMPARE(journal, QStringList{QStringLiteral("mute")});
        support.finish();
        QVERIFY(held.succeeded());
        QCOMPARE(journal, (QStringList{QStringLiteral("mute"), QStringLiteral("shuffle")}));
    }

    void theActionsFailureIsTheResult()
    {
        auto gate = SupportLocalActionRunner::passThrough();
        const QString text = test::failureOf(gate.run([]() -> Task<> {
            throw std::runtime_error("engine refused");
            co_return;
        }));
        QCOMPARE(text, QStringLiteral("engine refused"));
    }

    void aPreparationThatEndsAtOnceIsNotJoinedLater()
    {
        int preparations = 0;
        SupportLocalActionRunner gate([] { return true; }, [&preparations]() -> Task<> {
            ++preparations;
            co_return;
        });
        QStringList journal;
        test::await(gate.run(recordAs(journal, QStringLiteral("a"))));
        test::await(gate.run(recordAs(journal, QStringLiteral("b"))));
        QCOMPARE(preparations, 2);
        QCOMPARE(journal, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    }

    void aGateDestroyedDuringThePreparationStillRunsTheAction()
    {
        // The action belongs to whoever asked for it; the gate going away (the device scope being
        // rebuilt) must neither crash the waiting frame nor drop the action silently.
        FakeSupport support;
        support.active = true;
        QStringList journal;
        auto gate = std::make_unique<SupportLocalActionRunner>(support.gate());
        TaskProbe<> probe(gate->run(recordAs(journal, QStringLiteral("previous"))));
        gate.reset();
        support.finish();
        QVERIFY(probe.succeeded());
        QCOMPARE(journal, QStringList{QStringLiteral("previous")});
    }
};

QAVI_TEST_GUILESS_MAIN(TestSupportLocalActionRunner)
#include "tst_support_local_action_runner.moc"
