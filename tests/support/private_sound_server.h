#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <thread>

namespace qavi::test {

// A PulseAudio daemon of one test's own, on a socket in a temporary folder (its own
// XDG_RUNTIME_DIR and HOME), with only the automatic dummy output. While the object lives the
// process environment points the sound server's client library at that socket (PULSE_SERVER),
// whether the daemon runs or not, so a test can start, stop and start it again under whatever
// watches it. Other tests' servers are never touched.
class PrivateSoundServer {
public:
    // How its clients reach the daemon.
    enum class Clients {
        // As a session's server reaches them: it checks their credentials and offers shared memory.
        local,
        // Anonymously and without shared memory: the client library passes credentials and
        // shared-memory file descriptors beside the bytes of its socket, which a proxy that
        // forwards bytes alone (SoundServerProxy) cannot carry.
        bytesOnly,
    };

    // `startNow` false: nothing runs until start().
    explicit PrivateSoundServer(bool startNow = true, Clients clients = Clients::local);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer &) = delete;
    PrivateSoundServer &operator=(const PrivateSoundServer &) = delete;

    static bool installed();

    // Starts the daemon (again) on the same socket.
    void start();
    // Ends the daemon, as a session's server that quits; true once it has gone.
    bool stop();
    // True once the daemon answers on its socket (within 10 s).
    bool waitReady();
    // Stops the daemon in its tracks (SIGSTOP) without ending it: its clients keep their
    // connections and get no answer, as from a stalled server. thaw() lets it go on.
    bool freeze();
    bool thaw();
    // Thaws the daemon `after` from now, on a thread of its own, so that the stall ends on time
    // even while the event loop is held; waits for that thread when it goes.
    class TimedThaw {
    public:
        TimedThaw(qint64 pid, std::chrono::milliseconds after);
        ~TimedThaw();
        TimedThaw(const TimedThaw &) = delete;
        TimedThaw &operator=(const TimedThaw &) = delete;

    private:
        std::thread m_thread;
    };
    std::unique_ptr<TimedThaw> thawAfter(std::chrono::milliseconds after);

    // The daemon's own socket, which pactl() and loadNullSink() use whatever PULSE_SERVER says.
    QString socketPath() const { return m_socket; }

    // Runs pactl against this daemon; true when it succeeded.
    bool pactl(const QStringList &arguments);
    // Loads a null sink named `name` (norewinds=1); its module index, empty on failure.
    QString loadNullSink(const QString &name);
    // Ends the connection of the daemon's client `index` from the daemon's side, as a session's
    // server that drops a client (pacmd kill-client); true when the daemon did.
    bool killClient(int index);

private:
    QTemporaryDir m_dir;
    QString m_socket;
    Clients m_clients = Clients::local;
    QProcess m_daemon;
    // Whether the running daemon takes commands on its command-line socket yet (killClient()).
    bool m_commandLine = false;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

} // namespace qavi::test
