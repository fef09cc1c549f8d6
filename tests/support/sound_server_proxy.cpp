#include "support/sound_server_proxy.h"

#include <QtEndian>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qavi::test {

namespace {

// The native protocol's frame descriptor: length, channel, offset (two words), flags.
constexpr qsizetype kDescriptorSize = 20;
// A side that has this much waiting for its peer is not read from until the peer takes some.
constexpr qsizetype kBacklog = 1 << 20;

struct Link {
    int client = -1;
    int server = -1;
    // What the client sent that is not yet a whole frame.
    QByteArray fromClient;
    QByteArray toServer;
    QByteArray toClient;
    bool open = true;
    // Which connection it is, counted from the first, and how many requests it passed on.
    int number = 0;
    int passed = 0;
};

// False once the peer closed its end or failed.
bool readInto(int fd, QByteArray &into)
{
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
        into.append(buffer, qsizetype(got));
        return true;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

bool writeFrom(int fd, QByteArray &from)
{
    if (from.isEmpty())
        return true;
    const ssize_t sent = ::send(fd, from.constData(), size_t(from.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
        from.remove(0, qsizetype(sent));
        return true;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool fillAddress(sockaddr_un &address, const QByteArray &path)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

// A new connection to the server socket; -1 when it cannot be reached.
int connectTo(const QByteArray &path)
{
    sockaddr_un address;
    if (!fillAddress(address, path))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

SoundServerProxy::SoundServerProxy(const QString &serverSocket)
    : m_socket(m_dir.filePath(QStringLiteral("proxy"))), m_serverSocket(serverSocket.toLocal8Bit())
{
    m_previous = qgetenv("PULSE_SERVER");
    m_hadPrevious = qEnvironmentVariableIsSet("PULSE_SERVER");
    // Also when it could not listen: a client then fails rather than reaching another server.
    qputenv("PULSE_SERVER", QByteArray("unix:" + m_socket.toLocal8Bit()));

    sockaddr_un address;
    if (!m_dir.isValid() || !fillAddress(address, m_socket.toLocal8Bit()))
        return;
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    if (m_listener < 0 || m_wake < 0 ||
        ::bind(m_listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0)
        return;
    m_thread = std::thread([this] { run(); });
}

SoundServerProxy::~SoundServerProxy()
{
    if (m_thread.joinable()) {
        m_stopping = true;
        wake();
        m_thread.join();
    }
    if (m_listener >= 0)
        ::close(m_listener);
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_hadPrevious)
        qputenv("PULSE_SERVER", m_previous);
    else
        qunsetenv("PULSE_SERVER");
}

void SoundServerProxy::wake()
{
    if (m_wake < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

void SoundServerProxy::delayRequestsFromConnection(int nth)
{
    m_delayAt = m_connections + nth;
}

void SoundServerProxy::holdRequestsOfConnection(int nth, int passed)
{
    m_holdAfter = passed;
    m_holdConnection = m_connections + nth;
}

void SoundServerProxy::releaseRequests()
{
    m_holdConnection = 0;
    m_holding = false;
    m_delaying = false;
    m_delayAt = 0;
    // What was kept back goes now, without waiting for the clients to send more.
    wake();
}

void SoundServerProxy::closeConnections()
{
    m_closeAll = true;
    wake();
}

void SoundServerProxy::run()
{
    std::list<Link> links;
    std::vector<pollfd> polled;
    for (;;) {
        polled.clear();
        polled.push_back({m_wake, POLLIN, 0});
        polled.push_back({m_listener, POLLIN, 0});
        for (const Link &link : links) {
            // Kept back or not yet sent on: either way not read further past the backlog.
            const qsizetype waiting = link.toServer.size() + link.fromClient.size();
            polled.push_back({link.client, short((waiting < kBacklog ? POLLIN : 0) |
                                                 (link.toClient.isEmpty() ? 0 : POLLOUT)),
                              0});
            polled.push_back({link.server, short((link.toClient.size() < kBacklog ? POLLIN : 0) |
                                                 (link.toServer.isEmpty() ? 0 : POLLOUT)),
                              0});
        }
        if (::poll(polled.data(), nfds_t(polled.size()), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (polled[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof count);
            if (m_stopping)
                break;
        }
        if (m_closeAll.exchange(false)) {
            for (Link &link : links)
                link.open = false;
        }

        std::size_t at = 2;
        for (Link &link : links) {
            const short client = polled[at++].revents;
            const short server = polled[at++].revents;
            if (!link.open)
                continue;
            if (client & (POLLIN | POLLHUP | POLLERR))
                link.open = readInto(link.client, link.fromClient);
            // Whole frames only, so that a connection stays in step whatever was swallowed.
            while (link.fromClient.size() >= kDescriptorSize) {
                const qsizetype frame =
                    kDescriptorSize + qsizetype(qFromBigEndian<quint32>(link.fromClient.constData()));
                if (link.fromClient.size() < frame)
                    break;
                if (m_holding || (link.number == m_holdConnection && link.passed >= m_holdAfter))
                    ++m_swallowed;
                else if (m_delaying)
                    break;
                else {
                    link.toServer.append(link.fromClient.constData(), frame);
                    ++link.passed;
                }
                link.fromClient.remove(0, frame);
            }
            if (link.open && (server & (POLLIN | POLLHUP | POLLERR)))
                link.open = readInto(link.server, link.toClient);
            if (link.open)
                link.open = writeFrom(link.server, link.toServer) && writeFrom(link.client, link.toClient);
        }
        // One end gone: the other is ended too, as the server would end a client that left.
        for (auto link = links.begin(); link != links.end();) {
            if (link->open) {
                ++link;
                continue;
            }
            ::close(link->client);
            ::close(link->server);
            link = links.erase(link);
        }

        if (polled[1].revents & POLLIN) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int server = connectTo(m_serverSocket);
                if (server >= 0) {
                    Link &link = links.emplace_back();
                    link.client = client;
                    link.server = server;
                    const int made = ++m_connections;
                    link.number = made;
                    const int delayAt = m_delayAt;
                    if (delayAt > 0 && made >= delayAt)
                        m_delaying = true;
                } else {
                    ::close(client);
                }
            }
        }
    }
    for (const Link &link : links) {
        ::close(link.client);
        ::close(link.server);
    }
}

} // namespace qavi::test
