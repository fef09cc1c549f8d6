/*
 * Checks the slot that lets one holder at a time in, and what holders tell each other through it:
 * demand, committed bytes and recency refreshers. Holders are known by address, so a question
 * about others is asked with the caller's own pointer, whose entry is then left out. Withdrawing
 * clears everything a holder has put in, including its hold on the slot. Listeners run during the
 * call that causes the change, which is why counters are compared straight after it.
 */
#include "features/player/data/downloads/prefetch_runway_slot.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// A view that records the order in which refreshers touched it.
class RecordingView final : public CacheInstallationView {
public:
    bool has(const QString &) const override { return true; }
    // The co_return makes this a coroutine, so refreshers can co_await it like a real view even
    // though it never waits.
    Task<> touch(QString trackId) override
    {
        touched << trackId;
        co_return;
    }
    std::optional<qint64> entryBytes(const QString &) const override { return std::nullopt; }
    qint64 protectedBytes() const override { return 0; }
    qint64 totalBytes() const override { return 0; }
    qint64 maxBytes() const override { return 0; }
    QStringList touched;
};

// Only the address of an instance matters to the slot.
struct Holder {
    int unused = 0;
};

} // namespace

class TstPrefetchRunwaySlot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void acquireIsExclusiveAndReentrant()
    {
        PrefetchRunwaySlot slot;
        Holder a, b;
        int released = 0;
        auto remove = slot.addReleaseListener([&] { ++released; });
        QVERIFY(slot.tryAcquire(&a));
        // Acquiring again is not counted: the single release further down is enough to free the
        // slot for b.
        QVERIFY(slot.tryAcquire(&a));
        QVERIFY(!slot.tryAcquire(&b));
        slot.release(&b); // not the holder: nothing
        QCOMPARE(released, 0);
        QVERIFY(slot.isHeldBy(&a));
        slot.release(&a);
        QCOMPARE(released, 1);
        slot.release(&a); // already free
        QCOMPARE(released, 1);
        QVERIFY(slot.tryAcquire(&b));
        remove();
        // Calling a remover a second time must do nothing, and the last release then leaves the
        // counter at 1.
        remove();
        slot.release(&b);
        QCOMPARE(released, 1);
    }

    void holdersAreComparedByIdentity()
    {
        PrefetchRunwaySlot slot;
        Holder a, b; // equal values, different objects
        QVERIFY(slot.tryAcquire(&a));
        QVERIFY(!slot.tryAcquire(&b));
        slot.setDemand(&a, true);
        QVERIFY(slot.hasDemandFromOthers(&b));
        QVERIFY(!slot.hasDemandFromOthers(&a));
    }

    void listenersAreCalledOverACopyInOrder()
    {
        PrefetchRunwaySlot slot;
        Holder a;
        QStringList calls;
        // Declared before the first listener because that listener captures it by reference. It is
        // assigned once the second listener is registered, before release can call it.
        std::function<void()> removeSecond;
        auto removeFirst = slot.addReleaseListener([&] {
            calls << "first";
            removeSecond(); // still called this time
            (void)slot.addReleaseListener([&] { calls << "late"; }); // not called this time
        });
        removeSecond = slot.addReleaseListener([&] { calls << "second"; });
        QVERIFY(slot.tryAcquire(&a));
        slot.release(&a);
        QCOMPARE(calls, (QStringList{"first", "second"}));
    }

    void demandListenersFireOnlyOnChange()
    {
        PrefetchRunwaySlot slot;
        Holder a, b;
        int changes = 0;
        auto remove = slot.addDemandListener([&] { ++changes; });
        slot.setDemand(&a, true);
        // Repeating the same demand is no change, so listeners stay quiet.
        slot.setDemand(&a, true);
        QCOMPARE(changes, 1);
        QVERIFY(slot.hasDemand(&a));
        QVERIFY(!slot.hasDemandFromOthers(&a));
        slot.withdraw(&b); // no demand: no call
        QCOMPARE(changes, 1);
        slot.setDemand(&a, false);
        QCOMPARE(changes, 2);
        remove();
        slot.setDemand(&a, true);
        QCOMPARE(changes, 2);
    }

    void commitmentsOfOthersAreSummed()
    {
        PrefetchRunwaySlot slot;
        Holder a, b, c;
        QCOMPARE(slot.otherCommittedBytes(&a), qint64(0));
        slot.commit(&a, {100, 300});
        QCOMPARE(slot.otherCommittedBytes(&a), qint64(0));
        slot.commit(&b, {10, 30});
        slot.commit(&c, {1, 3});
        // A commitment is a pair of runway bytes and total committed bytes, and a new one replaces
        // the holder's old one. For a, the others then total 40 + 3 = 43 committed and 20 + 1 = 21
        // runway bytes.
        slot.commit(&b, {20, 40}); // replaces
        QCOMPARE(slot.otherCommittedBytes(&a), qint64(43));
        QCOMPARE(slot.otherRunwayBytes(&a), qint64(21));
        QCOMPARE(slot.otherCommittedBytes(&b), qint64(303));
        slot.withdraw(&c);
        QCOMPARE(slot.otherCommittedBytes(&a), qint64(40));
    }

    void withdrawFreesTheSlotAndForgetsTheHolder()
    {
        PrefetchRunwaySlot slot;
        Holder a, b;
        int released = 0, demand = 0;
        auto r1 = slot.addReleaseListener([&] { ++released; });
        auto r2 = slot.addDemandListener([&] { ++demand; });
        slot.commit(&a, {5, 7});
        slot.setDemand(&a, true);
        QVERIFY(slot.tryAcquire(&a));
        slot.withdraw(&a);
        QCOMPARE(released, 1);
        // One call came from setting the demand and one from withdrawing it.
        QCOMPARE(demand, 2);
        QVERIFY(slot.isFree());
        QCOMPARE(slot.otherCommittedBytes(&b), qint64(0));
        QVERIFY(!slot.hasDemandFromOthers(&b));
    }

    void refreshersOfOthersRunInRegistrationOrder()
    {
        PrefetchRunwaySlot slot;
        Holder a, b, c;
        slot.registerRecencyRefresh(&b, [](CacheInstallationView &view) -> Task<> { co_await view.touch("b1"); });
        slot.registerRecencyRefresh(&a, [](CacheInstallationView &view) -> Task<> { co_await view.touch("a1"); });
        slot.registerRecencyRefresh(&c, [](CacheInstallationView &view) -> Task<> { co_await view.touch("c1"); });
        // Registering again swaps the refresher but keeps the holder's place in the order: b2 runs
        // in place of b1, still ahead of c1. a's own refresher is skipped because a is the one
        // asking.
        slot.registerRecencyRefresh(&b, [](CacheInstallationView &view) -> Task<> { co_await view.touch("b2"); });
        RecordingView view;
        await(slot.refreshRecencyOfOthers(&a, view));
        QCOMPARE(view.touched, (QStringList{"b2", "c1"}));
        slot.withdraw(&c);
        view.touched.clear();
        await(slot.refreshRecencyOfOthers(&a, view));
        QCOMPARE(view.touched, (QStringList{"b2"}));
    }
};

QAVI_TEST_GUILESS_MAIN(TstPrefetchRunwaySlot)
#include "tst_prefetch_runway_slot.moc"
