// The process's watch of outputs comes back whatever ended its connection while the sound server
// stays: the server dropping its client, the connection closed under it, a reconnection that met a
// server stalled for longer than the client library waits. Each runs against a PulseAudio daemon of
// the test's own (behind a proxy of the test's own where the connection is closed or stalled there),
// so the tests may run beside any other.

#include "core/platform/audio_sink_monitor.h"
#include "core/platform/pulse_sink_list.h"
#include "support/listed_sinks.h"
#include "support/private_sound_server.h"
#include "support/sound_server_proxy.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace qavi;
using namespace qavi::test;

namespace {

// A change is told within about 2 s of the server making it.
constexpr int kChangeTold = 2000;
// A connection that ended is made again within about 2 s; with a margin for a loaded machine.
constexpr int kBackWithin = 5000;
// The server's going or return is told within about 2 s; starting the daemon takes a moment more.
constexpr int kReturnTold = 6000;
// The stall outlasts the client library's own 30 s wait for the server to take a connection, a
// timer of its own that no clock of the test can move: the wait is real time.
constexpr int kStall = 35000;

// The index by which the server knows this process's watch of outputs (the client the watch names
// itself by), or -1 when the watch has no connection to it.
int watchClientOn(PrivateSoundServer &server)
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"),
                {QStringLiteral("-s"), server.socketPath(), QStringLiteral("list"), QStringLiteral("clients")});
    if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0)
        return -1;
    const QString listing = QString::fromUtf8(pactl.readAllStandardOutput());
    const QString ownProcess = QStringLiteral("application.process.id = \"%1\"").arg(QCoreApplication::applicationPid());
    static const QRegularExpression clientStart(QStringLiteral("^Client #(\\d+)$"), QRegularExpression::MultilineOption);
    auto match = clientStart.globalMatch(listing);
    QList<std::pair<int, qsizetype>> starts;
    while (match.hasNext()) {
        const auto m = match.next();
        starts.append({m.captured(1).toInt(), m.capturedStart()});
    }
    for (qsizetype i = 0; i < starts.size(); ++i) {
        const qsizetype end = i + 1 < starts.size() ? starts[i + 1].second : listing.size();
        const QString block = listing.mid(starts[i].second, end - starts[i].second);
        if (block.contains(QStringLiteral("application.name = \"Qavi BGM outputs\"")) && block.contains(ownProcess))
            return starts[i].first;
    }
    return -1;
}

bool listed(const QString &name)
{
    return listedSinkNames().contains(name);
}

// Whether `list` has listed an output named `name`.
bool listsOutput(const PulseSinkList &list, const QString &name)
{
    const auto sinks = list.sinks();
    return sinks && std::any_of(sinks->begin(), sinks->end(), [&](const SoundServerSink &s) { return s.name == name; });
}

// The requests of a client's handshake (authentication, its name), after which it is connected.
constexpr int kHandshake = 2;

} // namespace

class TestSoundServerWatchReturn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("PulseAudio is not installed");
    }

    // The watch's own connection ends while the server runs on, and while whatever watches the
    // server (when something follows it) keeps its own connection: the watch connects again by
    // itself, lists the outputs again and hears a new one.
    void aWatchWhoseConnectionEndsComesBack_data()
    {
        QTest::addColumn<bool>("byProxy");
        QTest::addColumn<bool>("follows");
        QTest::newRow("dropped by the server, while the server is followed") << false << true;
        QTest::newRow("closed under it") << true << false;
    }
    void aWatchWhoseConnectionEndsComesBack()
    {
        QFETCH(bool, byProxy);
        QFETCH(bool, follows);
        PrivateSoundServer server(true, byProxy ? PrivateSoundServer::Clients::bytesOnly
                                                : PrivateSoundServer::Clients::local);
        QVERIFY(server.waitReady());
        std::unique_ptr<SoundServerProxy> proxy;
        if (byProxy) {
            proxy = std::make_unique<SoundServerProxy>(server.socketPath());
            QVERIFY(proxy->listening());
        }
        QVERIFY(!server.loadNullSink(QStringLiteral("before_the_end")).isEmpty());
        const auto heard = std::make_shared<std::atomic<int>>(0);
        const auto lease = follows ? AudioSinkMonitorLease::follow([heard] { ++*heard; })
                                   : AudioSinkMonitorLease::acquire([heard] { ++*heard; });
        QVERIFY(lease);
        QTRY_VERIFY_WITH_TIMEOUT(listed(QStringLiteral("before_the_end")), kReturnTold);
        const int ended = watchClientOn(server);
        QVERIFY(ended >= 0);

        if (byProxy)
            proxy->closeConnections();
        else
            QVERIFY(server.killClient(ended));

        QTRY_VERIFY_WITH_TIMEOUT(watchClientOn(server) >= 0 && watchClientOn(server) != ended, kBackWithin);
        QTRY_VERIFY_WITH_TIMEOUT(listed(QStringLiteral("before_the_end")), kChangeTold);
        QVERIFY(lease->running());
        drainEvents();
        const int before = *heard;
        QVERIFY(!server.loadNullSink(QStringLiteral("after_the_end")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(*heard > before, kChangeTold);
        QTRY_VERIFY_WITH_TIMEOUT(listed(QStringLiteral("after_the_end")), kChangeTold);
    }

    // The connection ends while the outputs are being listed on it (the server never answered that
    // listing, and the client library drops an unanswered question with its connection, never
    // calling back): the next connection lists them all the same.
    void aConnectionThatEndsWhileListingListsOnTheNext()
    {
        PrivateSoundServer server(true, PrivateSoundServer::Clients::bytesOnly);
        QVERIFY(server.waitReady());
        SoundServerProxy proxy(server.socketPath());
        QVERIFY(proxy.listening());
        QVERIFY(!server.loadNullSink(QStringLiteral("listed_on_the_next")).isEmpty());
        proxy.holdRequestsOfConnection(1, kHandshake);
        QString why;
        const auto list = PulseSinkList::start({}, std::chrono::milliseconds(500), &why,
                                               PulseSinkList::FirstTry::mayRetry);
        QVERIFY2(list, qPrintable(why));
        QTRY_VERIFY_WITH_TIMEOUT(list->connected() && proxy.swallowedRequests() >= 2, kChangeTold);
        QVERIFY(!list->sinks());

        proxy.closeConnections();
        QTRY_VERIFY_WITH_TIMEOUT(proxy.connectionsMade() >= 2 && list->connected(), kBackWithin);
        QTRY_VERIFY2_WITH_TIMEOUT(listsOutput(*list, QStringLiteral("listed_on_the_next")),
                                  "the connection after the one that ended while listing lists nothing",
                                  kBackWithin);
    }

    // The server restarts, and stalls just as the watch connects to it again, for longer than the
    // client library waits for it: that connection ends unanswered, while the connection that
    // follows the server stands. Once the server answers again, the outputs are listed.
    void aWatchThatReconnectsIntoAStallIsListedAfterIt()
    {
        PrivateSoundServer server(true, PrivateSoundServer::Clients::bytesOnly);
        QVERIFY(server.waitReady());
        SoundServerProxy proxy(server.socketPath());
        QVERIFY(proxy.listening());
        QVERIFY(!server.loadNullSink(QStringLiteral("before_the_restart")).isEmpty());
        const auto lease = AudioSinkMonitorLease::follow({});
        QVERIFY(lease);
        QTRY_VERIFY_WITH_TIMEOUT(listed(QStringLiteral("before_the_restart")), kReturnTold);

        QVERIFY(server.stop());
        QTRY_COMPARE_WITH_TIMEOUT(AudioSinkMonitorLease::soundServer().state, SoundServerPresence::State::absent,
                                  kReturnTold);
        QTRY_VERIFY_WITH_TIMEOUT(!lease->running(), kReturnTold);

        // The server that comes back is first found by the connection that follows it; the watch
        // connects next, and from then on nothing is answered.
        const int connectionsBefore = proxy.connectionsMade();
        proxy.delayRequestsFromConnection(2);
        server.start();
        QVERIFY(server.waitReady());
        QTRY_COMPARE_WITH_TIMEOUT(AudioSinkMonitorLease::soundServer().state, SoundServerPresence::State::present,
                                  kReturnTold);
        QTRY_VERIFY_WITH_TIMEOUT(proxy.connectionsMade() >= connectionsBefore + 2, kReturnTold);
        QTest::qWait(kStall);

        proxy.releaseRequests();
        QVERIFY(!server.loadNullSink(QStringLiteral("after_the_stall")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(listed(QStringLiteral("after_the_stall")), kBackWithin);
        QVERIFY(lease->running());
    }
};

QAVI_TEST_GUILESS_MAIN(TestSoundServerWatchReturn)
#include "tst_sound_server_watch_return.moc"
