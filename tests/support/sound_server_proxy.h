#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

namespace qavi::test {

// A proxy on a Unix socket of its own in front of a sound server's socket, forwarding both ways on
// a thread of its own, that can stop passing on what clients ask while their connections stay open:
// a server that leaves questions unanswered without going, while its own clients (pactl on its own
// socket) still change it. While the object lives the process environment points the client
// library at the proxy (PULSE_SERVER); the variable is restored when it goes.
//
// The proxy forwards bytes alone, so the server must accept clients that way
// (PrivateSoundServer::Clients::bytesOnly). It reads what clients send as the native protocol's
// frames (a 20-byte descriptor whose first word is the length of what follows, big-endian), so that
// it swallows whole requests and a connection goes on in step once requests pass again.
class SoundServerProxy {
public:
    explicit SoundServerProxy(const QString &serverSocket);
    ~SoundServerProxy();
    SoundServerProxy(const SoundServerProxy &) = delete;
    SoundServerProxy &operator=(const SoundServerProxy &) = delete;

    // Whether it listens (and forwards).
    bool listening() const { return m_thread.joinable(); }
    QString socketPath() const { return m_socket; }

    // From now on every request a client completes is swallowed: the server never sees it, the
    // client's connection stays open and what the server sends still reaches it.
    void holdRequests() { m_holding = true; }
    // From now on every request a client completes is kept back, in order, until releaseRequests()
    // passes them on: a server that stalls, then answers everything it was asked.
    void delayRequests() { m_delaying = true; }
    // The same, from the moment the `nth` connection to the server counted from now is made (1: the
    // next one): a stall that begins just as that client connects.
    void delayRequestsFromConnection(int nth);
    // On the `nth` connection to the server counted from now alone, every request after its first
    // `passed` ones is swallowed: a client whose first questions (its handshake) are answered and
    // whose next ones never are, while other connections go on as usual.
    void holdRequestsOfConnection(int nth, int passed);
    // Requests completed from now on reach the server again, and those kept back go first; those
    // swallowed stay lost.
    void releaseRequests();
    // How many frames clients sent were swallowed so far (requests, and a stream's audio if any).
    int swallowedRequests() const { return m_swallowed; }
    // How many connections to the server it has made so far.
    int connectionsMade() const { return m_connections; }
    // Ends every connection it carries now, both ways, as a server that drops its clients; new ones
    // are still taken.
    void closeConnections();

private:
    void run();
    void wake();

    QTemporaryDir m_dir;
    QString m_socket;
    QByteArray m_serverSocket;
    QByteArray m_previous;
    bool m_hadPrevious = false;
    int m_listener = -1;
    // Written by the destructor to end the thread.
    int m_wake = -1;
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_delaying{false};
    // The count of connections at which delaying begins; 0: none set.
    std::atomic<int> m_delayAt{0};
    // The connection whose requests past the first m_holdAfter are swallowed; 0: none.
    std::atomic<int> m_holdConnection{0};
    std::atomic<int> m_holdAfter{0};
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_closeAll{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_swallowed{0};
    std::thread m_thread;
};

} // namespace qavi::test
