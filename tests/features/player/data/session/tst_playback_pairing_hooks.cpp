// Sign-out's halt and slot release against the fake service on virtual time, and the unpair
// watcher over a token source.

#include "features/player/data/remote/playback_remote_datasource.h"
#include "features/player/data/remote/playback_repository.h"
#include "features/player/data/session/playback_pairing_hooks.h"
#include "features/player/data/session/playback_session_controller.h"
#include "qavi/music/v1/playback.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

// Full method paths, by which the fake service picks the reply for a request.
const QString kAcquire = QStringLiteral("/qavi.music.v1.PlaybackService/AcquirePlaybackSlot");
const QString kRelease = QStringLiteral("/qavi.music.v1.PlaybackService/ReleasePlaybackSlot");

// A player session that already holds a slot. The members refer to those above them, so their
// order matters: each is built after what it uses and destroyed before it.
struct SlotRig {
    FakeConnectService service;
    FakeApiTransport transport{service.baseUrl()};
    ManualTime time;
    InstalledLogger log;
    PlaybackRemoteDatasource remote{transport, transport};
    PlaybackRepositoryImpl repository{remote};
    PlaybackSessionController session{repository, time, log.logger.scoped(singleDeviceLogProvenance(std::nullopt))};
    QStringList steps;

    // Acquires the slot up front, so each test begins with a session to release. A failure is
    // fatal because QVERIFY would only return from the constructor and let the test go on without
    // a slot.
    SlotRig()
    {
        v1::AcquirePlaybackSlotResponse granted;
        granted.set_session_id("s1");
        // Queued before ensureSlot() sends its request, so the answer is there when the request
        // arrives.
        service.enqueue(kAcquire, FakeReply::message(granted));
        TaskProbe<PlaybackSlotAdmission> slot(session.ensureSlot(u"c1"_qs));
        if (!slot.waitDone(10s))
            qFatal("no slot");
    }

    // The closures hold a pointer to this rig and note their turn in steps, so the rig must
    // outlive the hook that runs them.
    SignOutPlaybackSteps signOutSteps()
    {
        SignOutPlaybackSteps out;
        // The session goes in as a parameter, not a capture: the inner lambda is a temporary that
        // is gone after the statement, while its coroutine may still be suspended. A reference
        // parameter lives on in the coroutine's frame.
        out.haltPlayer = [this] {
            steps << u"halt"_qs;
            // The halt starts the release without waiting, as the player does.
            [](PlaybackSessionController &slot) -> Task<> { co_await slot.end(); }(session);
        };
        // Hands back the task itself, so the hook can wait for it; this is the second end() of a
        // sign-out, after the halt's own.
        out.endSlot = [this] {
            steps << u"end"_qs;
            return session.end();
        };
        return out;
    }

    // Matches tag, level and exact text. If the message is reworded, the hanging-service test,
    // which expects one, shows it.
    int warnings() const
    {
        int count = 0;
        for (const auto &record : log.sink.records) {
            if (record.tag == u"device.logout" && record.level == LogLevel::warn &&
                record.message == u"playback slot was not released before sign-out")
                ++count;
        }
        return count;
    }
};

// Token states by a short name.
DeviceTokenState state(const QString &name)
{
    if (name == u"loading")
        return DeviceTokenState::loading();
    if (name == u"failed")
        return DeviceTokenState::failed();
    if (name == u"none")
        return DeviceTokenState::ready(std::nullopt);
    return DeviceTokenState::ready(name);
}

} // namespace

class TstPlaybackPairingHooks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void signOutWaitsForAnAnsweredRelease()
    {
        SlotRig rig;
        // A default reply rather than a queued one, since end() is called twice and the test does
        // not depend on how many requests that makes.
        rig.service.setDefault(kRelease, FakeReply::message(v1::ReleasePlaybackSlotResponse()));
        TaskProbe<> hook(haltPlaybackAndReleaseSlot(rig.signOutSteps(), rig.time,
                                                    rig.log.logger.scoped(singleDeviceLogProvenance(std::nullopt))));
        // The manual clock is never advanced here, so the hook can finish only through the
        // service's answer, not through its time limit.
        QVERIFY(hook.waitDone(10s));
        QVERIFY(hook.succeeded());
        QCOMPARE(rig.steps, (QStringList{u"halt"_qs, u"end"_qs}));
        QCOMPARE(rig.session.value(), PlaybackSessionState{});
        QCOMPARE(rig.warnings(), 0);
    }

    void signOutGoesOnAfterThreeSecondsWhenTheServiceHangs()
    {
        SlotRig rig;
        // The service does not answer within the test.
        rig.service.setDefault(kRelease, FakeReply::message(v1::ReleasePlaybackSlotResponse()).withDelay(60000));
        TaskProbe<> hook(haltPlaybackAndReleaseSlot(rig.signOutSteps(), rig.time,
                                                    rig.log.logger.scoped(singleDeviceLogProvenance(std::nullopt))));
        // The first request is the rig's acquire, the second a release. Waiting for it makes sure
        // the release is under way before the clock moves.
        QVERIFY(QTest::qWaitFor([&] { return rig.service.requests().size() >= 2; }, 10000));
        // Tests the limit from both sides: still waiting at 2.999 s, finished once the last
        // millisecond is added.
        rig.time.advance(3s - 1ms);
        QVERIFY(!hook.done());
        rig.time.advance(1ms);
        QVERIFY(hook.waitDone(5s));
        QVERIFY(hook.succeeded());
        QCOMPARE(rig.warnings(), 1);
        // Sign-out has gone on, but the session still holds its id, because the release itself is
        // only given up later.
        QVERIFY(rig.session.value().sessionId.has_value());

        // The release gives up under its own limit and empties the slot state; its request is
        // aborted, so nothing stays waiting on the silent service (the sanitizer build's leak
        // check sees a call left behind) once the loop has turned.
        rig.time.advance(PlaybackSessionController::kRequestLimit);
        QVERIFY(QTest::qWaitFor([&] { return !rig.session.value().sessionId.has_value(); }, 5000));
        QTest::qWait(100);
    }

    void signOutWithoutAPlayerReturnsAtOnce()
    {
        ManualTime time;
        InstalledLogger log;
        // With no steps set there is nothing to wait for, so the hook must be done at once; done()
        // is checked without turning the event loop.
        TaskProbe<> hook(haltPlaybackAndReleaseSlot({}, time, log.logger.scoped(singleDeviceLogProvenance(std::nullopt))));
        QVERIFY(hook.done() && hook.succeeded());
    }

    // Only a ready state without a token counts as cleared, and only after a token was known. A
    // rebuild needs a token that follows such an empty state; loading and failed cause neither.
    void unpairWatcher_data()
    {
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<int>("releases");
        QTest::addColumn<int>("rebuilds");
        QTest::newRow("first load with a token") << QStringList{u"loading"_qs, u"tok1"_qs} << 0 << 0;
        QTest::newRow("token swapped") << QStringList{u"tok1"_qs, u"tok2"_qs} << 0 << 0;
        QTest::newRow("cleared") << QStringList{u"tok1"_qs, u"none"_qs} << 1 << 0;
        QTest::newRow("cleared then stored") << QStringList{u"tok1"_qs, u"none"_qs, u"tok2"_qs} << 1 << 1;
        // No token was known before "none", so nothing is released, yet the token after it still
        // asks for a rebuild.
        QTest::newRow("first load without, then paired") << QStringList{u"loading"_qs, u"none"_qs, u"tok1"_qs} << 0 << 1;
        QTest::newRow("unreadable in between") << QStringList{u"tok1"_qs, u"failed"_qs, u"tok1"_qs} << 0 << 0;
        // The token known before the failed read is remembered through both unreadable states, so
        // "none" still releases once.
        QTest::newRow("cleared after an unreadable spell")
            << QStringList{u"tok1"_qs, u"failed"_qs, u"loading"_qs, u"none"_qs} << 1 << 0;
        QTest::newRow("first read failed, then a token") << QStringList{u"failed"_qs, u"tok1"_qs} << 0 << 0;
    }

    void unpairWatcher()
    {
        QFETCH(QStringList, states);
        QFETCH(int, releases);
        QFETCH(int, rebuilds);
        // The first state is in place before the watcher exists, so it is the starting point and
        // not a change; the rest arrive through set().
        DeviceTokenValue tokens(state(states.first()));
        QStringList steps;
        // steps is declared before the watcher, so it outlives the closures that write to it by
        // reference.
        UnpairPlaybackWatcher watcher(tokens, [&]() -> std::optional<DevicePlaybackSessionSteps> {
            DevicePlaybackSessionSteps s;
            s.clearStation = [&] { steps << u"station"_qs; };
            s.resetPlaybackOptions = [&] { steps << u"options"_qs; };
            s.releasePairingSelection = [&]() -> Task<> {
                steps << u"release"_qs;
                co_return;
            };
            s.resetIssueDisplay = [&] { steps << u"issues"_qs; };
            s.reloadSelection = [&]() -> Task<> {
                steps << u"reload"_qs;
                co_return;
            };
            return s;
        });
        // The event loop is not turned between these changes and the checks, so all the steps must
        // have run by the time set() returns. The fake tasks allow that, as they never suspend.
        for (const QString &next : states.mid(1))
            tokens.set(state(next));
        QCOMPARE(watcher.releases(), releases);
        QCOMPARE(watcher.rebuilds(), rebuilds);
        // Puts all releases before all rebuilds, which fits because no row has a rebuild ahead of
        // a release. Within a release the order of the four steps is checked too.
        QStringList expected;
        for (int i = 0; i < releases; ++i)
            expected << u"station"_qs << u"options"_qs << u"release"_qs << u"issues"_qs;
        for (int i = 0; i < rebuilds; ++i)
            expected << u"reload"_qs;
        QCOMPARE(steps, expected);
    }

    void unpairWithoutADeviceSessionDoesNothingElse()
    {
        DeviceTokenValue tokens(state(u"tok1"_qs));
        // The watcher is offered no steps to run, yet the cleared token is still counted as a
        // release.
        UnpairPlaybackWatcher watcher(tokens, [] { return std::optional<DevicePlaybackSessionSteps>(); });
        tokens.set(state(u"none"_qs));
        QCOMPARE(watcher.releases(), 1);
    }
};

QAVI_TEST_GUILESS_MAIN(TstPlaybackPairingHooks)
#include "tst_playback_pairing_hooks.moc"
