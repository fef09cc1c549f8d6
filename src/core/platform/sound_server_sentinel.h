#pragma once

// Whether the sound server (PulseAudio, or PipeWire's PulseAudio service) runs, told as it changes.
//
// The watch of outputs connects again by itself when its connection ends, but an end does not say
// whether the server went, restarted or only dropped that client, and a watch that reconnected may
// be on another server than the one it listed. Whatever watches the outputs learns of the loss and
// the return here: this keeps a connection of its own, which ends at once when the server goes, and
// while no server runs it tries to connect again after a delay that grows from a quarter second to
// two seconds, so a server that (re)appears is found within about two seconds, and nothing spins
// while none runs.
//
// A server can also stop answering without going (a stalled or frozen daemon, one blocked on a
// device below it): its connection stays, and so does every stream's, but nothing is opened. While
// the server is there the connection asks it something small every few seconds; an answer that
// took kStallAfter or longer ends a stall, and that is told too: streams refused meanwhile may be
// opened again at once.

#include "core/async/clock.h"

#include <QString>

#include <functional>
#include <memory>

namespace qavi {

// What is known of the sound server at a moment, for whoever asks rather than listens.
struct SoundServerPresence {
    enum class State {
        // Nothing watches the server, or its first try has not ended.
        untold,
        present,
        absent,
    };
    State state = State::untold;
    // While absent: since when no server has answered.
    MonotonicTime since{};
};

class SoundServerSentinel {
public:
    // Called on the client library's thread: first with the outcome of the first try, then each
    // time the server appears or goes. It must not block and must not end the sentinel.
    using Listener = std::function<void(bool present)>;
    // Called on the client library's thread when the server, still connected, answers again after
    // it had not answered for kStallAfter or longer. The same rules hold.
    using StallListener = std::function<void()>;

    // How long the server may take to answer before it counts as stalled, and how often it is asked
    // while it answers.
    static constexpr Duration kStallAfter = std::chrono::seconds(2);
    static constexpr Duration kAskEvery = std::chrono::seconds(5);

    // Starts trying at once. Null when the client library cannot be loaded or its thread cannot
    // start: then nothing can be told, and the log says why.
    static std::unique_ptr<SoundServerSentinel> start(Listener listener, StallListener answersAgain = {});

    // Closes the connection and ends the thread; the listeners are never called afterwards.
    ~SoundServerSentinel();
    SoundServerSentinel(const SoundServerSentinel &) = delete;
    SoundServerSentinel &operator=(const SoundServerSentinel &) = delete;

    struct Client;

private:
    explicit SoundServerSentinel(std::unique_ptr<Client> client);
    std::unique_ptr<Client> m_client;
};

// A warning of the watch over the sound server, written from whatever thread: the process's logger
// belongs to the event loop, so the record follows there when it comes from another thread.
void warnOfSoundServerWatch(const QString &message, const QString &why = {});

} // namespace qavi
