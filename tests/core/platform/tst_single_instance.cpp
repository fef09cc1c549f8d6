/*
 * Checks how starts that share a folder settle which of them is the primary one. The first claim
 * takes a lock file and listens on a socket derived from the folder; a later claim reaches that
 * socket, makes the holder emit showRequested and ends as handedOver. The holder answers from its
 * event loop, so the tests keep that loop running while another claim waits. Hand-written lock
 * files stand in for holders that crashed.
 */
#include "core/platform/single_instance.h"
#include "support/test_main.h"

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <thread>

using namespace qavi;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(SingleInstance::Outcome)

namespace {

// A second start's claim, made on its own thread as a second process would (its waits block),
// while this thread's event loop lets the first instance answer.
SingleInstance::Outcome claimFromAnotherThread(const QString &folder, std::chrono::milliseconds patience)
{
    // Folder and patience are captured by value, so the thread holds no reference to the caller's
    // arguments. The second instance is destroyed on that thread, before the result becomes ready.
    auto result = std::async(std::launch::async, [folder, patience] {
        SingleInstance second(folder);
        return second.claim(patience).outcome;
    });
    // Calling get() straight away would block this thread, and the first instance could not answer
    // until the claim's patience had run out.
    while (result.wait_for(10ms) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return result.get();
}

// A failed QVERIFY in here returns from this helper only; the calling test records the failure but
// carries on.
void writeLockFile(const QString &path, qint64 pid, const QString &appName)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Three lines: process id, program name, and this machine's host name. The file is closed when
    // the function returns, so a claim made afterwards reads it whole.
    file.write(QByteArray::number(pid) + '\n' + appName.toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8() +
               '\n');
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void firstClaimHoldsTheFolderUntilDestroyed()
    {
        QTemporaryDir folder;
        // Kept outside the block, because the path is checked again after the instance is gone.
        QString lockPath;
        {
            SingleInstance first(folder.path());
            QCOMPARE(first.claim().outcome, SingleInstance::Outcome::primary);
            lockPath = first.lockFilePath();
            QVERIFY(QFile::exists(lockPath));
            QVERIFY(QFile::exists(SingleInstance::socketPathFor(folder.path())));
        }
        QVERIFY(!QFile::exists(lockPath));
        SingleInstance again(folder.path());
        QCOMPARE(again.claim().outcome, SingleInstance::Outcome::primary);
    }

    void secondClaimAsksTheFirstToShow()
    {
        QTemporaryDir folder;
        SingleInstance first(folder.path());
        QCOMPARE(first.claim().outcome, SingleInstance::Outcome::primary);
        QSignalSpy shows(&first, &SingleInstance::showRequested);

        QCOMPARE(claimFromAnotherThread(folder.path(), 2000ms), SingleInstance::Outcome::handedOver);
        // The second start may have its answer before the signal is counted here, so the count is
        // waited for.
        QTRY_COMPARE(shows.size(), 1);
        // The first one still holds the folder.
        QCOMPARE(claimFromAnotherThread(folder.path(), 2000ms), SingleInstance::Outcome::handedOver);
        QTRY_COMPARE(shows.size(), 2);
    }

    void foldersAreIndependent()
    {
        QTemporaryDir one;
        QTemporaryDir two;
        SingleInstance first(one.path());
        SingleInstance second(two.path());
        QCOMPARE(first.claim().outcome, SingleInstance::Outcome::primary);
        QCOMPARE(second.claim().outcome, SingleInstance::Outcome::primary);
        QVERIFY(SingleInstance::socketPathFor(one.path()) != SingleInstance::socketPathFor(two.path()));
    }

    void otherRequestsAreDropped_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("unknown word") << QByteArray("quit\n");
        // The right word, but an unfinished line: it must not count as a request, even once the
        // connection ends.
        QTest::newRow("no line end") << QByteArray("show");
        // 200 bytes without a line end.
        QTest::newRow("oversized") << QByteArray(200, 'a');
    }

    void otherRequestsAreDropped()
    {
        QFETCH(QByteArray, request);
        QTemporaryDir folder;
        SingleInstance first(folder.path());
        QCOMPARE(first.claim().outcome, SingleInstance::Outcome::primary);
        QSignalSpy shows(&first, &SingleInstance::showRequested);

        QLocalSocket client;
        client.connectToServer(SingleInstance::socketPathFor(folder.path()));
        QVERIFY(client.waitForConnected(2000));
        client.write(request);
        // Pushes the bytes out now instead of waiting for the event loop.
        client.flush();
        // The first one ends the connection (at once, or after 2 s of silence) without showing.
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 5000);
        // A dropped request gets no reply bytes either.
        QVERIFY(client.readAll().isEmpty());
        QCOMPARE(shows.size(), 0);
    }

    void lockOfADeadProcessIsTakenOver()
    {
        QTemporaryDir folder;
        // A process id above the kernel's limit: certainly not running.
        writeLockFile(folder.filePath(QStringLiteral("instance.lock")), 99999999, QStringLiteral("qavi-bgm"));
        SingleInstance next(folder.path());
        QCOMPARE(next.claim(300ms).outcome, SingleInstance::Outcome::primary);
    }

    void lockOfAnUnrelatedLiveProcessIsTakenOver()
    {
        // A crashed player's id now belongs to another program that never listens for us.
        QProcess other;
        // Thirty seconds keeps the process alive well past the 300 ms claim.
        other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(other.waitForStarted());
        QTemporaryDir folder;
        // Process id and program name both match a running process, so the lock looks held; what
        // gives it away is that nobody answers on the folder's socket.
        writeLockFile(folder.filePath(QStringLiteral("instance.lock")), other.processId(), QStringLiteral("sleep"));
        SingleInstance next(folder.path());
        QCOMPARE(next.claim(300ms).outcome, SingleInstance::Outcome::primary);
        other.kill();
        other.waitForFinished();
    }

    void unwritableFolderFails()
    {
        // Nobody can create a folder under /proc, not even root, so the lock file cannot be made
        // whoever runs the test.
        SingleInstance nowhere(QStringLiteral("/proc/qavi-no-such-folder"));
        const auto claim = nowhere.claim(100ms);
        QCOMPARE(claim.outcome, SingleInstance::Outcome::failed);
        QVERIFY(claim.detail.contains(QStringLiteral("instance.lock")));
    }
};

QAVI_TEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
