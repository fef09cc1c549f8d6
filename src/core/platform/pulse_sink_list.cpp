#include "core/platform/pulse_sink_list.h"

#include "core/platform/pulse_client_library.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qavi {

namespace {

// After a question that went unanswered or was refused, the whole listing is asked again this much
// later: never in a loop against a server that refuses at once.
constexpr pa_usec_t kAskAgainAfter = PA_USEC_PER_SEC;

// After a connection ended, the next is tried this much later, twice as much after each try that
// fails, up to the longest: a server that drops this client at once is not hammered, and one that
// took it back is listed within about two seconds. A connection that stood for the longest delay
// or more starts the count again.
constexpr pa_usec_t kFirstReconnect = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLongestReconnect = 2 * PA_USEC_PER_SEC;

constexpr const char *kClientName = "Qavi BGM outputs";

struct Sink {
    QString name;
    QString description;
};

} // namespace

// Everything below runs on the client library's thread, or with its lock held, unless it says so.
struct PulseSinkList::Client {
    pa_threaded_mainloop *mainloop = nullptr;
    pa_mainloop_api *api = nullptr;
    pa_context *context = nullptr;
    pa_time_event *askAgain = nullptr;
    // The next connection, while none stands; and how long after an end it is tried.
    pa_time_event *reconnect = nullptr;
    pa_usec_t nextReconnect = kFirstReconnect;
    // When the connection that stands became ready (0: none did yet).
    pa_usec_t readyAt = 0;
    // Cleared once start() has its list: from then on every end is followed by a new connection.
    bool firstTry = true;
    bool retryFirstTry = false;
    // Whether the connection last opened has ended.
    bool attemptEnded = false;
    Changed changed;
    bool stopping = false;
    // What the server said, by its index of each output.
    std::map<uint32_t, Sink> sinks;
    std::optional<QString> defaultSink;
    bool sinksListed = false;
    // A full listing on its way in.
    std::map<uint32_t, Sink> incoming;
    bool listing = false;

    // What readers on other threads see, and what start() waits for.
    mutable std::mutex snapshotMutex;
    std::condition_variable settled;
    std::optional<QList<SoundServerSink>> snapshot;
    bool isConnected = false;
    bool ended = false;
    QString failure;

    void publish()
    {
        std::optional<QList<SoundServerSink>> now;
        if (sinksListed && defaultSink && !stopping) {
            QList<SoundServerSink> list;
            for (const auto &[index, sink] : sinks)
                list.append({sink.name, sink.description, sink.name == *defaultSink});
            now = std::move(list);
        }
        {
            std::lock_guard lock(snapshotMutex);
            if (now == snapshot)
                return;
            snapshot = std::move(now);
        }
        settled.notify_all();
        if (changed && !stopping)
            changed();
    }

    void end(const QString &why)
    {
        attemptEnded = true;
        cancelAskAgain();
        forgetConnection();
        {
            std::lock_guard lock(snapshotMutex);
            isConnected = false;
            ended = true;
            failure = why;
        }
        settled.notify_all();
        publish();
        // The first try of a start that must reach the server is its caller's to judge.
        if (!firstTry || retryFirstTry)
            scheduleReconnect();
    }

    // What was heard on a connection, once it has ended: the next one lists afresh. Its questions
    // still unanswered were dropped with it, their callbacks uncalled.
    void forgetConnection()
    {
        sinks.clear();
        incoming.clear();
        listing = false;
        sinksListed = false;
        defaultSink.reset();
    }

    // Lets go of the connection that ended: never from inside its own callbacks.
    void dropContext()
    {
        if (!context)
            return;
        pulseClient().pa_context_set_state_callback(context, nullptr, nullptr);
        pulseClient().pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pulseClient().pa_context_disconnect(context);
        pulseClient().pa_context_unref(context);
        context = nullptr;
    }

    // Opens a connection; false when it could not even begin (then it ended, and was told so).
    bool connect()
    {
        dropContext();
        forgetConnection();
        attemptEnded = false;
        context = pulseClient().pa_context_new(api, kClientName);
        if (!context) {
            end(QStringLiteral("the sound server's client could not be made"));
            return false;
        }
        pulseClient().pa_context_set_state_callback(context, &Client::onState, this);
        // Never starts a server of its own: the session's server is the one whose outputs count.
        if (pulseClient().pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            // Its state callback may have told the failure already; the end is told once.
            if (!attemptEnded)
                end(serverError());
            return false;
        }
        return true;
    }

    void scheduleReconnect()
    {
        if (stopping || reconnect)
            return;
        if (readyAt != 0 && pulseClient().pa_rtclock_now() - readyAt >= kLongestReconnect)
            nextReconnect = kFirstReconnect;
        readyAt = 0;
        reconnect = atFromNow(nextReconnect, &Client::onReconnectDue);
        nextReconnect = std::min(nextReconnect * 2, kLongestReconnect);
    }

    static void onReconnectDue(pa_mainloop_api *loopApi, pa_time_event *event, const timeval *, void *data)
    {
        auto *self = static_cast<Client *>(data);
        loopApi->time_free(event);
        self->reconnect = nullptr;
        if (!self->stopping)
            self->connect();
    }

    pa_time_event *atFromNow(pa_usec_t delay, pa_time_event_cb_t callback)
    {
        timeval at{};
        pulseClient().pa_gettimeofday(&at);
        pulseClient().pa_timeval_add(&at, delay);
        return api->time_new(api, &at, callback, this);
    }

    void cancelReconnect()
    {
        if (reconnect) {
            api->time_free(reconnect);
            reconnect = nullptr;
        }
    }

    // The server answers again: what waits for a timer is done now.
    void tryAgainNow()
    {
        if (stopping)
            return;
        if (reconnect) {
            cancelReconnect();
            nextReconnect = kFirstReconnect;
            connect();
        } else if (askAgain) {
            cancelAskAgain();
            askListing();
        }
    }

    QString serverError() const
    {
        return QString::fromUtf8(pulseClient().pa_strerror(pulseClient().pa_context_errno(context)));
    }

    void cancelAskAgain()
    {
        if (askAgain) {
            api->time_free(askAgain);
            askAgain = nullptr;
        }
    }

    // The whole listing again, a moment from now (once, however many questions failed).
    void askAgainSoon()
    {
        if (stopping || askAgain)
            return;
        askAgain = atFromNow(kAskAgainAfter, [](pa_mainloop_api *loopApi, pa_time_event *event, const timeval *,
                                                void *data) {
            auto *self = static_cast<Client *>(data);
            loopApi->time_free(event);
            self->askAgain = nullptr;
            self->askListing();
        });
    }

    void take(pa_operation *operation)
    {
        if (operation)
            pulseClient().pa_operation_unref(operation);
        else
            askAgainSoon();
    }

    void askListing()
    {
        if (stopping || !context || pulseClient().pa_context_get_state(context) != PA_CONTEXT_READY)
            return;
        take(pulseClient().pa_context_get_server_info(context, &Client::onServerInfo, this));
        if (!listing) {
            listing = true;
            incoming.clear();
            take(pulseClient().pa_context_get_sink_info_list(context, &Client::onListedSink, this));
        }
    }

    static Sink sinkOf(const pa_sink_info &info)
    {
        return {QString::fromUtf8(info.name ? info.name : ""),
                QString::fromUtf8(info.description ? info.description : "")};
    }

    static void onServerInfo(pa_context *, const pa_server_info *info, void *data)
    {
        auto *self = static_cast<Client *>(data);
        if (self->stopping)
            return;
        // Unanswered within libpulse's timeout, or refused: what was known stays.
        if (!info) {
            self->askAgainSoon();
            return;
        }
        self->defaultSink = QString::fromUtf8(info->default_sink_name ? info->default_sink_name : "");
        self->publish();
    }

    static void onListedSink(pa_context *, const pa_sink_info *info, int eol, void *data)
    {
        auto *self = static_cast<Client *>(data);
        if (self->stopping)
            return;
        if (eol == 0 && info) {
            self->incoming[info->index] = sinkOf(*info);
            return;
        }
        self->listing = false;
        if (eol < 0) {
            self->askAgainSoon();
            return;
        }
        self->sinks = std::move(self->incoming);
        self->incoming.clear();
        self->sinksListed = true;
        self->publish();
    }

    static void onOneSink(pa_context *, const pa_sink_info *info, int eol, void *data)
    {
        auto *self = static_cast<Client *>(data);
        if (self->stopping)
            return;
        if (eol == 0 && info) {
            self->sinks[info->index] = sinkOf(*info);
            self->publish();
        } else if (eol < 0) {
            // Gone again before it was described, or unanswered: the whole listing says which.
            self->askAgainSoon();
        }
    }

    static void onEvent(pa_context *context, pa_subscription_event_type_t event, uint32_t index, void *data)
    {
        auto *self = static_cast<Client *>(data);
        if (self->stopping)
            return;
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            self->take(pulseClient().pa_context_get_server_info(context, &Client::onServerInfo, self));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->sinks.erase(index);
                self->incoming.erase(index);
                self->publish();
            } else {
                // New, or changed: a changed volume or state describes it the same, and
                // publish() tells only what differs.
                self->take(pulseClient().pa_context_get_sink_info_by_index(context, index, &Client::onOneSink, self));
            }
        }
    }

    static void onState(pa_context *context, void *data)
    {
        auto *self = static_cast<Client *>(data);
        if (self->stopping)
            return;
        switch (pulseClient().pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            self->readyAt = pulseClient().pa_rtclock_now();
            {
                std::lock_guard lock(self->snapshotMutex);
                self->isConnected = true;
                self->ended = false;
            }
            pulseClient().pa_context_set_subscribe_callback(context, &Client::onEvent, self);
            self->take(pulseClient().pa_context_subscribe(
                context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
                nullptr));
            self->askListing();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // The context is let go of at the next try, outside its own callback.
            self->end(self->serverError());
            break;
        default:
            break;
        }
    }
};

std::unique_ptr<PulseSinkList> PulseSinkList::start(Changed changed, std::chrono::milliseconds firstListing,
                                                    QString *why, FirstTry firstTry)
{
    const auto say = [why](const QString &text) {
        if (why)
            *why = text;
    };
    if (!pulseClientLibrary().api) {
        say(u"the sound server's client library could not be loaded: " + pulseClientLibrary().error);
        return nullptr;
    }
    auto client = std::make_unique<Client>();
    client->changed = std::move(changed);
    client->retryFirstTry = firstTry == FirstTry::mayRetry;
    client->mainloop = pulseClient().pa_threaded_mainloop_new();
    if (!client->mainloop) {
        say(QStringLiteral("the sound server's client library's loop could not be made"));
        return nullptr;
    }
    client->api = pulseClient().pa_threaded_mainloop_get_api(client->mainloop);
    // From here the list owns the loop and the context, and its end lets go of both.
    std::unique_ptr<PulseSinkList> list(new PulseSinkList(std::move(client)));
    Client &c = *list->m_client;
    // The thread does not run yet: nothing races the first try.
    if (!c.connect() && !c.retryFirstTry) {
        say(u"the sound server cannot be reached: " + c.failure);
        return nullptr;
    }
    if (pulseClient().pa_threaded_mainloop_start(c.mainloop) < 0) {
        say(QStringLiteral("the sound server's client library's thread could not start"));
        return nullptr;
    }
    std::unique_lock lock(c.snapshotMutex);
    c.settled.wait_for(lock, firstListing, [&c] { return c.snapshot.has_value() || c.ended; });
    if (c.ended && !c.snapshot && !c.retryFirstTry) {
        say(c.failure);
        lock.unlock();
        return nullptr;
    }
    lock.unlock();
    // Every end from now on is followed by a new connection.
    pulseClient().pa_threaded_mainloop_lock(c.mainloop);
    c.firstTry = false;
    if (c.attemptEnded)
        c.scheduleReconnect();
    pulseClient().pa_threaded_mainloop_unlock(c.mainloop);
    return list;
}

PulseSinkList::PulseSinkList(std::unique_ptr<Client> client) : m_client(std::move(client)) {}

PulseSinkList::~PulseSinkList()
{
    Client &c = *m_client;
    pulseClient().pa_threaded_mainloop_lock(c.mainloop);
    c.stopping = true;
    c.changed = nullptr;
    c.cancelAskAgain();
    c.cancelReconnect();
    if (c.context) {
        // Questions still unanswered are dropped with the connection, their callbacks uncalled.
        pulseClient().pa_context_set_state_callback(c.context, nullptr, nullptr);
        pulseClient().pa_context_set_subscribe_callback(c.context, nullptr, nullptr);
        pulseClient().pa_context_disconnect(c.context);
    }
    pulseClient().pa_threaded_mainloop_unlock(c.mainloop);
    // Joins the client thread (a no-op when it never started).
    pulseClient().pa_threaded_mainloop_stop(c.mainloop);
    if (c.context)
        pulseClient().pa_context_unref(c.context);
    pulseClient().pa_threaded_mainloop_free(c.mainloop);
}

std::optional<QList<SoundServerSink>> PulseSinkList::sinks() const
{
    std::lock_guard lock(m_client->snapshotMutex);
    return m_client->snapshot;
}

bool PulseSinkList::connected() const
{
    std::lock_guard lock(m_client->snapshotMutex);
    return m_client->isConnected;
}

void PulseSinkList::tryAgainNow()
{
    Client &c = *m_client;
    pulseClient().pa_threaded_mainloop_lock(c.mainloop);
    c.tryAgainNow();
    pulseClient().pa_threaded_mainloop_unlock(c.mainloop);
}

} // namespace qavi
