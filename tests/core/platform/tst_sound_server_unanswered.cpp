// The process's monitor of the sound server's outputs outlives a question the server never answers.
// The server is a PulseAudio daemon of the test's own behind a proxy that, once told, swallows what
// clients ask while their connections stay open; a change made on the daemon's own socket makes the
// monitor ask, and the client library ends the unanswered question after its own reply timeout. The
// process must live through that end, and the monitor must still list what it knew and hear what
// changes once questions are answered again. A monitor that dies of it takes the test program down.
// What it asked in vain is asked again: the output added while nothing was answered is listed in
// the end, and the whole listing it asked again meanwhile, itself unanswered, never emptied what
// it knew.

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
// The listing asked again a second after the first question's end, swallowed too, ends the same
// way 30 s after it was asked, and is asked again a second later: answered by then.
constexpr int kListedAgain = 40000;

// Whether the monitor, once it listed `kept`, ever told a change that no longer listed it: the
// lease is read on the monitor's thread while set.
struct KeptOutput {
    const QString kept = QStringLiteral("watched_output");
    std::atomic<int> heard{0};
    std::atomic<const AudioSinkMonitorLease *> lease{nullptr};
    std::atomic<bool> lost{false};

    void tell()
    {
        ++heard;
        const AudioSinkMonitorLease *reader = lease;
        if (!reader)
            return;
        QStringList names;
        for (const SoundServerSink &sink : reader->sinks().value_or(QList<SoundServerSink>{}))
            names << sink.name;
        if (!names.contains(kept))
            lost = true;
    }
};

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

        KeptOutput told;
        const auto lease = AudioSinkMonitorLease::acquire([&told] { told.tell(); });
        QVERIFY(lease);
        QVERIFY(!server.loadNullSink(QStringLiteral("watched_output")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(listedOutputs(*lease).contains(QStringLiteral("watched_output")), kChangeTold);
        told.lease = lease.get();

        proxy.holdRequests();
        QVERIFY(!server.loadNullSink(QStringLiteral("output_while_held")).isEmpty());
        // The monitor heard of the change and asked about it; the question never reached the server.
        QTRY_VERIFY_WITH_TIMEOUT(proxy.swallowedRequests() > 0, kChangeTold);
        const int askedAtFirst = proxy.swallowedRequests();
        QTest::qWait(kPastReplyTimeout);

        QVERIFY(lease->running());
        QVERIFY(listedOutputs(*lease).contains(QStringLiteral("watched_output")));
        // Once its questions ended unanswered, the monitor asked for the whole listing again (the
        // default output and the outputs), and that went unanswered too.
        QVERIFY2(proxy.swallowedRequests() >= askedAtFirst + 2, qPrintable(QString::number(proxy.swallowedRequests())));

        proxy.releaseRequests();
        drainEvents();
        const int before = told.heard;
        QVERIFY(!server.loadNullSink(QStringLiteral("output_after_release")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(told.heard > before, kChangeTold);
        QTRY_VERIFY_WITH_TIMEOUT(listedOutputs(*lease).contains(QStringLiteral("output_after_release")),
                                 kChangeTold);

        QTRY_VERIFY_WITH_TIMEOUT(listedOutputs(*lease).contains(QStringLiteral("output_while_held")), kListedAgain);
        told.lease = nullptr;
        QVERIFY(!told.lost);
    }
};

QAVI_TEST_GUILESS_MAIN(TestSoundServerUnanswered)
#include "tst_sound_server_unanswered.moc"
