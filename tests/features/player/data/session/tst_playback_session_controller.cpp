// The playback slot session against the fake service: one request at a time, reuse, release,
// and every failure turned into an admission outcome.

#include "features/player/data/remote/playback_remote_datasource.h"
#include "features/player/data/remote/playback_repository.h"
#include "features/player/data/session/playback_session_controller.h"
#include "qavi/music/v1/playback.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;

namespace {

const QString kAcquire = QStringLiteral("/qavi.music.v1.PlaybackService/AcquirePlaybackSlot");
const QString kRelease = QStringLiteral("/qavi.music.v1.PlaybackService/ReleasePlaybackSlot");

// Builds a successful acquire answer that carries only a session id; the tests queue one for each
// acquire they expect to succeed.
FakeReply granted(const std::string &sessionId)
{
    v1::AcquirePlaybackSlotResponse response;
    response.set_session_id(sessionId);
    return FakeReply::message(response);
}

// Members are built from top to bottom and each later one refers to earlier ones: the transport
// needs the service's base URL, and the session needs repository, time and log. Destruction runs
// in reverse, so the session goes first, while everything it was given still exists. Keep this
// order when adding a member.
struct Fixture {
    FakeConnectService service;
    FakeApiTransport transport{service.baseUrl()};
    ManualTime time;
    InstalledLogger log;
    PlaybackRemoteDatasource remote{transport, transport};
    PlaybackRepositoryImpl repository{remote};
    // Held by pointer so that a test can destroy the session early while the service, transport
    // and log live on to show what disposal does.
    std::unique_ptr<PlaybackSessionController> session = std::make_unique<PlaybackSessionController>(
        repository, time, log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));

    // Releases succeed unless a test queues another reply, so most tests script only the acquires.
    Fixture() { service.setDefault(kRelease, FakeReply::message(v1::ReleasePlaybackSlotResponse())); }

    template<typename T>
    static bool finish(TaskProbe<T> &probe)
    {
        return probe.waitDone(std::chrono::seconds(10));
    }

    // Runs one ensureSlot call to its end. It throws when the task is unfinished or failed, so
    // value() is dereferenced only after a completed run. Tests that need two overlapping calls,
    // or a look before completion, create their own probe instead.
    PlaybackSlotAdmission ensure(const QString &channelId)
    {
        TaskProbe<PlaybackSlotAdmission> probe(session->ensureSlot(channelId));
        if (!finish(probe) || probe.failed())
            throw std::runtime_error("ensureSlot did not complete");
        return *probe.value();
    }

    // The paths and ids of the requests, in the order the service received them.
    QStringList wire() const
    {
        QStringList seen;
        for (const auto &request : service.requests()) {
            if (request.path == kAcquire) {
                v1::AcquirePlaybackSlotRequest message;
                message.ParseFromString(request.message().toStdString());
                seen << u"acquire " + QString::fromStdString(message.channel_id());
            } else if (request.path == kRelease) {
                v1::ReleasePlaybackSlotRequest message;
                message.ParseFromString(request.message().toStdString());
                seen << u"release " + QString::fromStdString(message.session_id());
            }
        }
        return seen;
    }

    // Replies not yet given back: each call deletes its reply once it has ended.
    qsizetype repliesInFlight() { return transport.network().findChildren<QNetworkReply *>().size(); }

    // Counts records by tag and by the whole message; the level is not compared.
    int warningsWith(const QString &text) const
    {
        int count = 0;
        for (const auto &record : log.sink.records)
            count += record.tag == u"player.session" && record.message == text;
        return count;
    }
};

} // namespace

class TestPlaybackSessionController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // With no slot held, neither an empty channel nor end() has anything to ask of the service.
    // Both requests() checks are needed: the first covers ensureSlot, the second covers end(). The
    // end probe is checked without waiting, so end() must complete at once here.
    void anEmptyChannelNeedsNoSlot()
    {
        Fixture f;
        QCOMPARE(f.ensure(QString()), PlaybackSlotAdmission(PlaybackSlotChannelLess{}));
        QVERIFY(f.service.requests().empty());
        TaskProbe<> end(f.session->end());
        QVERIFY(end.done());
        QVERIFY(f.service.requests().empty());
    }

    // The second call starts before the first has its answer. It has to wait its turn and then
    // find A's slot already held, which is why a single queued reply serves both calls and the
    // wire shows one acquire.
    void theSameChannelReusesItsSlot()
    {
        Fixture f;
        f.service.enqueue(kAcquire, granted("s-1"));
        TaskProbe<PlaybackSlotAdmission> first(f.session->ensureSlot(QStringLiteral("A")));
        TaskProbe<PlaybackSlotAdmission> second(f.session->ensureSlot(QStringLiteral("A")));
        // Waiting for the second call is enough: calls finish in order, so the first has its value
        // too when it is read below.
        QVERIFY(Fixture::finish(second));
        QCOMPARE(*first.value(), PlaybackSlotAdmission(PlaybackSlotAcquired{QStringLiteral("s-1")}));
        QCOMPARE(*second.value(), PlaybackSlotAdmission(PlaybackSlotAcquired{QStringLiteral("s-1")}));
        QCOMPARE(f.wire(), QStringList{QStringLiteral("acquire A")});
        QCOMPARE(f.session->value(), (PlaybackSessionState{QStringLiteral("A"), QStringLiteral("s-1")}));
        QCOMPARE(f.log.sink.records.back().message, QStringLiteral("playback slot acquired for A"));
    }

    // Changing channel gives the old slot back before the new one is requested, so the wire reads
    // acquire A, release s-A, acquire B. If the calls overlapped, B's quick answer could overtake
    // A's, which is held back by 200 ms.
    void aThenBRunInOrderOnOneChain()
    {
        Fixture f;
        // A's answer is slow; B must wait for it and for A's release.
        f.service.enqueue(kAcquire, granted("s-A").withDelay(200));
        f.service.enqueue(kAcquire, granted("s-B"));
        TaskProbe<PlaybackSlotAdmission> a(f.session->ensureSlot(QStringLiteral("A")));
        TaskProbe<PlaybackSlotAdmission> b(f.session->ensureSlot(QStringLiteral("B")));
        QVERIFY(Fixture::finish(b));
        // Not waited for separately: B can only be done after A.
        QVERIFY(a.done());
        QCOMPARE(f.wire(), (QStringList{QStringLiteral("acquire A"), QStringLiteral("release s-A"), QStringLiteral("acquire B")}));
        QCOMPARE(*b.value(), PlaybackSlotAdmission(PlaybackSlotAcquired{QStringLiteral("s-B")}));
        QCOMPARE(f.session->value(), (PlaybackSessionState{QStringLiteral("B"), QStringLiteral("s-B")}));
    }

    void anUnansweredAcquireIsTransient()
    {
        Fixture f;
        // The answer would take 60 real seconds, far beyond the test's own waits, so only the
        // session's time limit can end this call.
        f.service.enqueue(kAcquire, granted("late").withDelay(60000));
        TaskProbe<PlaybackSlotAdmission> probe(f.session->ensureSlot(QStringLiteral("A")));
        // Manual time moves only after the service has the request; what runs out is then the wait
        // for the answer and not some earlier step.
        QVERIFY(QTest::qWaitFor([&] { return !f.service.requests().empty(); }, 5000));
        f.time.advance(std::chrono::seconds(30));
        // Checked without another wait: moving the clock by 30 seconds must itself settle the
        // call.
        QVERIFY(probe.done());
        QVERIFY(std::holds_alternative<PlaybackSlotTransientFailure>(*probe.value()));
        QCOMPARE(f.session->value(), PlaybackSessionState{});
        QCOMPARE(f.warningsWith(QStringLiteral("acquireSlot failed for A")), 1);
    }

    // The code travels as an int column and is cast back to ConnectCode in the test. A refusal by
    // the service (permission denied, not found) counts as a denial, while a service that cannot
    // answer properly (unavailable, internal) counts as transient.
    void refusalsAreDenialsAndOutagesTransient_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("denied");
        QTest::newRow("permission denied") << int(ConnectCode::permissionDenied) << true;
        QTest::newRow("not found") << int(ConnectCode::notFound) << true;
        QTest::newRow("unavailable") << int(ConnectCode::unavailable) << false;
        QTest::newRow("internal") << int(ConnectCode::internal) << false;
    }
    void refusalsAreDenialsAndOutagesTransient()
    {
        QFETCH(int, code);
        QFETCH(bool, denied);
        Fixture f;
        f.service.enqueue(kAcquire, FakeReply::error(ConnectCode(code), QStringLiteral("no")));
        const auto admission = f.ensure(QStringLiteral("A"));
        // Both alternatives are checked with opposite expectations, so an admission of some third
        // kind fails in either case. For "not found", denied is true: the first check expects a
        // match and the second expects none.
        QCOMPARE(std::holds_alternative<PlaybackSlotAuthoritativeDenied>(admission), denied);
        QCOMPARE(std::holds_alternative<PlaybackSlotTransientFailure>(admission), !denied);
        QCOMPARE(f.session->value(), PlaybackSessionState{});
        // A later call for the same channel asks again.
        f.service.enqueue(kAcquire, granted("s-2"));
        QCOMPARE(f.ensure(QStringLiteral("A")), PlaybackSlotAdmission(PlaybackSlotAcquired{QStringLiteral("s-2")}));
    }

    // An empty channel while a slot is held clears the state and answers at once; the release goes
    // on behind it. Since nobody waits for that release, its failure shows up only as a log record
    // and does not change the admission.
    void aChannelLessStartReleasesInTheBackground()
    {
        Fixture f;
        f.service.enqueue(kAcquire, granted("s-1"));
        f.ensure(QStringLiteral("A"));
        // Takes precedence over the fixture's default success for this one release.
        f.service.enqueue(kRelease, FakeReply::error(ConnectCode::unavailable, QStringLiteral("down")));
        // Attached after A's slot was acquired, so the spy counts just the change to the empty
        // state.
        QSignalSpy changed(f.session.get(), &ValueNotifierBase::changed);
        TaskProbe<PlaybackSlotAdmission> probe(f.session->ensureSlot(QString()));
        // Answered and emptied before the service has even seen the release.
        QVERIFY(probe.done());
        QCOMPARE(*probe.value(), PlaybackSlotAdmission(PlaybackSlotChannelLess{}));
        QCOMPARE(f.session->value(), PlaybackSessionState{});
        QCOMPARE(changed.size(), 1);
        // Once the failure is logged the service has seen the release, so the wire can be compared
        // without a further wait.
        QVERIFY(QTest::qWaitFor([&] { return f.warningsWith(QStringLiteral("releaseSlot failed for s-1")) == 1; }, 5000));
        QCOMPARE(f.wire(), (QStringList{QStringLiteral("acquire A"), QStringLiteral("release s-1")}));
    }

    // Unlike the channel-less start, end() finishes only after the release was sent: the wire is
    // read straight after it, with no polling.
    void endGivesTheSlotBack()
    {
        Fixture f;
        f.service.enqueue(kAcquire, granted("s-1"));
        f.ensure(QStringLiteral("A"));
        TaskProbe<> end(f.session->end());
        QVERIFY(Fixture::finish(end));
        QCOMPARE(f.session->value(), PlaybackSessionState{});
        QCOMPARE(f.wire(), (QStringList{QStringLiteral("acquire A"), QStringLiteral("release s-1")}));
    }

    // The destructor cannot wait, so the release has to outlive the session that started it. The
    // test polls for the second request, then for the reply object to be deleted, which shows that
    // the call was not left hanging.
    void disposalReleasesAHeldSlot()
    {
        Fixture f;
        f.service.enqueue(kAcquire, granted("s-9"));
        f.ensure(QStringLiteral("A"));
        // The pointer is null from here on; the remaining checks use only the service and the
        // transport.
        f.session.reset();
        QVERIFY(QTest::qWaitFor([&] { return f.wire().size() == 2; }, 5000));
        QCOMPARE(f.wire().last(), QStringLiteral("release s-9"));
        // Nobody awaits that release, yet it runs to its end and gives its reply back.
        QVERIFY(QTest::qWaitFor([&] { return f.repliesInFlight() == 0; }, 5000));
    }
};

// The class with Q_OBJECT is defined in a source file, so moc's output has to be included here,
// after the class definition.
QAVI_TEST_GUILESS_MAIN(TestPlaybackSessionController)
#include "tst_playback_session_controller.moc"
