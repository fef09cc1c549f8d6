// When preference writes reach the disk: the writes of one turn share a save, the save runs off the
// store's thread, saved() resolves only once the file holds the write, a failed save fails every
// caller awaiting it and brings back the stored values, the end of the store saves what is pending,
// and a process killed right after saved() keeps the write. On a real file in a temporary folder;
// a save is held back by taking the file's save lock, as another process saving would.

#include "core/storage/preferences_store.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <limits>
#include <memory>
#include <sys/inotify.h>
#include <unistd.h>

using namespace qavi;
using namespace qavi::test;

namespace {

const char *const kChildVariable = "QAVI_PREFERENCES_KILL_CHILD";
const QString kCounter = QStringLiteral("qavi.counter");

// What the file on disk holds under `key`, read by a separate reader as a restarted program would.
std::optional<QString> onDisk(const QString &file, const QString &key)
{
    QFile raw(file);
    if (!raw.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray prefix = key.toUtf8() + '=';
    for (const QByteArray &line : raw.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return QString::fromUtf8(line.mid(prefix.size()));
    }
    return std::nullopt;
}

void blockWith(const QString &file)
{
    QFile::remove(file);
    QVERIFY(QDir().mkpath(file + u"/blocker"));
}

// Counts the times a file is replaced in its folder (a save renames its temporary over it).
class ReplacementCounter {
public:
    explicit ReplacementCounter(const QString &dir, const QString &name) : m_name(name.toUtf8())
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_MOVED_TO);
    }
    ~ReplacementCounter() { ::close(m_fd); }
    int count()
    {
        alignas(inotify_event) char buffer[8192];
        ssize_t n = 0;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                if (event->len > 0 && m_name == QByteArray(event->name))
                    ++m_count;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return m_count;
    }
    bool isValid() const { return m_fd >= 0; }

private:
    QByteArray m_name;
    int m_fd = -1;
    int m_count = 0;
};

// The temporaries an interrupted save leaves next to "<name>": "<name>.XXXXXX".
QStringList temporariesOf(const QString &dir, const QString &name)
{
    QStringList found;
    for (const QString &entry : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
        if (entry.startsWith(name + u'.') && entry.size() == name.size() + 7)
            found.append(entry);
    }
    return found;
}

int warningsOf(const RecordingSink &sink)
{
    int count = 0;
    for (const auto &record : sink.records)
        count += record.tag == u"core.preferences" && record.level == LogLevel::warn ? 1 : 0;
    return count;
}

// The child of the kill test: writes the counter from `start` on, and prints each value once
// saved() has resolved. Runs until killed.
int runChild(const QString &file, qint64 start)
{
    PreferencesStore store(file);
    await([](PreferencesStore &preferences, qint64 first) -> Task<> {
        for (qint64 n = first;; ++n) {
            preferences.setInt64(kCounter, n);
            co_await preferences.saved();
            std::printf("%lld\n", static_cast<long long>(n));
            std::fflush(stdout);
        }
    }(store, start));
    return 3; // not reached
}

} // namespace

class TestPreferencesWrites : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theWritesOfOneTurnAreOneSaveOffThisThread()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("preferences.ini"));
        PreferencesStore store(file);
        store.setString(QStringLiteral("qavi.locale"), QStringLiteral("vi"));
        await(store.saved());

        // Another saver holds the file: the save of the next writes waits on the writer thread.
        QLockFile held(file + u".lock");
        QVERIFY(held.tryLock(0));
        ReplacementCounter replacements(dir.path(), QStringLiteral("preferences.ini"));
        QVERIFY(replacements.isValid());
        store.setString(QStringLiteral("qavi.locale"), QStringLiteral("en"));
        store.save(PreferencesStore::Changes()
                       .setString(QStringLiteral("qavi.player.lastChannelId"), QStringLiteral("c1"))
                       .setString(QStringLiteral("qavi.player.lastTrackId"), QStringLiteral("t1")));
        store.setInt64(QStringLiteral("qavi.playerVolume"), 40);
        store.setInt64(QStringLiteral("qavi.playerVolume"), 45);
        // Reads answer at once.
        QCOMPARE(store.string(QStringLiteral("qavi.locale")), QStringLiteral("en"));
        QCOMPARE(store.int64(QStringLiteral("qavi.playerVolume")), 45);
        TaskProbe<> saved(store.saved());
        // This thread goes on turning while the save waits.
        QTest::qWait(200);
        QVERIFY(!saved.done());
        QCOMPARE(onDisk(file, QStringLiteral("qavi.locale")), QStringLiteral("vi"));

        held.unlock();
        QTRY_VERIFY(saved.done());
        QVERIFY(saved.succeeded());
        // Resolved only once the file holds every write of the turn, all in one replacement.
        QCOMPARE(onDisk(file, QStringLiteral("qavi.locale")), QStringLiteral("en"));
        QCOMPARE(onDisk(file, QStringLiteral("qavi.player.lastChannelId")), QStringLiteral("c1"));
        QCOMPARE(onDisk(file, QStringLiteral("qavi.player.lastTrackId")), QStringLiteral("t1"));
        QCOMPARE(onDisk(file, QStringLiteral("qavi.playerVolume")), QStringLiteral("45"));
        QCOMPARE(replacements.count(), 1);
        // Nothing written since: nothing to wait for, nothing saved again.
        TaskProbe<> nothing(store.saved());
        QVERIFY(nothing.succeeded());
        QTest::qWait(20);
        QCOMPARE(replacements.count(), 1);
    }

    void savesReachTheFileInTheOrderOfTheWrites()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("preferences.ini"));
        PreferencesStore store(file);
        QLockFile held(file + u".lock");
        QVERIFY(held.tryLock(0));
        QStringList resolved;
        // What the file holds when each caller's saved() resolves.
        const auto track = [&](QString name) -> Task<> {
            co_await store.saved();
            resolved << name + u'=' + onDisk(file, kCounter).value_or(QStringLiteral("none"));
        };
        store.setInt64(kCounter, 1);
        TaskProbe<> first(track(QStringLiteral("first")));
        QTest::qWait(50); // the first save is under way, held by the lock
        store.setInt64(kCounter, 2);
        TaskProbe<> second(track(QStringLiteral("second")));
        store.setInt64(kCounter, 3);
        TaskProbe<> third(track(QStringLiteral("third")));
        QCOMPARE(store.int64(kCounter), 3);
        held.unlock();
        QTRY_VERIFY(third.done());
        QVERIFY(first.succeeded() && second.succeeded() && third.succeeded());
        // The second and third writes came while the first save ran: they are the next save.
        QCOMPARE(resolved, (QStringList{"first=1", "second=3", "third=3"}));
        QCOMPARE(PreferencesStore(file).int64(kCounter), 3);
    }

    // A save that fails: each caller awaiting it gets the failure with its own key, readers see the
    // stored values again, except a key written again meanwhile, which the next save carries.
    void aFailedSaveFailsItsCallersAndBringsBackTheStoredValues()
    {
        InstalledLogger log;
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("preferences.ini"));
        PreferencesStore store(file);
        store.setString(QStringLiteral("a"), QStringLiteral("stored a"));
        await(store.saved());

        QLockFile held(file + u".lock");
        QVERIFY(held.tryLock(0));
        store.setString(QStringLiteral("a"), QStringLiteral("new a"));
        TaskProbe<> forA(store.saved());
        store.setString(QStringLiteral("b"), QStringLiteral("new b"));
        TaskProbe<> forB(store.saved());
        QTest::qWait(50); // under way, held by the lock
        std::optional<QString> bWhenItFailed;
        const auto watch = [&]() -> Task<> {
            try {
                co_await store.saved();
            } catch (const PreferencesWriteError &) {
                bWhenItFailed = store.string(QStringLiteral("b"));
            }
        };
        TaskProbe<> watching(watch());
        store.setString(QStringLiteral("b"), QStringLiteral("newer b"));
        TaskProbe<> forNewerB(store.saved());
        // The file's place is taken by a folder: the held save cannot replace it, nor the next.
        blockWith(file);
        held.unlock();
        QTRY_VERIFY(forNewerB.done());
        QCOMPARE(failureText<PreferencesWriteError>([&] { std::rethrow_exception(forA.error()); }),
                 QStringLiteral("Could not save the preference a"));
        QCOMPARE(failureText<PreferencesWriteError>([&] { std::rethrow_exception(forB.error()); }),
                 QStringLiteral("Could not save the preference b"));
        QCOMPARE(failureText<PreferencesWriteError>([&] { std::rethrow_exception(forNewerB.error()); }),
                 QStringLiteral("Could not save the preference b"));
        QVERIFY(watching.succeeded());
        QCOMPARE(bWhenItFailed, QStringLiteral("newer b"));
        QCOMPARE(store.string(QStringLiteral("a")), QStringLiteral("stored a"));
        QCOMPARE(store.string(QStringLiteral("b")), std::nullopt);
        QCOMPARE(warningsOf(log.sink), 2);
    }

    // The end of the store (a normal exit) saves what is pending before it returns, and what a
    // save under way was still doing.
    void theEndOfTheStoreSavesWhatIsPending_data()
    {
        QTest::addColumn<bool>("saveUnderWay");
        QTest::newRow("nothing saved yet") << false;
        QTest::newRow("a save under way") << true;
    }
    void theEndOfTheStoreSavesWhatIsPending()
    {
        QFETCH(bool, saveUnderWay);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("preferences.ini"));
        bool resolved = false;
        {
            PreferencesStore store(file);
            store.setString(QStringLiteral("first"), QStringLiteral("1"));
            if (saveUnderWay)
                QCoreApplication::processEvents(); // hands the first write to the writer
            store.setString(QStringLiteral("second"), QStringLiteral("2"));
            TaskProbe<> waiting(store.saved());
            QVERIFY(!waiting.done());
            [](Task<> task, bool &flag) -> Task<> {
                co_await task;
                flag = true;
            }(store.saved(), resolved);
        }
        QVERIFY(resolved);
        QCOMPARE(onDisk(file, QStringLiteral("first")), QStringLiteral("1"));
        QCOMPARE(onDisk(file, QStringLiteral("second")), QStringLiteral("2"));
    }

    // A caller that the end of the store resumes may write and await again at once (a clean-up that
    // outlived the scope which started it): its writes are saved too, one after another, before the
    // store is gone. One that never stops is told, after a bounded number of saves, that its write
    // no longer reaches the file; nothing awaits the store once its destructor has returned.
    void theEndOfTheStoreSavesWhatItsResumedCallersWrite_data()
    {
        QTest::addColumn<int>("steps");
        QTest::addColumn<QString>("ended");
        QTest::newRow("a few writes after another") << 5 << QStringLiteral("done");
        QTest::newRow("writes without end")
            << std::numeric_limits<int>::max() << QStringLiteral("Could not save the preference qavi.counter");
    }
    void theEndOfTheStoreSavesWhatItsResumedCallersWrite()
    {
        QFETCH(int, steps);
        QFETCH(QString, ended);
        struct Progress {
            int saved = 0;
            QString ended;
        };
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("preferences.ini"));
        const auto progress = std::make_shared<Progress>();
        {
            PreferencesStore store(file);
            [](PreferencesStore &preferences, int last, std::shared_ptr<Progress> state) -> Task<> {
                for (int step = 1; step <= last; ++step) {
                    preferences.setInt64(kCounter, step);
                    try {
                        co_await preferences.saved();
                    } catch (const std::exception &error) {
                        // The store may be gone: nothing of it is touched any more.
                        state->ended = QString::fromUtf8(error.what());
                        co_return;
                    }
                    state->saved = step;
                }
                state->ended = QStringLiteral("done");
            }(store, steps, progress);
            QCOMPARE(progress->saved, 0);
        }
        QCOMPARE(progress->ended, ended);
        QVERIFY(progress->saved > 2);
        QCOMPARE(onDisk(file, kCounter), QString::number(progress->saved));
        if (steps < std::numeric_limits<int>::max())
            QCOMPARE(progress->saved, steps);
    }

    // A process killed right after saved() resolved keeps that write; the temporary a kill inside a
    // save may leave is gone once the store opens again.
    void aKillAfterSavedKeepsTheWrite()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("preferences.ini"));
        {
            // A large file keeps each save long, so that most kills land inside one.
            PreferencesStore store(file);
            for (int i = 0; i < 200; ++i)
                store.setString(QStringLiteral("qavi.filler.%1").arg(i), QString(1024, u'f'));
        }
        const QString name = QFileInfo(file).fileName();
        int killsThatLeftATemporary = 0;
        qint64 acknowledged = 0;
        constexpr int kTrials = 12;
        for (int trial = 0; trial < kTrials; ++trial) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(kChildVariable), QString::number(acknowledged + 1));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::SeparateChannels);
            child.setReadChannel(QProcess::StandardOutput);
            child.start(QCoreApplication::applicationFilePath(), {file});
            QVERIFY(child.waitForStarted());
            // Let a few saves be acknowledged, then stop the child wherever it is.
            const int wanted = 2 + trial % 5;
            int seen = 0;
            qint64 last = 0;
            while (seen < wanted) {
                QVERIFY2(child.canReadLine() || child.waitForReadyRead(20000), "the child acknowledged nothing");
                while (child.canReadLine() && seen < wanted) {
                    last = child.readLine().trimmed().toLongLong();
                    ++seen;
                }
            }
            child.kill();
            QVERIFY(child.waitForFinished());
            for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
                if (!line.trimmed().isEmpty())
                    last = line.trimmed().toLongLong();
            }
            killsThatLeftATemporary += temporariesOf(dir.path(), name).isEmpty() ? 0 : 1;
            // A kill between the creation of the save lock and the writing of its owner leaves it
            // empty; the next store clears it when it opens (see the test below).

            PreferencesStore reopened(file);
            const auto stored = reopened.int64(kCounter);
            QVERIFY(stored);
            QVERIFY2(*stored >= last, qPrintable(QStringLiteral("%1 < %2").arg(*stored).arg(last)));
            QCOMPARE(reopened.string(QStringLiteral("qavi.filler.199")), std::optional<QString>(QString(1024, u'f')));
            QCOMPARE(temporariesOf(dir.path(), name), QStringList());
            acknowledged = *stored;
        }
        qInfo("%d of %d kills left a temporary file, removed at the next open", killsThatLeftATemporary, kTrials);
    }

    // A kill between the creation of the save lock and the writing of its owner leaves the lock
    // empty. The store clears it when it opens, so the first save does not wait out the lock's
    // 30 s stale time. A lock that is not empty is another saver's and is left alone.
    void anEmptySaveLockLeftByAKillIsClearedWhenTheStoreOpens_data()
    {
        QTest::addColumn<bool>("cleared");
        QTest::newRow("empty") << true;
        QTest::newRow("held by another saver") << false;
    }
    void anEmptySaveLockLeftByAKillIsClearedWhenTheStoreOpens()
    {
        QFETCH(bool, cleared);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("preferences.ini"));
        const QString lockPath = file + u".lock";
        QLockFile held(lockPath);
        if (cleared) {
            QFile lock(lockPath);
            QVERIFY(lock.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(held.tryLock(0));
        }
        PreferencesStore store(file);
        QCOMPARE(QFile::exists(lockPath), !cleared);
        store.setString(QStringLiteral("qavi.locale"), QStringLiteral("vi"));
        TaskProbe<> saved(store.saved());
        if (cleared) {
            // Well within the stale time that an empty lock would have cost.
            QTRY_VERIFY_WITH_TIMEOUT(saved.done(), 10000);
            QVERIFY(saved.succeeded());
            QCOMPARE(onDisk(file, QStringLiteral("qavi.locale")), QStringLiteral("vi"));
        } else {
            held.unlock();
            QTRY_VERIFY(saved.done());
            QVERIFY(saved.succeeded());
        }
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray child = qgetenv(kChildVariable);
    if (!child.isEmpty() && argc >= 2)
        return runChild(QString::fromLocal8Bit(argv[1]), child.toLongLong());
    int failures = 0;
    {
        TestPreferencesWrites test;
        failures = QTest::qExec(&test, argc, argv);
    }
    drainEvents();
    return failures;
}

#include "tst_preferences_writes.moc"
