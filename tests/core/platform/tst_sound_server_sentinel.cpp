// The watch over the sound server against a PulseAudio daemon of the test's own: a server that stops
// answering without going (a frozen daemon) is told once it answers again, and a monitor of outputs
// taken while nothing followed the server is started again on the server a follower finds. A client
// library that cannot be loaded is said in the log (in a child process whose library path offers a
// library of that name without its functions).

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/audio_sink_monitor.h"
#include "core/platform/sound_server_sentinel.h"
#include "support/listed_sinks.h"
#include "support/private_sound_server.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <gst/gst.h>

#include <atomic>

using namespace qavi;
using namespace qavi::test;

namespace {

constexpr const char *kChildVariable = "QAVI_SENTINEL_CHILD";
const QString kCannotLoad = QStringLiteral("the sound server cannot be watched: its client library could not be loaded");

// A change is told on the event loop within about 2 s of the server making it.
constexpr int kChangeTold = 2000;
constexpr int kReturnTold = 6000;

// A library of the process other than the sound server's client: what the child finds under the
// client's name.
QString someOtherLibrary()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype at = line.indexOf('/');
        if (at >= 0 && line.contains("/libz.so"))
            return QString::fromLocal8Bit(line.mid(at));
    }
    return {};
}

// In the child: starts a sentinel, and prints what the log received.
int runChild()
{
    InstalledLogger log;
    const std::unique_ptr<SoundServerSentinel> sentinel = SoundServerSentinel::start([](bool) {});
    drainEvents();
    QTextStream out(stdout);
    for (const LogRecord &record : log.sink.records)
        out << record.message << " | " << record.error.value_or(QString()) << "\n";
    return sentinel ? 3 : 0;
}

bool runsOnTheServer()
{
    const auto lease = AudioSinkMonitorLease::acquire();
    return lease && lease->running();
}

QStringList listedOutputs()
{
    return test::listedSinkNames();
}

struct Watching {
    int heard = 0;
    AudioOutputWatch watch{[this] { ++heard; }};
};

} // namespace

class TestSoundServerSentinel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Without the client library nothing can say when the server goes or comes back: the start
    // answers no sentinel, and the log says why.
    void aClientLibraryThatCannotBeLoadedIsSaid()
    {
        const QString other = someOtherLibrary();
        if (other.isEmpty())
            QSKIP("no library to stand in for the client library");
        QTemporaryDir dir;
        QVERIFY(QFile::copy(other, dir.filePath(QStringLiteral("libpulse.so.0"))));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), dir.path());
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        const QString said = QString::fromUtf8(child.readAllStandardOutput());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(said));
        QVERIFY2(said.contains(kCannotLoad + u" | "), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("no function pa_")), qPrintable(said));
    }

    // The daemon is frozen for longer than a stall and continued: its return to answering is told
    // to the sentinel's listener, and through the monitor's followers to the output watch, within
    // about a second; the server was never said to have gone. Unfrozen, nothing is told.
    void aServerThatAnswersAgainAfterAStallIsTold_data()
    {
        QTest::addColumn<bool>("frozen");
        QTest::newRow("frozen for eight seconds") << true;
        QTest::newRow("answering throughout") << false;
    }
    void aServerThatAnswersAgainAfterAStallIsTold()
    {
        QFETCH(bool, frozen);
        if (!PrivateSoundServer::installed())
            QSKIP("PulseAudio is not installed");
        PrivateSoundServer server;
        QVERIFY(server.waitReady());
        std::atomic<int> appeared{0};
        std::atomic<int> gone{0};
        std::atomic<int> answersAgain{0};
        const std::unique_ptr<SoundServerSentinel> sentinel = SoundServerSentinel::start(
            [&](bool present) { ++(present ? appeared : gone); }, [&] { ++answersAgain; });
        QVERIFY(sentinel);
        QTRY_VERIFY_WITH_TIMEOUT(appeared == 1, kReturnTold);
        Watching w;
        QTRY_VERIFY_WITH_TIMEOUT(runsOnTheServer(), kReturnTold);
        // The monitor's start tells each output as added, a moment after it: heard before the
        // count is taken.
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > 0, kChangeTold);
        QTest::qWait(kChangeTold);
        drainEvents();
        const int heard = w.heard;

        if (frozen)
            QVERIFY(server.freeze());
        // The length of the freeze itself: the server is what stands still.
        QTest::qWait(8000);
        QCOMPARE(answersAgain.load(), 0);
        QCOMPARE(w.heard, heard);
        if (frozen)
            QVERIFY(server.thaw());
        if (frozen) {
            QTRY_VERIFY_WITH_TIMEOUT(answersAgain == 1, kChangeTold);
            QTRY_VERIFY_WITH_TIMEOUT(w.heard > heard, kChangeTold);
        } else {
            QTest::qWait(kChangeTold);
            QCOMPARE(answersAgain.load(), 0);
            QCOMPARE(w.heard, heard);
        }
        QCOMPARE(gone.load(), 0);
        QCOMPARE(appeared.load(), 1);
    }

    // A monitor taken while nothing followed the server (a check's lease) may run on a server that
    // has since gone: the server restarts under it. Once something follows the server, the monitor
    // is started again on the server found, and an output loaded there is heard and listed.
    void aMonitorLeasedWhileNothingFollowedIsStartedAgainOnTheServer()
    {
        if (!PrivateSoundServer::installed())
            QSKIP("PulseAudio is not installed");
        QVERIFY(gst_init_check(nullptr, nullptr, nullptr));
        PrivateSoundServer server;
        QVERIFY(server.waitReady());
        const auto lease = AudioSinkMonitorLease::acquire();
        QVERIFY(lease);
        QVERIFY(server.stop());
        server.start();
        QVERIFY(server.waitReady());

        Watching w;
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > 0, kReturnTold);
        QTRY_VERIFY_WITH_TIMEOUT(runsOnTheServer(), kReturnTold);
        drainEvents();
        const int before = w.heard;
        QVERIFY(!server.loadNullSink(QStringLiteral("after_unwatched_lease")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(w.heard > before, kChangeTold);
        QTRY_VERIFY_WITH_TIMEOUT(listedOutputs().contains(QStringLiteral("after_unwatched_lease")), kChangeTold);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!qgetenv(kChildVariable).isEmpty())
        return runChild();
    int failures = 0;
    {
        TestSoundServerSentinel test;
        failures = QTest::qExec(&test, argc, argv);
    }
    drainEvents();
    return failures;
}

#include "tst_sound_server_sentinel.moc"
