/*
 * Runs StderrLogSink behind an AppLogger, with a descriptor of the test's own in place of stderr.
 * Two tests read the text back from a pipe, to check the level filter and the redaction. They read
 * right after the log calls, so they rely on the sink having written by the time a call returns.
 * The other two hand the sink a descriptor that cannot take the output, one with a full buffer and
 * one that is not open, and check that logging carries on.
 */
#include "core/logging/app_logger.h"
#include "core/logging/stderr_log_sink.h"
#include "support/test_main.h"

#include <QTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qavi;

namespace {

// Everything written to the read end so far (non-blocking).
QByteArray drain(int fd)
{
    QByteArray out;
    char buffer[4096];
    while (true) {
        // An empty pipe gives -1 at once because the read end is non-blocking, and 0 would mean
        // that the write end is closed. Both end the loop.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    return out;
}

// Owns both descriptors and closes them at the end of its scope. The tests declare it before the
// sink, so it is destroyed after the sink and the write end stays open for as long as the sink
// exists.
class Pipe {
public:
    Pipe()
    {
        // O_NONBLOCK covers both ends. Without it drain() would wait forever once the pipe is
        // empty, since the write end is still open in this process.
        if (::pipe2(m_fds, O_NONBLOCK | O_CLOEXEC) != 0)
            qFatal("pipe2 failed");
    }
    ~Pipe()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int readEnd() const { return m_fds[0]; }
    int writeEnd() const { return m_fds[1]; }

private:
    int m_fds[2];
};

} // namespace

class TestStderrLogSink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writesWarningsAndErrorsOnly()
    {
        Pipe pipe;
        StderrLogSink sink(LogLevel::warn, pipe.writeEnd());
        AppLogger logger(singleDeviceProcessProvenance(), {&sink});
        logger.info(QStringLiteral("app.startup"), QStringLiteral("window shown"));
        logger.scoped(singleDeviceLogProvenance(QStringLiteral("d1"))).debug(QStringLiteral("x"), QStringLiteral("y"));
        logger.warn(QStringLiteral("app.startup"), QStringLiteral("keyring slow"));
        logger.error(QStringLiteral("app.startup"), QStringLiteral("no keyring"), QStringLiteral("two\nlines"));

        const QList<QByteArray> lines = drain(pipe.readEnd()).split('\n');
        // warn (1 line) + error (1 line, error text on 2) + the empty piece after the last break
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines[0].endsWith(" W app.startup keyring slow"));
        QVERIFY(lines[1].endsWith(" E app.startup no keyring"));
        // The error text starts on a line of its own behind two blanks; its second line gets no
        // indent.
        QCOMPARE(lines[2], QByteArray("  error: two"));
        QCOMPARE(lines[3], QByteArray("lines"));
        QVERIFY(lines[4].isEmpty());
    }

    void writesRedactedText()
    {
        Pipe pipe;
        StderrLogSink sink(LogLevel::warn, pipe.writeEnd());
        AppLogger logger(singleDeviceProcessProvenance(), {&sink});
        const QString token = QStringLiteral(QAVI_DEVICE_TOKEN_PREFIX "_0123456789abcdefghijklmnopqrstuv");
        // There is a secret in both parts of the record, the token in the message and the query in
        // the error text, so redacting one part would not be enough.
        logger.error(QStringLiteral("app.startup"), QStringLiteral("Authorization: Device ") + token,
                     QStringLiteral("GET https://cdn.example/a.mp3?sig=secret failed"));
        const QByteArray written = drain(pipe.readEnd());
        QVERIFY2(!written.contains(token.toUtf8()), written.constData());
        QVERIFY2(!written.contains("sig=secret"), written.constData());
        QVERIFY(written.contains("https://cdn.example/a.mp3?<redacted>"));
    }

    void fullPipeDropsTheLineWithoutBlocking()
    {
        // A socket pair like the journal's; nobody reads the other end.
        int fds[2];
        // Neither end is set to non-blocking, so the sink itself has to see to it that a write
        // does not wait.
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        StderrLogSink sink(LogLevel::warn, fds[0]);
        AppLogger logger(singleDeviceProcessProvenance(), {&sink});
        const QString big(8000, u'x');
        for (int i = 0; i < 200; ++i) // far more than the socket buffer holds
            logger.warn(QStringLiteral("t"), big);
        // The sequence counts records the logger has taken, whether or not the sink could write
        // them.
        QCOMPARE(logger.sequence(), std::uint64_t(200)); // got here: nothing blocked
        ::close(fds[0]);
        ::close(fds[1]);
    }

    void closedDescriptorIsHarmless()
    {
        // This process has no such descriptor open, so a write to it fails with EBADF.
        StderrLogSink sink(LogLevel::warn, 1000123);
        AppLogger logger(singleDeviceProcessProvenance(), {&sink});
        logger.error(QStringLiteral("t"), QStringLiteral("nowhere"));
        // The logger keeps recent records in memory by itself, so a sink that cannot write does
        // not cost the record.
        QCOMPARE(logger.recent(singleDeviceProcessProvenance()).size(), std::size_t(1));
    }
};

QAVI_TEST_GUILESS_MAIN(TestStderrLogSink)
#include "tst_stderr_log_sink.moc"
