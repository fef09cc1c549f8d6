#pragma once

// The sound server's outputs, heard through a client connection of their own: listed when it
// connects, then kept up to date from the server's events.
//
// Every question it asks may go unanswered for as long as the server stalls, and libpulse then
// answers it itself, with nothing, after its own reply timeout. An unanswered or refused question
// changes nothing here, and nothing ever waits for an answer longer than the bound it was given.

#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qavi {

// One output of the sound server.
struct SoundServerSink {
    // The server's own name of it, which streams are opened on.
    QString name;
    // What people read: "Built-in Audio Analog Stereo".
    QString description;
    // Where streams opened without a device play.
    bool isDefault = false;

    friend bool operator==(const SoundServerSink &, const SoundServerSink &) = default;
};

class PulseSinkList {
public:
    // Called on the client library's thread, with its lock held, whenever an output is added,
    // removed, renamed or becomes the default, after the first listing and when the connection
    // ends. It must not block.
    using Changed = std::function<void()>;

    // Connects to the session's sound server (never starting one) and waits up to `firstListing`
    // for its first listing of outputs. Null, with `why`, when the client library cannot be loaded
    // or the server refuses or cannot be reached; a server that stalls before it has listed is
    // still followed, and its outputs are known once it answers.
    static std::unique_ptr<PulseSinkList> start(Changed changed, std::chrono::milliseconds firstListing,
                                                QString *why = nullptr);

    // Disconnects and joins the client thread: no callback runs after it. Never waits on the server.
    ~PulseSinkList();
    PulseSinkList(const PulseSinkList &) = delete;
    PulseSinkList &operator=(const PulseSinkList &) = delete;

    // The outputs as last heard; none while the server has not yet listed them, and once the
    // connection has ended.
    std::optional<QList<SoundServerSink>> sinks() const;

    // Whether the connection to the server stands.
    bool connected() const;

    struct Client;

private:
    explicit PulseSinkList(std::unique_ptr<Client> client);
    std::unique_ptr<Client> m_client;
};

} // namespace qavi
