/*
 * Checks how HostOutputRecovery rebuilds a player's runtime after its output was lost, and when it
 * resumes playback. Host supplies the hooks over a real OutputRoutingStore and writes each call to
 * a journal, so most expectations are an exact order of rebuild, resume, discard, failed and
 * waiting. A request starts an attempt, the rebuild returns the route generation it verified, and
 * that is compared with the store's current one. Tests script the outcomes in advance and use
 * promises to stop an attempt midway, then drain the event loop before looking at the result.
 */
#include "core/async/promise.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/coordinator/host_output_recovery.h"
#include "features/playback_host/presentation/models/host_setup_models.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/runtime/device_runtime_failures.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QStringList>
#include <QTest>

#include <deque>

using namespace qavi;

namespace {

const QString kDevice = QStringLiteral("device-a");
const QString kDesk = QStringLiteral("pulse/alsa_output.desk");

// How one scripted rebuild ends.
enum class Rebuilt {
    current,     // the route it verified is the current one
    overtaken,   // the route moved on to a later generation meanwhile
    outputGone,  // it failed: the output went away again
    otherFailure // it failed for another reason
};

// The host's side of the recovery, over the real routing store: the rebuild verifies the device's
// route as the coordinator's restart does, and may wait for a gate the test opens.
struct Host {
    // Declared before routing, which is constructed from it.
    test::ManualTime time;
    OutputRoutingStore routing{time};
    // One line per hook call, a word followed by the device id, in call order.
    QStringList journal;
    // Taken from the front, one per rebuild; once empty, rebuilds end as current.
    std::deque<Rebuilt> outcomes;
    std::shared_ptr<Promise<void>> gate;
    bool answerKeepWaiting = false;
    // When set, the discard hook throws it after writing its journal line.
    std::exception_ptr discardFailure;
    // Declared last so that it is destroyed first, while the members its hooks use still exist.
    // Those hooks capture this, so a Host must stay where it was built.
    std::unique_ptr<HostOutputRecovery> recovery;

    Host()
    {
        const PlaybackHostDeviceId device = PlaybackHostDeviceId::parse(kDevice);
        const EndpointId desk = EndpointId::parse(kDesk);
        // Reserving and then verifying gives the device an established route to a present output,
        // so a request can go straight to a rebuild.
        routing.reserve({device, desk}, {desk, EndpointPresence::present});
        routing.verifyAndContinue(device, {desk});

        HostOutputRecoveryHooks hooks;
        hooks.routeStateFor = [this](const QString &deviceId) {
            return routing.stateFor(PlaybackHostDeviceId::parse(deviceId));
        };
        hooks.rebuild = [this](QString deviceId) { return rebuild(std::move(deviceId)); };
        // The journal line is written before the result, and the token is ignored: a resume here
        // succeeds at once.
        hooks.resume = [this](QString deviceId, CancellationToken) -> Task<bool> {
            journal << u"resume " + deviceId;
            co_return true;
        };
        hooks.discard = [this](QString deviceId) -> Task<> {
            journal << u"discard " + deviceId;
            if (discardFailure)
                std::rethrow_exception(discardFailure);
            co_return;
        };
        // The return value tells the recovery whether the output is merely gone. True keeps the
        // wish to resume, and false drops it; only an outputUnavailable presentation failure gives
        // true.
        hooks.failed = [this](const QString &deviceId, std::exception_ptr error) {
            journal << u"failed " + deviceId + u": " + describeException(error);
            try {
                std::rethrow_exception(error);
            } catch (const HostPresentationFailure &failure) {
                return failure.kind() == HostPresentationFailureKind::outputUnavailable;
            } catch (...) {
                return false;
            }
        };
        hooks.waiting = [this](const QString &deviceId) { journal << u"waiting " + deviceId; };
        recovery = std::make_unique<HostOutputRecovery>(std::move(hooks));
    }

    Task<RoutingGeneration> rebuild(QString deviceId)
    {
        // Written before the gate, so a held rebuild already counts as started.
        journal << u"rebuild " + deviceId;
        if (gate) {
            // Clears the member so that only this rebuild waits, and the local copy keeps the
            // promise alive until it is released.
            const auto waiting = std::exchange(gate, nullptr);
            co_await waiting->future();
        }
        // Chosen after the gate opens, so the outcome is used up when the rebuild ends and not
        // when it starts.
        const Rebuilt outcome = outcomes.empty() ? Rebuilt::current : outcomes.front();
        if (!outcomes.empty())
            outcomes.pop_front();
        const PlaybackHostDeviceId device = PlaybackHostDeviceId::parse(deviceId);
        const EndpointId desk = EndpointId::parse(kDesk);
        switch (outcome) {
        case Rebuilt::outputGone:
            throw HostPresentationFailure(HostPresentationFailureKind::outputUnavailable);
        case Rebuilt::otherFailure:
            throw StateError(QStringLiteral("the runtime could not be started"));
        // Verifies twice and returns the generation of the first. The store has by then moved on
        // to the second, so the returned generation is out of date.
        case Rebuilt::overtaken: {
            const ActivationRequest mine = routing.verifyAndContinue(device, {desk});
            routing.verifyAndContinue(device, {desk});
            co_return mine.generation;
        }
        case Rebuilt::current:
            break;
        }
        const ActivationRequest request = routing.verifyAndContinue(device, {desk});
        co_return request.generation;
    }

    // Call it before the request it should hold. The caller needs the returned pointer, because
    // the rebuild clears the member when it begins to wait.
    std::shared_ptr<Promise<void>> holdNextRebuild()
    {
        gate = std::make_shared<Promise<void>>();
        return gate;
    }

    // Matches on the start of the line, so a bare word such as "rebuild" counts that hook for any
    // device.
    int count(const QString &prefix) const
    {
        return int(std::count_if(journal.begin(), journal.end(), [&](const QString &line) { return line.startsWith(prefix); }));
    }
};

} // namespace

Q_DECLARE_METATYPE(Rebuilt)

class TestHostOutputRecovery : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void anAbsentOutputOnlyWaits()
    {
        Host host;
        // The route still names the desk, but the store now knows the output is missing; the
        // request must end in waiting, without a rebuild.
        host.routing.reportAvailability({EndpointId::parse(kDesk), EndpointPresence::missing});
        host.recovery->wantResume(kDevice);
        host.recovery->request(kDevice);
        test::drainEvents();
        QCOMPARE(host.journal, QStringList{u"waiting " + kDevice});
        QVERIFY(!host.recovery->isRecovering(kDevice));
        // The wish to resume outlives the wait.
        QVERIFY(host.recovery->isResumeWanted(kDevice));

        // The output returns; the next request rebuilds and resumes.
        host.routing.reportAvailability({EndpointId::parse(kDesk), EndpointPresence::present});
        // Nothing in this setup connects the store to the recovery, so the test makes the request
        // that follows the output's return.
        host.recovery->request(kDevice);
        test::drainEvents();
        QCOMPARE(host.journal, (QStringList{u"waiting " + kDevice, u"rebuild " + kDevice, u"resume " + kDevice}));
    }

    // However the attempt ends, any number of requests made while it ran cause exactly one more.
    void requestsDuringAnAttemptMakeExactlyOneMore_data()
    {
        QTest::addColumn<Rebuilt>("first");
        QTest::addColumn<int>("requests");
        QTest::newRow("rebuilt, one request") << Rebuilt::current << 1;
        QTest::newRow("rebuilt, two requests") << Rebuilt::current << 2;
        QTest::newRow("rebuilt, five requests") << Rebuilt::current << 5;
        QTest::newRow("output gone again, two requests") << Rebuilt::outputGone << 2;
        QTest::newRow("failed otherwise, two requests") << Rebuilt::otherFailure << 2;
        // An overtaken rebuild would try again even without requests. That retry and the requests
        // made meanwhile share one attempt, so the total is two and not three.
        QTest::newRow("overtaken, two requests") << Rebuilt::overtaken << 2;
    }
    void requestsDuringAnAttemptMakeExactlyOneMore()
    {
        QFETCH(Rebuilt, first);
        QFETCH(int, requests);
        Host host;
        // The second outcome is current, so the follow-up attempt ends cleanly and no third one is
        // due.
        host.outcomes = {first, Rebuilt::current};
        const auto gate = host.holdNextRebuild();
        host.recovery->request(kDevice);
        // The request runs as far as the gate before returning, so the device is already
        // recovering without any event being processed.
        QVERIFY(host.recovery->isRecovering(kDevice));
        for (int i = 0; i < requests; ++i)
            host.recovery->request(kDevice);
        // The extra requests are only remembered while the first attempt is held.
        QCOMPARE(host.count(QStringLiteral("rebuild")), 1);

        gate->setValue();
        test::drainEvents();
        QCOMPARE(host.count(QStringLiteral("rebuild")), 2);
        QVERIFY(!host.recovery->isRecovering(kDevice));
    }

    void aRebuildOvertakenByANewerRouteTriesAgainAtOnce()
    {
        Host host;
        // One request leads to three rebuilds: the first two return outdated generations, the
        // third matches. The resume waits for the match and so happens once.
        host.outcomes = {Rebuilt::overtaken, Rebuilt::overtaken, Rebuilt::current};
        host.recovery->wantResume(kDevice);
        host.recovery->request(kDevice);
        test::drainEvents();
        QCOMPARE(host.journal, (QStringList{u"rebuild " + kDevice, u"rebuild " + kDevice, u"rebuild " + kDevice,
                                            u"resume " + kDevice}));
    }

    // A rebuild that fails because the output went away again keeps the wish to resume; any other
    // failure drops it.
    void theResumeWishAfterAFailedRebuild_data()
    {
        QTest::addColumn<Rebuilt>("failure");
        QTest::addColumn<bool>("resumes");
        QTest::newRow("output gone again") << Rebuilt::outputGone << true;
        QTest::newRow("another failure") << Rebuilt::otherFailure << false;
    }
    void theResumeWishAfterAFailedRebuild()
    {
        QFETCH(Rebuilt, failure);
        QFETCH(bool, resumes);
        Host host;
        // Only the first rebuild is scripted to fail; the one after the second request finds no
        // entry and succeeds.
        host.outcomes = {failure};
        host.recovery->wantResume(kDevice);
        host.recovery->request(kDevice);
        test::drainEvents();
        QCOMPARE(host.count(QStringLiteral("failed")), 1);
        QCOMPARE(host.recovery->isResumeWanted(kDevice), resumes);

        host.recovery->request(kDevice);
        test::drainEvents();
        QCOMPARE(host.count(QStringLiteral("rebuild")), 2);
        // The wish was expressed once, before the failure. Whether the later successful rebuild
        // resumes therefore depends on what the failure did with it.
        QCOMPARE(host.count(QStringLiteral("resume")), resumes ? 1 : 0);
    }

    // A device that did not ask to resume stays as the rebuild left it.
    void onlyADeviceThatAskedResumes()
    {
        Host host;
        host.recovery->request(kDevice);
        test::drainEvents();
        QCOMPARE(host.journal, QStringList{u"rebuild " + kDevice});
    }

    // Asked again while it resumed: the next attempt resumes again.
    void aRequestDuringTheResumeKeepsTheWishForTheNextAttempt()
    {
        Host host;
        auto resumed = std::make_shared<Promise<void>>();
        // Replaces the default recovery, since this test needs a resume that can pause. The lambda
        // is called on the spot and only fills in the hooks.
        host.recovery = std::make_unique<HostOutputRecovery>([&host, resumed] {
            HostOutputRecoveryHooks h;
            h.routeStateFor = [&host](const QString &id) { return host.routing.stateFor(PlaybackHostDeviceId::parse(id)); };
            h.rebuild = [&host](QString id) { return host.rebuild(std::move(id)); };
            h.resume = [&host, resumed](QString id, CancellationToken) -> Task<bool> {
                host.journal << u"resume " + id;
                // The line above has already been added, so the count is 1 during the first
                // resume, which waits; the second sees 2 and passes.
                if (host.count(QStringLiteral("resume")) == 1)
                    co_await resumed->future();
                co_return true;
            };
            h.discard = [](QString) -> Task<> { co_return; };
            h.failed = [](const QString &, std::exception_ptr) { return false; };
            h.waiting = [](const QString &) {};
            return h;
        }());
        host.recovery->wantResume(kDevice);
        host.recovery->request(kDevice);
        // The rebuild has no gate, so the request gets as far as the paused resume before it
        // returns.
        QCOMPARE(host.count(QStringLiteral("resume")), 1);
        host.recovery->request(kDevice);
        resumed->setValue();
        test::drainEvents();
        // The second resume comes from the same single wish, which the request in the middle of
        // the first one kept alive.
        QCOMPARE(host.journal, (QStringList{u"rebuild " + kDevice, u"resume " + kDevice, u"rebuild " + kDevice,
                                            u"resume " + kDevice}));
    }

    // Closing lets the running attempt finish its step: a device rebuilt after the close is shut
    // down again, what fails then is kept, and nothing new starts.
    void closingDiscardsWhatIsRebuiltAfterIt_data()
    {
        QTest::addColumn<bool>("discardFails");
        QTest::newRow("discarded") << false;
        QTest::newRow("the discard fails") << true;
    }
    void closingDiscardsWhatIsRebuiltAfterIt()
    {
        QFETCH(bool, discardFails);
        Host host;
        if (discardFails)
            host.discardFailure = std::make_exception_ptr(StateError(QStringLiteral("the runtime did not stop")));
        // Held so that the close falls between the start and the end of the rebuild.
        const auto gate = host.holdNextRebuild();
        host.recovery->wantResume(kDevice);
        host.recovery->request(kDevice);
        test::TaskProbe<> closing(host.recovery->close());
        // Closing waits for the running attempt, so it stays unfinished while the gate is shut.
        QVERIFY(!closing.done());
        // Both this request and the wish for device-b arrive after the close and must have no
        // effect.
        host.recovery->request(kDevice);
        host.recovery->wantResume(QStringLiteral("device-b"));

        gate->setValue();
        test::drainEvents();
        // Closing succeeds even when the discard fails; the error is available from
        // errorsAfterClose() instead.
        QVERIFY(closing.succeeded());
        // The wish for device-a was set before the close, yet the rebuilt device is discarded and
        // not resumed.
        QCOMPARE(host.journal, (QStringList{u"rebuild " + kDevice, u"discard " + kDevice}));
        QCOMPARE(host.recovery->errorsAfterClose().size(), size_t(discardFails ? 1 : 0));
        QVERIFY(!host.recovery->isResumeWanted(QStringLiteral("device-b")));

        // A request after the close has finished is ignored as well, so the rebuild count stays at
        // one.
        host.recovery->request(kDevice);
        test::drainEvents();
        QCOMPARE(host.count(QStringLiteral("rebuild")), 1);
    }

    // The old runtime of a rebuild that ends after the close could not be torn down: its cause is
    // kept among the errors after close.
    void aTeardownFailureAfterTheCloseIsKept()
    {
        Host host;
        // A shutdown failure holding one failed operation. The same pointer is thrown inside the
        // wrapper below and compared at the end.
        const std::exception_ptr cause =
            std::make_exception_ptr(DeviceRuntimeShutdownException({DeviceRuntimeOperationFailure{
                QStringLiteral("drainSources"), std::make_exception_ptr(StateError(QStringLiteral("stuck")))}}));
        auto gate = std::make_shared<Promise<void>>();
        HostOutputRecoveryHooks hooks;
        QStringList failed;
        hooks.routeStateFor = [&host](const QString &id) { return host.routing.stateFor(PlaybackHostDeviceId::parse(id)); };
        // Waits first, so that the teardown failure is raised only after close() has been called.
        hooks.rebuild = [gate, cause](QString) -> Task<RoutingGeneration> {
            co_await gate->future();
            throw RecoveryTeardownFailure(cause);
            co_return RoutingGeneration{};
        };
        hooks.resume = [](QString, CancellationToken) -> Task<bool> { co_return true; };
        hooks.discard = [](QString) -> Task<> { co_return; };
        // Keeps the described error rather than a journal line, because the test checks its
        // wording.
        hooks.failed = [&failed](const QString &id, std::exception_ptr error) {
            failed << id + u": " + describeException(error);
            return false;
        };
        hooks.waiting = [](const QString &) {};
        HostOutputRecovery recovery(std::move(hooks));
        recovery.request(kDevice);
        test::TaskProbe<> closing(recovery.close());
        gate->setValue();
        test::drainEvents();
        QVERIFY(closing.succeeded());
        QCOMPARE(recovery.errorsAfterClose().size(), size_t(1));
        // What is kept is the cause itself, without the RecoveryTeardownFailure around it.
        QCOMPARE(describeException(recovery.errorsAfterClose().front()), describeException(cause));
        QCOMPARE(failed.size(), 1);
        // The failed hook, in contrast, gets the wrapped error, and gets it once even though the
        // recovery is closing.
        QVERIFY2(failed.front().contains(u"RecoveryTeardownFailure(" + describeException(cause) + u")"),
                 qPrintable(failed.front()));
    }

    // Runs whatever the last test left queued before the application object goes away.
    void cleanupTestCase() { test::drainEvents(); }
};

QAVI_TEST_GUILESS_MAIN(TestHostOutputRecovery)
#include "tst_host_output_recovery.moc"
