/*
 * Checks that CrashHooks records critical Qt messages and uncaught exceptions as errors in an
 * AppLogger. While the object lives it sits in front of the Qt message handler installed before it
 * and passes messages on, and its destruction puts that handler back. The exception test needs a
 * process that really dies, so a forked child throws while the parent waits and then reads the
 * record from a file.
 */
#include "core/logging/app_logger.h"
#include "core/logging/crash_hooks.h"
#include "core/utils/argument_error.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

using namespace qavi;

namespace {

// Global because a Qt message handler is a plain function and cannot carry state. The test clears
// it before use.
QStringList g_previousMessages;

void previousHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_previousMessages << message;
}

// Writes each record's tag, message and error at once to a file descriptor (usable while dying).
class DescriptorSink final : public LogSink {
public:
    // The descriptor is only borrowed: the sink does not close it.
    explicit DescriptorSink(int fd) : m_fd(fd) {}
    void add(const LogRecord &record) override
    {
        const QByteArray line = (record.tag + u'|' + record.message + u'|' + record.error.value_or(QString()) + u'\n').toUtf8();
        // write() hands the bytes to the kernel without a buffer in the process, so they survive
        // an abort, which flushes nothing.
        [[maybe_unused]] const auto written = ::write(m_fd, line.constData(), size_t(line.size()));
    }

private:
    int m_fd;
};

[[noreturn]] void throwNothingCaughtThis()
{
    throw std::runtime_error("nothing caught this");
}

// An exception that tries to leave a noexcept function calls std::terminate, even if a caller
// further out has a matching catch.
void callWithoutCatching(void (*function)()) noexcept
{
    function();
}

} // namespace

class TestCrashHooks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void criticalMessagesAreRecordedOnceAndStillReachThePreviousHandler()
    {
        g_previousMessages.clear();
        // Must be installed before the hooks, which take over whatever handler they find. The
        // runner's own handler is kept in outer and restored at the end.
        const auto outer = qInstallMessageHandler(previousHandler);
        test::RecordingSink sink;
        AppLogger logger(singleDeviceProcessProvenance(), {&sink});
        {
            CrashHooks hooks(logger);
            // Only one set of hooks can be installed at a time, and the refused second one leaves
            // the first working, as the checks below show.
            QVERIFY_THROWS_EXCEPTION(StateError, CrashHooks{logger});
            qWarning("only a warning");
            qCritical("layout broke: %s", "qavi");
            // The warning reaches the previous handler but is not recorded: one record against two
            // messages passed on.
            QCOMPARE(sink.records.size(), std::size_t(1));
            QCOMPARE(sink.records[0].tag, QStringLiteral("app.crash"));
            QCOMPARE(sink.records[0].level, LogLevel::error);
            QCOMPARE(sink.records[0].message, QStringLiteral("layout broke: qavi"));
            QCOMPARE(g_previousMessages, (QStringList{QStringLiteral("only a warning"), QStringLiteral("layout broke: qavi")}));
        }
        // Uninstalled: the previous handler is back on its own.
        qCritical("after");
        QCOMPARE(sink.records.size(), std::size_t(1));
        QCOMPARE(g_previousMessages.size(), 3);
        qInstallMessageHandler(outer);
    }

    void anUncaughtExceptionIsRecordedBeforeTheProcessEnds()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("records"));
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            DescriptorSink sink(fd);
            AppLogger logger(singleDeviceProcessProvenance(), {&sink});
            CrashHooks hooks(logger);
            // Silence the default report of the dying child in the test output.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            // Thrown where nothing may catch it (the test runner would catch a plain throw).
            callWithoutCatching(throwNothingCaughtThis);
            ::_exit(1);
        }
        QVERIFY(child > 0);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // The child must end by SIGABRT, so the hooks record the error and still let the process
        // die. Had it reached _exit(1), it would count as a normal exit and fail here.
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGABRT);
        QFile records(path);
        QVERIFY(records.open(QIODevice::ReadOnly));
        // The whole file is compared, so the error was recorded exactly once, with the exception's
        // what() as its error text.
        QCOMPARE(QString::fromUtf8(records.readAll()),
                 QStringLiteral("app.crash|Uncaught error outside the Qt event loop|nothing caught this\n"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestCrashHooks)
#include "tst_crash_hooks.moc"
