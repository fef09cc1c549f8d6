#include "support/sound_server_streams.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <vector>

namespace qavi::test {

namespace {

// A client of its own, on a main loop this thread runs while it waits; each wait bounded.
class Client {
public:
    // On the server PULSE_SERVER names, or on the one listening on `socket`.
    explicit Client(const QString &socket = {})
    {
        m_loop = pa_mainloop_new();
        m_context = pa_context_new(pa_mainloop_get_api(m_loop), "qavi test streams");
        const QByteArray server = socket.isEmpty() ? QByteArray() : "unix:" + socket.toUtf8();
        if (pa_context_connect(m_context, server.isEmpty() ? nullptr : server.constData(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr)
            < 0)
            return;
        runUntil([this] {
            const pa_context_state_t state = pa_context_get_state(m_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        m_ready = pa_context_get_state(m_context) == PA_CONTEXT_READY;
    }
    ~Client()
    {
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_mainloop_free(m_loop);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool isReady() const { return m_ready; }

    std::vector<uint32_t> sinkInputs()
    {
        std::vector<uint32_t> found;
        run(pa_context_get_sink_input_info_list(
            m_context,
            [](pa_context *, const pa_sink_input_info *info, int eol, void *data) {
                if (eol == 0 && info)
                    static_cast<std::vector<uint32_t> *>(data)->push_back(info->index);
            },
            &found));
        return found;
    }

    bool kill(uint32_t index)
    {
        bool done = false;
        run(pa_context_kill_sink_input(
            m_context, index, [](pa_context *, int success, void *data) { *static_cast<bool *>(data) = success; },
            &done));
        return done;
    }

private:
    // One turn of the loop, waiting at most 100 ms for the server; false once the loop failed.
    bool step()
    {
        return pa_mainloop_prepare(m_loop, 100000) >= 0 && pa_mainloop_poll(m_loop) >= 0
               && pa_mainloop_dispatch(m_loop) >= 0;
    }
    template<typename Done>
    void runUntil(Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline && step()) {
        }
    }
    void run(pa_operation *operation)
    {
        if (!operation)
            return;
        runUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        pa_operation_unref(operation);
    }

    pa_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    bool m_ready = false;
};

} // namespace

int endPlaybackStreams(const QString &serverSocket)
{
    Client client(serverSocket);
    if (!client.isReady())
        return -1;
    int ended = 0;
    for (const uint32_t index : client.sinkInputs())
        ended += client.kill(index) ? 1 : 0;
    return ended;
}

int playbackStreams()
{
    Client client;
    return client.isReady() ? int(client.sinkInputs().size()) : -1;
}

} // namespace qavi::test
