#include "core/platform/sound_server_sentinel.h"

#include "core/platform/runtime_library.h"

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>

namespace qavi {

namespace {

// Opened when the first sentinel starts, as the routed streams open it: the process does not pay
// for the client library unless something watches the outputs.
#define QAVI_SENTINEL_FUNCTIONS(X) \
    X(pa_context_connect) X(pa_context_disconnect) X(pa_context_get_state) X(pa_context_new) \
    X(pa_context_set_state_callback) X(pa_context_unref) X(pa_gettimeofday) X(pa_threaded_mainloop_free) \
    X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_new) \
    X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_unlock) X(pa_timeval_add)

struct SentinelApi {
    QAVI_SENTINEL_FUNCTIONS(QAVI_RUNTIME_FUNCTION)
};

const LoadedApi<SentinelApi> &sentinelLibrary()
{
    static const auto loaded =
        loadRuntimeApi<SentinelApi>(QStringLiteral("pulse"), 0, [](QLibrary &library, SentinelApi &api) {
            QAVI_SENTINEL_FUNCTIONS(QAVI_RUNTIME_RESOLVE)
            return static_cast<const char *>(nullptr);
        });
    return loaded;
}

const SentinelApi &pulse()
{
    return *sentinelLibrary().api;
}

constexpr pa_usec_t kFirstRetry = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLongestRetry = 2 * PA_USEC_PER_SEC;

} // namespace

// Everything below runs on the client library's thread, or with its lock held.
struct SoundServerSentinel::Client {
    pa_threaded_mainloop *mainloop = nullptr;
    pa_mainloop_api *api = nullptr;
    pa_context *context = nullptr;
    pa_time_event *retry = nullptr;
    pa_usec_t nextDelay = kFirstRetry;
    Listener listener;
    // Nothing told yet: the first outcome is told whatever it is.
    bool told = false;
    bool present = false;
    bool stopping = false;

    void tell(bool nowPresent)
    {
        if (stopping || (told && nowPresent == present))
            return;
        told = true;
        present = nowPresent;
        if (listener)
            listener(nowPresent);
    }

    void dropContext()
    {
        if (!context)
            return;
        pulse().pa_context_set_state_callback(context, nullptr, nullptr);
        pulse().pa_context_disconnect(context);
        pulse().pa_context_unref(context);
        context = nullptr;
    }

    void connect()
    {
        dropContext();
        context = pulse().pa_context_new(api, "Qavi BGM output watch");
        if (!context) {
            scheduleRetry();
            return;
        }
        pulse().pa_context_set_state_callback(context, &Client::onState, this);
        // Never starts a server of its own: the session's server is the one whose outputs count.
        if (pulse().pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            tell(false);
            scheduleRetry();
        }
    }

    void scheduleRetry()
    {
        if (stopping || retry)
            return;
        timeval at{};
        pulse().pa_gettimeofday(&at);
        pulse().pa_timeval_add(&at, nextDelay);
        nextDelay = std::min(nextDelay * 2, kLongestRetry);
        retry = api->time_new(
            api, &at,
            [](pa_mainloop_api *loopApi, pa_time_event *event, const timeval *, void *data) {
                auto *self = static_cast<Client *>(data);
                loopApi->time_free(event);
                self->retry = nullptr;
                if (!self->stopping)
                    self->connect();
            },
            this);
    }

    static void onState(pa_context *context, void *data)
    {
        auto *self = static_cast<Client *>(data);
        switch (pulse().pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->nextDelay = kFirstRetry;
            self->tell(true);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // The context is let go of at the next try, outside its own callback.
            self->tell(false);
            self->scheduleRetry();
            break;
        default:
            break;
        }
    }
};

std::unique_ptr<SoundServerSentinel> SoundServerSentinel::start(Listener listener)
{
    if (!sentinelLibrary().api)
        return nullptr;
    auto client = std::make_unique<Client>();
    client->listener = std::move(listener);
    client->mainloop = pulse().pa_threaded_mainloop_new();
    if (!client->mainloop)
        return nullptr;
    client->api = pulse().pa_threaded_mainloop_get_api(client->mainloop);
    // The thread does not run yet: nothing races the first try.
    client->connect();
    if (pulse().pa_threaded_mainloop_start(client->mainloop) < 0) {
        client->stopping = true;
        if (client->retry)
            client->api->time_free(client->retry);
        client->dropContext();
        pulse().pa_threaded_mainloop_free(client->mainloop);
        return nullptr;
    }
    return std::unique_ptr<SoundServerSentinel>(new SoundServerSentinel(std::move(client)));
}

SoundServerSentinel::SoundServerSentinel(std::unique_ptr<Client> client) : m_client(std::move(client)) {}

SoundServerSentinel::~SoundServerSentinel()
{
    Client &client = *m_client;
    pulse().pa_threaded_mainloop_lock(client.mainloop);
    client.stopping = true;
    client.listener = nullptr;
    if (client.retry) {
        client.api->time_free(client.retry);
        client.retry = nullptr;
    }
    client.dropContext();
    pulse().pa_threaded_mainloop_unlock(client.mainloop);
    pulse().pa_threaded_mainloop_stop(client.mainloop);
    pulse().pa_threaded_mainloop_free(client.mainloop);
}

} // namespace qavi
