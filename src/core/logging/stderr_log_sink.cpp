#include "core/logging/stderr_log_sink.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qavi {

StderrLogSink::StderrLogSink(LogLevel minimum, int fileDescriptor) : m_minimum(minimum), m_fd(fileDescriptor) {}

void StderrLogSink::add(const LogRecord &record)
{
    if (record.level < m_minimum)
        return;
    const QByteArray line = record.toLine().toUtf8() + '\n';
    const char *data = line.constData();
    qsizetype left = line.size();
    // The journal's end of standard error is a socket: never wait on it. Other files (a terminal,
    // a regular file, a pipe) are written as they are.
    struct stat info {};
    const bool socket = ::fstat(m_fd, &info) == 0 && S_ISSOCK(info.st_mode);
    while (left > 0) {
        const ssize_t written = socket ? ::send(m_fd, data, size_t(left), MSG_DONTWAIT | MSG_NOSIGNAL)
                                       : ::write(m_fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // EAGAIN, EPIPE, EBADF: the line is lost, never the caller's work
        }
        data += written;
        left -= written;
    }
}

} // namespace qavi
