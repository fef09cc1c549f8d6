// The process's monitor of the sound server's outputs outlives a question the server never answers.
// The server is a PulseAudio daemon of the test's own behind a proxy that, once told, swallows what
// clients ask while their connections stay open; a change made on the daemon's own socket makes the
// monitor ask, and the client library ends the unanswered question after its own reply timeout. The
// process must live through that end, and the monitor must still list what it knew and hear what
// changes once questions are answered again. A monitor that dies of it takes the test program down.

#include "core/platform/audio_sink_monitor.h"
#include "support/private_sound_server.h"
#include "support/sound_server_proxy.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <atomic>

using namespace qavi;
using namespace qavi::test;

namespace {

// A change is told within about 2 s of the server making it.
constexpr int kChangeTold = 2000;

// The client library gives up on a question 30 s after asking it, on its own timer, which no clock
// of the test can move: the wait is real time, with a margin for a loaded machine.
constexpr int kPastReplyTimeout = 35000;

QStringList listedOutputs(const AudioSinkMonitorLease &lease)
{
    QStringList names;
    for (const SoundServerSink &sink : lease.sinks().value_or(QList<SoundServerSink>{}))
        names << sink.name;
    return names;
}

} // namespace

class TestSoundServerUnanswered : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aQuestionTheServerNeverAnswersIsOutlived()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("PulseAudio is not installed");
        PrivateSoundServer server(true, PrivateSoundServer::Clients::bytesOnly);
        QVERIFY(server.waitReady());
        SoundServerProxy proxy(server.socketPath());
        QVERIFY(proxy.listening());

        std::atomic<int> heard{0};
        const auto lease = AudioSinkMonitorLease::acquire([&heard] { ++heard; });
        QVERIFY(lease);
        QVERIFY(!server.loadNullSink(QStringLiteral("watched_output")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(listedOutputs(*lease).contains(QStringLiteral("watched_output")), kChangeTold);

        proxy.holdRequests();
        QVERIFY(!server.loadNullSink(QStringLiteral("output_while_held")).isEmpty());
        // The monitor heard of the change and asked about it; the question never reached the server.
        QTRY_VERIFY_WITH_TIMEOUT(proxy.swallowedRequests() > 0, kChangeTold);
        QTest::qWait(kPastReplyTimeout);

        QVERIFY(lease->running());
        QVERIFY(listedOutputs(*lease).contains(QStringLiteral("watched_output")));

        proxy.releaseRequests();
        drainEvents();
        const int before = heard;
        QVERIFY(!server.loadNullSink(QStringLiteral("output_after_release")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(heard > before, kChangeTold);
        QTRY_VERIFY_WITH_TIMEOUT(listedOutputs(*lease).contains(QStringLiteral("output_after_release")),
                                 kChangeTold);
    }
};

QAVI_TEST_GUILESS_MAIN(TestSoundServerUnanswered)
#include "tst_sound_server_unanswered.moc"
