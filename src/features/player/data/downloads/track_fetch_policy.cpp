/*
 * Obtains stream authorizations, opens the audio requests they lead to and wraps the bodies as
 * pull streams that end on abort, stall or a wrong length. Opening goes through send(), which
 * waits for the response head, then at most one reauthorization, then judge(), which accepts or
 * refuses by status, range and length. An accepted response keeps its body for body() or
 * abortableBody() to take; a refused one is drained before the failure is thrown. The optional
 * drained signal travels along, and a body that was given it completes it when finished or
 * destroyed.
 */
#include "features/player/data/downloads/track_fetch_policy.h"

#include "core/async/scheduler.h"
#include "core/network/audio_http_client.h"
#include "core/network/transport_failure.h"
#include "features/player/data/downloads/audio_reply_state.h"

#include <QRegularExpression>

namespace qavi {

// A null signal means that nobody waits. The isDone() check allows repeated calls, which occur
// when a finished body is destroyed later.
void completeDrained(const DrainedSignal &signal)
{
    if (signal && !signal->isDone())
        signal->setValue();
}

TrackFetchPolicy::TrackFetchPolicy(AudioHttpClient &httpClient, StreamAuthorizationRepository &authorizations,
                                   Scheduler &scheduler, const Clock &clock)
    : m_httpClient(httpClient), m_authorizations(authorizations), m_scheduler(scheduler), m_clock(clock)
{
}

// The same test is applied to the authorized address, to a reauthorized one and to each redirect
// target, so none of them can lead away from https or carry user info.
bool TrackFetchPolicy::isValidAudioUri(const QUrl &uri)
{
    return uri.isValid() && uri.scheme() == u"https" && !uri.host().isEmpty() && uri.userInfo().isEmpty();
}

Task<StreamAuthorization> TrackFetchPolicy::authorizeStream(QString trackId, AudioQuality quality,
                                                            CancellationToken abort)
{
    co_return co_await authorizeValidated(std::move(trackId), quality, std::move(abort), false);
}

Task<StreamAuthorization> TrackFetchPolicy::authorizeDownload(QString trackId, AudioQuality quality,
                                                              CancellationToken abort)
{
    co_return co_await authorizeValidated(std::move(trackId), quality, std::move(abort), true);
}

Task<StreamAuthorization> TrackFetchPolicy::authorizeValidated(QString trackId, AudioQuality quality,
                                                               CancellationToken abort, bool download)
{
    // A factory and not a task, because the call may have to be made a second time.
    auto call = [this, trackId, quality, download]() {
        return download ? m_authorizations.authorizeDownload(trackId, quality)
                        : m_authorizations.authorize(trackId, quality);
    };
    // The repository takes no token, so the race is what lets an abort end the wait.
    StreamAuthorization authorization = co_await racedAgainst(call(), abort);
    // An expired handle is asked for once more; the second one is used whatever its expiry.
    if (authorization.isExpired(m_clock.utcNow()))
        authorization = co_await racedAgainst(call(), abort);
    // An absent URL is reported apart from an unacceptable one, and with the track's id.
    if (!authorization.hasUrl())
        throw MissingStreamUrlException(authorization.trackId);
    if (!isValidAudioUri(authorization.url))
        throw InvalidAudioUriException();
    co_return authorization;
}

// Asks for the whole body, so judge() accepts only status 200. The skip and length of the result
// matter only for ranges and are dropped here.
Task<std::unique_ptr<AudioHttpResponse>> TrackFetchPolicy::openAudioStream(QUrl uri, CancellationToken abort,
                                                                           Reauthorize reauthorize,
                                                                           DrainedSignal onResponseDrained)
{
    AudioFetchResponse response = co_await open(std::move(uri), std::move(abort), std::move(reauthorize),
                                                std::move(onResponseDrained), std::nullopt, std::nullopt);
    co_return std::move(response.response);
}

// `end` is exclusive. An `end` without a `start` has no effect: the whole body is requested.
Task<AudioFetchResponse> TrackFetchPolicy::openAudioRange(QUrl uri, CancellationToken abort, Reauthorize reauthorize,
                                                          DrainedSignal onResponseDrained,
                                                          std::optional<qint64> start, std::optional<qint64> end)
{
    co_return co_await open(std::move(uri), std::move(abort), std::move(reauthorize), std::move(onResponseDrained),
                            start, end);
}

namespace {

// Both positions are inclusive, as in the header; `total` is empty when the server sent "*".
struct ContentRange {
    qint64 first = 0;
    qint64 last = 0;
    std::optional<qint64> total;
};

std::optional<ContentRange> parseContentRange(const QByteArray &value)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
    const auto match = pattern.match(QString::fromLatin1(value));
    if (!match.hasMatch())
        return std::nullopt;
    // The flags catch digit runs that match the pattern but do not fit into 64 bits.
    bool ok1 = false;
    bool ok2 = false;
    ContentRange range;
    range.first = match.captured(1).toLongLong(&ok1);
    range.last = match.captured(2).toLongLong(&ok2);
    if (!ok1 || !ok2)
        return std::nullopt;
    if (match.captured(3) != u"*") {
        bool ok3 = false;
        range.total = match.captured(3).toLongLong(&ok3);
        if (!ok3)
            return std::nullopt;
    }
    if (range.last < range.first || (range.total && range.last >= *range.total))
        return std::nullopt;
    return range;
}

// The acceptance rules; none for a refused answer.
std::optional<AudioFetchResponse> judge(std::unique_ptr<AudioHttpResponse> &response, std::optional<qint64> start,
                                        std::optional<qint64> end)
{
    const int status = response->statusCode();
    const auto contentLength = response->contentLength();
    AudioFetchResponse accepted;
    if (start) {
        if (status == 206) {
            const auto range = parseContentRange(response->header("content-range"));
            // The server may send less than requested, but must begin at `start` and stay below
            // `end`. For start 100 and end 200, "100-149" is accepted with length 50, while
            // "100-200" is refused.
            if (!range || range->first != *start || range->last >= *end)
                return std::nullopt;
            const qint64 length = range->last - range->first + 1;
            if (contentLength && *contentLength != length)
                return std::nullopt;
            accepted.isPartial = true;
            accepted.length = length;
        } else if (status == 200) {
            // Status 200 means the range was ignored and the whole file is coming, so the wanted
            // part is reached by dropping the bytes before it, up to a limit. With start 100, end
            // 200 and a Content-Length of 150, the skip is 100 and the length 50. A Content-Length
            // equal to `start` gives length 0.
            if (*start > TrackFetchPolicy::kMaxIgnoredRangeSkip || (contentLength && *contentLength < *start))
                return std::nullopt;
            accepted.skip = *start;
            qint64 length = *end - *start;
            if (contentLength && *contentLength - *start < length)
                length = *contentLength - *start;
            accepted.length = length;
        } else {
            return std::nullopt;
        }
    } else {
        if (status != 200)
            return std::nullopt;
        // Stays empty when the server names no length; the body is then delivered up to its end.
        accepted.length = contentLength;
    }
    // The response is moved only on acceptance. After a refusal the caller still holds it and can
    // drain it.
    accepted.response = std::move(response);
    return accepted;
}

} // namespace

Task<AudioFetchResponse> TrackFetchPolicy::open(QUrl uri, CancellationToken abort, Reauthorize reauthorize,
                                                DrainedSignal onResponseDrained, std::optional<qint64> start,
                                                std::optional<qint64> end)
{
    // A range needs both ends and at least one byte: 100 to 100 is refused, 100 to 101 asks for
    // one byte.
    if (start && (*start < 0 || !end || *start >= *end))
        throw InvalidAudioRangeException(QStringLiteral("invalid request"));
    if (!isValidAudioUri(uri))
        throw InvalidAudioUriException();

    auto response = co_await send(uri, start, end, abort, onResponseDrained);
    bool reauthorized = false;
    // Runs at most once. A second 401 or 403 leaves the loop and is refused by judge() like any
    // other status.
    while (!reauthorized && (response->statusCode() == 401 || response->statusCode() == 403)) {
        reauthorized = true;
        co_await drainResponse(std::move(response), abort);
        QUrl fresh = co_await racedAgainst(reauthorize(), abort);
        if (!isValidAudioUri(fresh))
            throw InvalidAudioUriException();
        response = co_await send(fresh, start, end, abort, onResponseDrained);
    }
    // Read now because drainResponse() takes the response before the failure is built from the
    // status.
    const int status = response->statusCode();
    auto accepted = judge(response, start, end);
    if (accepted)
        co_return std::move(*accepted);
    // An abort only shortens the draining; the status failure is thrown either way.
    co_await drainResponse(std::move(response), abort);
    completeDrained(onResponseDrained);
    throw AudioHttpFailure(status);
}

// Issues one request and waits for its head, leaving the body to the returned response. The
// reply's handlers record what happened in a shared state and wake the loop below, which looks at
// the flags again after each wake-up.
Task<std::unique_ptr<AudioHttpResponse>> TrackFetchPolicy::send(QUrl uri, std::optional<qint64> start,
                                                                 std::optional<qint64> end, CancellationToken abort,
                                                                 DrainedSignal onResponseDrained)
{
    if (abort.isCancelled()) {
        completeDrained(onResponseDrained);
        throw AudioFetchAborted();
    }
    QNetworkRequest request(uri);
    // With this policy Qt follows a redirect only after redirectAllowed() is emitted, which the
    // `redirected` handler does for acceptable targets.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    // `end` is exclusive but the header's last position is inclusive: 100 and 200 become
    // "bytes=100-199".
    if (start)
        request.setRawHeader("range", "bytes=" + QByteArray::number(*start) + '-' + QByteArray::number(*end - 1));

    auto state = std::make_shared<AudioReplyState>();
    QNetworkReply *reply = m_httpClient.send(request);
    state->reply = reply;
    // The handlers hold the state weakly, so a connected reply does not keep alive a state that
    // nobody reads any more.
    std::weak_ptr<AudioReplyState> weak = state;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak] {
        if (auto s = weak.lock())
            s->poke();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak] {
        auto s = weak.lock();
        if (!s)
            return;
        const int status = s->statusCode();
        // The head of a redirect that is being followed is not the answer.
        if (status >= 300 && status < 400 && !s->reply->header(QNetworkRequest::LocationHeader).isNull())
            return;
        // A 3xx answer without a Location header also gets here: there is nothing to follow, so it
        // is the final answer and judge() refuses it.
        s->headReady = true;
        s->poke();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak] {
        if (auto s = weak.lock()) {
            // Ends the wait below even if no head ever arrives, as after a connection error.
            s->finished = true;
            s->poke();
        }
    });
    // Every hop is held to the rules of the first address.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [weak](const QUrl &target) {
        auto s = weak.lock();
        if (!s || !s->reply)
            return;
        if (isValidAudioUri(target)) {
            Q_EMIT s->reply->redirectAllowed();
        } else {
            // Set before abort(), because aborting finishes the reply and the woken loop must find
            // the reason.
            s->redirectRefused = true;
            s->reply->abort();
        }
    });

    bool aborted = false;
    // `aborted` is a local captured by reference, so the registration must not outlive it; it is
    // reset as soon as the wait ends.
    auto registration = abort.onCancel([weak, &aborted] {
        aborted = true;
        if (auto s = weak.lock())
            s->poke();
    });
    // A loop, because readyRead also wakes it without changing any of the three conditions.
    while (!aborted && !state->headReady && !state->finished)
        co_await state->waitForChange();
    registration.reset();

    // An abort takes precedence: a head that arrived in the meantime is discarded.
    if (aborted) {
        state->cut();
        completeDrained(onResponseDrained);
        throw AudioFetchAborted();
    }
    if (state->redirectRefused) {
        state->cut();
        completeDrained(onResponseDrained);
        throw InvalidAudioUriException();
    }
    // A reply that finished without a ready head is a transport failure only if no status is known
    // either. With a status it goes on to the acceptance rules.
    if (!state->headReady && state->statusCode() == 0) {
        // No answer: a transport failure.
        const TransportFailureBase failure = TimedNetworkAccess::failureOf(*state->reply);
        state->cut();
        completeDrained(onResponseDrained);
        const auto kind = classifyTransportFailure(failure);
        // For these two kinds the client's probe is asked for evidence about the requested
        // address, and AudioTlsFailure is built from it. Any other kind is thrown as it is.
        if (kind == TransportFailureKind::certificateInvalid || kind == TransportFailureKind::tlsHandshakeFailed) {
            const auto evidence = co_await m_httpClient.probe().evidenceFor(uri);
            throw AudioTlsFailure(classifyAudioTlsFailure(evidence));
        }
        throw failure;
    }
    co_return std::unique_ptr<AudioHttpResponse>(new AudioHttpResponse(state));
}

// Reads and discards the body until it ends or fails, the abort fires or kDrainDeadline passes.
// Each of them merely completes `done`, so the caller goes on to its next step and sees no error
// from the draining.
Task<> TrackFetchPolicy::drainResponse(std::unique_ptr<AudioHttpResponse> response, CancellationToken abort)
{
    if (!response)
        co_return;
    auto body = std::shared_ptr<ByteStream>(response->takeBody());
    if (!body)
        co_return;
    auto done = std::make_shared<Promise<void>>();
    auto registration = abort.onCancel([done] { done->setValue(); });
    auto deadline = m_scheduler.singleShot(kDrainDeadline, [done] { done->setValue(); });
    auto reader = [](std::shared_ptr<ByteStream> stream, std::shared_ptr<Promise<void>> finished) -> Task<> {
        try {
            // The promise is checked before each read, so after an abort or the deadline the loop
            // stops at the next piece.
            while (!finished->isDone()) {
                auto piece = co_await stream->next();
                if (!piece)
                    break;
            }
        } catch (...) {
            // Draining stops at the first error.
        }
        finished->setValue();
    };
    reader(body, done);
    const auto future = done->future();
    co_await future;
    deadline.cancel();
    // Cuts whatever is left of the body.
    body.reset();
}

// ---- bodies ----

namespace {

// One step of a body read: a piece or the end, the abort or the stall.
struct BodyStep {
    enum Kind { piece, aborted, stalled } kind = piece;
    // Meaningful only for `piece`, where an empty optional marks the end of the body.
    std::optional<QByteArray> bytes;
};

// Races each upstream read against the abort and the idle deadline, and counts the bytes against
// Content-Length. An abort looks like a normal end to the reader, so a consumer that has to tell
// the two apart must ask the token itself.
class AbortableBody final : public ByteStream {
public:
    AbortableBody(std::unique_ptr<ByteStream> upstream, std::optional<qint64> remaining, CancellationToken abort,
                  std::optional<Duration> idleDeadline, DrainedSignal onDrained, Scheduler &scheduler,
                  const Clock &clock)
        : m_upstream(std::move(upstream)), m_remaining(remaining), m_abort(std::move(abort)),
          m_idleDeadline(idleDeadline), m_onDrained(std::move(onDrained)), m_scheduler(scheduler), m_clock(clock),
          m_lastPiece(clock.monotonicNow())
    {
    }
    // A body dropped half-way still cuts its upstream and completes the drained signal.
    ~AbortableBody() override { finish(); }

    Task<std::optional<QByteArray>> next() override
    {
        // The end is permanent: once finished, each further call reports it again.
        if (m_done)
            co_return std::nullopt;
        if (m_abort.isCancelled()) {
            finish();
            co_return std::nullopt;
        }
        // Each call has its own promise, and the first of piece, abort and timer to settle it
        // decides the step.
        auto step = std::make_shared<Promise<BodyStep>>();
        auto registration = m_abort.onCancel([step] { step->setValue(BodyStep{BodyStep::aborted, {}}); });
        Scheduler::Timer idle;
        if (m_idleDeadline) {
            // The deadline runs from the last piece, or from construction before the first one, so
            // time the consumer spends between reads counts too. With a deadline of 20 s and the
            // last piece 5 s ago, 15 s are left.
            const Duration left = *m_idleDeadline - (m_clock.monotonicNow() - m_lastPiece);
            idle = m_scheduler.singleShot(left, [step] { step->setValue(BodyStep{BodyStep::stalled, {}}); });
        }
        read(m_upstream->next(), step);
        const auto future = step->future();
        BodyStep result;
        try {
            result = co_await future;
        } catch (...) {
            // An upstream error passes on; the stream stays usable for the caller to stop.
            idle.cancel();
            throw;
        }
        idle.cancel();
        registration.reset();
        switch (result.kind) {
        case BodyStep::aborted:
            finish();
            co_return std::nullopt;
        case BodyStep::stalled:
            finish();
            throw AudioBodyStalled(*m_idleDeadline);
        case BodyStep::piece:
            break;
        }
        if (!result.bytes) {
            // An end with bytes still owed is an error: 900 bytes delivered of a Content-Length of
            // 1000 is a short body. Without a Content-Length any end is accepted.
            const bool shortBody = m_remaining && *m_remaining > 0;
            finish();
            if (shortBody)
                throw InvalidAudioRangeException(QStringLiteral("short body"));
            co_return std::nullopt;
        }
        m_lastPiece = m_clock.monotonicNow();
        if (m_remaining) {
            // Compared before subtracting, so the count never turns negative. With 100 bytes left,
            // a piece of 101 throws and none of it is delivered.
            if (result.bytes->size() > *m_remaining) {
                finish();
                throw InvalidAudioRangeException(QStringLiteral("long body"));
            }
            *m_remaining -= result.bytes->size();
        }
        co_return std::move(result.bytes);
    }

private:
    // Static and tied only to the promise, so a read left pending by an abort or a stall uses no
    // member of the body when it ends.
    static Task<> read(Task<std::optional<QByteArray>> piece, std::shared_ptr<Promise<BodyStep>> step)
    {
        try {
            auto bytes = co_await piece;
            step->setValue(BodyStep{BodyStep::piece, std::move(bytes)});
        } catch (...) {
            step->setException(std::current_exception());
        }
    }

    // Cuts the upstream (a pending read of it ends by itself) and reports the body done.
    void finish()
    {
        // Runs again from the destructor after an earlier finish; each step tolerates the
        // repetition.
        m_done = true;
        m_upstream.reset();
        completeDrained(m_onDrained);
    }

    std::unique_ptr<ByteStream> m_upstream;
    // Bytes still owed according to Content-Length; empty when the server named none, which turns
    // the length checks off.
    std::optional<qint64> m_remaining;
    CancellationToken m_abort;
    std::optional<Duration> m_idleDeadline;
    DrainedSignal m_onDrained;
    Scheduler &m_scheduler;
    const Clock &m_clock;
    MonotonicTime m_lastPiece;
    bool m_done = false;
};

// Drops `skip` bytes, then delivers at most `length` (everything when none).
class TrimmedBody final : public ByteStream {
public:
    TrimmedBody(std::unique_ptr<ByteStream> upstream, qint64 skip, std::optional<qint64> length)
        : m_upstream(std::move(upstream)), m_skip(skip), m_length(length)
    {
    }

    Task<std::optional<QByteArray>> next() override
    {
        for (;;) {
            // Reached by the call after the last wanted byte, or at once for length 0. Releasing
            // the upstream here cuts a body that has more to send, without reading the surplus.
            if (!m_upstream || (m_length && *m_length == 0)) {
                m_upstream.reset();
                co_return std::nullopt;
            }
            auto piece = co_await m_upstream->next();
            if (!piece) {
                m_upstream.reset();
                // The upstream ended before the skip was used up or the length was reached. With
                // no length set, any end after the skip is complete.
                if (m_skip > 0 || (m_length && *m_length > 0))
                    throw InvalidAudioRangeException(QStringLiteral("short body"));
                co_return std::nullopt;
            }
            QByteArray bytes = std::move(*piece);
            // A skip may span pieces. With 100 to skip and pieces of 64 bytes, the first is
            // dropped whole and leaves 36; the second loses 36 and delivers 28.
            if (m_skip > 0) {
                const qint64 dropped = std::min<qint64>(m_skip, bytes.size());
                bytes.remove(0, dropped);
                m_skip -= dropped;
            }
            // An empty piece is not the end, so the loop reads on instead of handing it out.
            if (bytes.isEmpty())
                continue;
            if (m_length) {
                // The last piece is cut to fit: with 50 bytes left, a piece of 64 is delivered as
                // 50 and the count reaches 0.
                if (bytes.size() > *m_length)
                    bytes.truncate(*m_length);
                *m_length -= bytes.size();
            }
            co_return bytes;
        }
    }

private:
    std::unique_ptr<ByteStream> m_upstream;
    qint64 m_skip;
    std::optional<qint64> m_length;
};

} // namespace

// Moves the body out of the response, whose Content-Length becomes the byte count that next()
// checks.
std::unique_ptr<ByteStream> TrackFetchPolicy::abortableBody(AudioHttpResponse &response, CancellationToken abort,
                                                            std::optional<Duration> idleDeadline,
                                                            DrainedSignal onDrained)
{
    return std::make_unique<AbortableBody>(response.takeBody(), response.contentLength(), std::move(abort),
                                           idleDeadline, std::move(onDrained), m_scheduler, m_clock);
}

std::unique_ptr<ByteStream> TrackFetchPolicy::body(AudioFetchResponse &response, CancellationToken abort,
                                                   DrainedSignal onDrained)
{
    // The inner stream counts the raw body and has no idle deadline; the outer one applies skip
    // and length. For an ignored range of 100 to 200 in a 1000-byte file, the inner expects 1000
    // bytes, while the outer drops 100, delivers 100 and then releases the inner early, which
    // raises no short-body error.
    return std::make_unique<TrimmedBody>(abortableBody(*response.response, std::move(abort), std::nullopt,
                                                       std::move(onDrained)),
                                         response.skip, response.length);
}

} // namespace qavi
