#include "core/platform/sound_server_sentinel.h"

#include "core/logging/app_logger.h"
#include "core/platform/pulse_client_library.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

namespace qavi {

namespace {

constexpr pa_usec_t kFirstRetry = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLongestRetry = 2 * PA_USEC_PER_SEC;
constexpr pa_usec_t kStallAfterUsec = pa_usec_t(SoundServerSentinel::kStallAfter.count());
constexpr pa_usec_t kAskEveryUsec = pa_usec_t(SoundServerSentinel::kAskEvery.count());

const QString kTag = QStringLiteral("player.audioOutput");

} // namespace

void warnOfSoundServerWatch(const QString &message, const QString &why)
{
    const std::optional<QString> error = why.isEmpty() ? std::nullopt : std::optional<QString>(why);
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        Log::warn(kTag, message, error);
        return;
    }
    QMetaObject::invokeMethod(app, [message, error] { Log::warn(kTag, message, error); }, Qt::QueuedConnection);
}

// Everything below runs on the client library's thread, or with its lock held.
struct SoundServerSentinel::Client {
    pa_threaded_mainloop *mainloop = nullptr;
    pa_mainloop_api *api = nullptr;
    pa_context *context = nullptr;
    pa_time_event *retry = nullptr;
    pa_usec_t nextDelay = kFirstRetry;
    Listener listener;
    StallListener answersAgain;
    // While the server is there: the next question, whether one waits for its answer and since
    // when, and whether it has waited kStallAfter or longer.
    pa_time_event *ask = nullptr;
    bool asking = false;
    pa_usec_t askedAt = 0;
    bool stalled = false;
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
        stopAsking();
        if (!context)
            return;
        pulseClient().pa_context_set_state_callback(context, nullptr, nullptr);
        pulseClient().pa_context_disconnect(context);
        pulseClient().pa_context_unref(context);
        context = nullptr;
    }

    void connect()
    {
        dropContext();
        context = pulseClient().pa_context_new(api, "Qavi BGM output watch");
        if (!context) {
            scheduleRetry();
            return;
        }
        pulseClient().pa_context_set_state_callback(context, &Client::onState, this);
        // Never starts a server of its own: the session's server is the one whose outputs count.
        if (pulseClient().pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            tell(false);
            scheduleRetry();
        }
    }

    void scheduleRetry()
    {
        if (stopping || retry)
            return;
        timeval at{};
        pulseClient().pa_gettimeofday(&at);
        pulseClient().pa_timeval_add(&at, nextDelay);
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

    // Asks the server something small once `after` has passed: whether it still answers.
    void scheduleAsk(pa_usec_t after)
    {
        if (stopping || ask)
            return;
        timeval at{};
        pulseClient().pa_gettimeofday(&at);
        pulseClient().pa_timeval_add(&at, after);
        ask = api->time_new(
            api, &at,
            [](pa_mainloop_api *loopApi, pa_time_event *event, const timeval *, void *data) {
                auto *self = static_cast<Client *>(data);
                loopApi->time_free(event);
                self->ask = nullptr;
                self->askNow();
            },
            this);
    }

    void askNow()
    {
        if (stopping || !context || pulseClient().pa_context_get_state(context) != PA_CONTEXT_READY)
            return;
        if (asking) {
            // The last question is still unanswered: past kStallAfter the server is stalled. Its
            // answer, whenever it comes, says so; libpulse ends the wait itself after its own
            // timeout, and the next question follows.
            if (pulseClient().pa_rtclock_now() - askedAt >= kStallAfterUsec)
                stalled = true;
            scheduleAsk(kAskEveryUsec);
            return;
        }
        pa_operation *operation = pulseClient().pa_context_get_server_info(context, &Client::onAnswer, this);
        if (!operation) {
            scheduleAsk(kAskEveryUsec);
            return;
        }
        pulseClient().pa_operation_unref(operation);
        asking = true;
        askedAt = pulseClient().pa_rtclock_now();
        // Looked at again once a stall would have begun.
        scheduleAsk(kStallAfterUsec);
    }

    static void onAnswer(pa_context *, const pa_server_info *info, void *data)
    {
        auto *self = static_cast<Client *>(data);
        if (self->stopping)
            return;
        self->asking = false;
        // No answer but the library's own timeout (or an error): the server is still away.
        if (!info)
            return;
        const bool wasStalled = self->stalled || pulseClient().pa_rtclock_now() - self->askedAt >= kStallAfterUsec;
        self->stalled = false;
        if (wasStalled && self->answersAgain)
            self->answersAgain();
    }

    void stopAsking()
    {
        if (ask) {
            api->time_free(ask);
            ask = nullptr;
        }
        asking = false;
        stalled = false;
    }

    static void onState(pa_context *context, void *data)
    {
        auto *self = static_cast<Client *>(data);
        switch (pulseClient().pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->nextDelay = kFirstRetry;
            self->tell(true);
            self->scheduleAsk(kAskEveryUsec);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // The context is let go of at the next try, outside its own callback.
            self->stopAsking();
            self->tell(false);
            self->scheduleRetry();
            break;
        default:
            break;
        }
    }
};

std::unique_ptr<SoundServerSentinel> SoundServerSentinel::start(Listener listener, StallListener answersAgain)
{
    if (!pulseClientLibrary().api) {
        // Nothing will say when the server goes or comes back: the outputs are then known only by
        // asking, and support needs to know why.
        warnOfSoundServerWatch(QStringLiteral("the sound server cannot be watched: its client library could not be "
                                              "loaded"),
                               pulseClientLibrary().error);
        return nullptr;
    }
    auto client = std::make_unique<Client>();
    client->listener = std::move(listener);
    client->answersAgain = std::move(answersAgain);
    client->mainloop = pulseClient().pa_threaded_mainloop_new();
    if (!client->mainloop) {
        warnOfSoundServerWatch(QStringLiteral("the sound server cannot be watched: its client library's loop could "
                                              "not be made"));
        return nullptr;
    }
    client->api = pulseClient().pa_threaded_mainloop_get_api(client->mainloop);
    // The thread does not run yet: nothing races the first try.
    client->connect();
    if (pulseClient().pa_threaded_mainloop_start(client->mainloop) < 0) {
        client->stopping = true;
        if (client->retry)
            client->api->time_free(client->retry);
        client->dropContext();
        pulseClient().pa_threaded_mainloop_free(client->mainloop);
        warnOfSoundServerWatch(QStringLiteral("the sound server cannot be watched: its client library's thread "
                                              "could not start"));
        return nullptr;
    }
    return std::unique_ptr<SoundServerSentinel>(new SoundServerSentinel(std::move(client)));
}

SoundServerSentinel::SoundServerSentinel(std::unique_ptr<Client> client) : m_client(std::move(client)) {}

SoundServerSentinel::~SoundServerSentinel()
{
    Client &client = *m_client;
    pulseClient().pa_threaded_mainloop_lock(client.mainloop);
    client.stopping = true;
    client.listener = nullptr;
    client.answersAgain = nullptr;
    if (client.retry) {
        client.api->time_free(client.retry);
        client.retry = nullptr;
    }
    client.dropContext();
    pulseClient().pa_threaded_mainloop_unlock(client.mainloop);
    pulseClient().pa_threaded_mainloop_stop(client.mainloop);
    pulseClient().pa_threaded_mainloop_free(client.mainloop);
}

} // namespace qavi
