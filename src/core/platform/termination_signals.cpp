/*
 * Carries termination signals from the signal handler to the event loop through a socket pair. The
 * handler sends the signal's number as one byte, and a notifier on the other end wakes the loop,
 * where ordinary code may run. The descriptors are process-wide because a signal handler receives
 * no object.
 */
#include "core/platform/termination_signals.h"

#include "core/utils/argument_error.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qavi {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};

// Async-signal-safe: one byte into the socket pair, nothing else.
void onSignal(int signalNumber)
{
    // The handler can interrupt code that is about to read errno, and the send may change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Never blocks: if the socket's buffer is full, the byte is dropped.
    [[maybe_unused]] const ssize_t written = ::send(g_pipe[1], &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    if (g_pipe[0] != -1)
        throw StateError(QStringLiteral("TerminationSignals exists once per process"));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
        throw StateError(QStringLiteral("cannot create the signal socket pair"));
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::onReadable);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // Default actions return before the descriptors close, so that no later signal sends into a
    // closed or reused descriptor.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kSignals)
        ::sigaction(signalNumber, &action, nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void TerminationSignals::onReadable()
{
    unsigned char bytes[16];
    while (true) {
        // Reads until the non-blocking socket is empty; several signals may be waiting behind one
        // activation.
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            Q_EMIT received(int(bytes[i]));
    }
}

} // namespace qavi
