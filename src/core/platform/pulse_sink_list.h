#pragma once

// The sound server's outputs, heard through a client connection of their own: listed when it
// connects, then kept up to date from the server's events.
//
// Every question it asks may go unanswered for as long as the server stalls, and libpulse then
// answers it itself, with nothing, after its own reply timeout. An unanswered or refused question
// changes nothing here, and nothing ever waits for an answer longer than the bound it was given.
//
// Once it has started, a connection that ends (the server dropped this client, the server went or
// restarted, a connection attempt met a stalled server and timed out) is made again by itself, after
// a delay that grows from a quarter second to two seconds, for as long as the list lives: the outputs
// read as not known meanwhile, and are listed again once a connection stands.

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

// The name of the sink the sound server offers while it has no output at all: PulseAudio's
// always-sink module and PipeWire's PulseAudio service both call it "auto_null" ("Dummy Output",
// translated, to people; on PipeWire also a virtual null-audio node, as null sinks loaded on
// purpose are too, so only the name tells it apart). It is also the default output until a real
// one appears. What plays there is heard nowhere: it is no output.
inline constexpr QStringView kSoundServerPlaceholderSink = u"auto_null";

inline bool isSoundServerPlaceholderSink(QStringView name)
{
    return name == kSoundServerPlaceholderSink;
}

class PulseSinkList {
public:
    // Called on the client library's thread, with its lock held, whenever an output is added,
    // removed, renamed or becomes the default, after each listing (the first, and the first of each
    // new connection) and when a connection ends. It must not block.
    using Changed = std::function<void()>;

    // What a first connection that fails means.
    enum class FirstTry {
        // No list: the caller learns at once that no server can be asked.
        mustReach,
        // The list, which tries again as after any other end: for a caller told that a server runs.
        mayRetry,
    };

    // Connects to the session's sound server (never starting one) and waits up to `firstListing`
    // for its first listing of outputs. Null, with `why`, when the client library cannot be loaded,
    // or (FirstTry::mustReach) the server refuses or cannot be reached; a server that stalls before
    // it has listed is still followed, and its outputs are known once it answers.
    static std::unique_ptr<PulseSinkList> start(Changed changed, std::chrono::milliseconds firstListing,
                                                QString *why = nullptr, FirstTry firstTry = FirstTry::mustReach);

    // Disconnects and joins the client thread: no callback runs after it. Never waits on the server.
    ~PulseSinkList();
    PulseSinkList(const PulseSinkList &) = delete;
    PulseSinkList &operator=(const PulseSinkList &) = delete;

    // The outputs as last heard; none while the server has not yet listed them on the connection
    // that stands, and while none stands.
    std::optional<QList<SoundServerSink>> sinks() const;

    // Whether the connection to the server stands.
    bool connected() const;

    // The server answers again after a stall: a connection waiting for its next try is made now,
    // and a listing waiting to be asked again is asked now. Never waits on the server.
    void tryAgainNow();

    struct Client;

private:
    explicit PulseSinkList(std::unique_ptr<Client> client);
    std::unique_ptr<Client> m_client;
};

} // namespace qavi
