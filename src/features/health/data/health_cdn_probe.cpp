/*
 * Checks that signed audio can be fetched: picks a track, authorizes a stream URL, opens a range
 * of it and reads at most 1024 bytes. Each of these four steps goes through bounded(), so
 * cancellation or the step limit ends the wait for it. A failure is kept until the steps are over
 * and then mapped to a reason code with the help of flags that tell how far the run came. Clean-up
 * follows on success and failure alike: abort, drop the handlers, wait briefly for the response to
 * drain, close the access.
 */
#include "features/health/data/health_cdn_probe.h"

#include "core/async/with_timeout.h"
#include "core/network/audio_http_client.h"
#include "core/network/transport_failure.h"
#include "features/player/data/downloads/audio_fetch_errors.h"
#include "features/player/data/downloads/track_fetch_policy.h"

#include <QObject>

namespace qavi {

Task<std::optional<HealthTrackSelection>> CompositeHealthTrackSelector::select()
{
    for (const auto &source : m_sources) {
        // An unset function is passed over, since calling an empty std::function throws.
        if (!source)
            continue;
        const auto id = source();
        if (id && !id->isEmpty())
            co_return HealthTrackSelection{*id, AudioQuality::mp3_128};
    }
    if (m_last) {
        const auto id = co_await m_last();
        if (id && !id->isEmpty())
            co_return HealthTrackSelection{*id, AudioQuality::mp3_128};
    }
    // No id is not an error: the probe turns this into a skipped result.
    co_return std::nullopt;
}

// The policy is built on a reference to the client, so m_client has to stay declared before
// m_policy. The reference survives the later move of the unique_ptr, because the client itself
// stays where it is on the heap.
HealthCdnAccess::HealthCdnAccess(std::unique_ptr<AudioHttpClient> client, StreamAuthorizationRepository &authorizations,
                                 Scheduler &scheduler, const Clock &clock)
    : m_client(std::move(client)),
      m_policy(std::make_unique<TrackFetchPolicy>(*m_client, authorizations, scheduler, clock))
{
}

namespace {

// Holds a closed access's client and policy until the next turn of the loop.
class ClosedAccessRelease final : public QObject {
public:
    ClosedAccessRelease(std::unique_ptr<TrackFetchPolicy> policy, std::unique_ptr<AudioHttpClient> client)
        : m_client(std::move(client)), m_policy(std::move(policy))
    {
    }

private:
    // Destroyed in reverse: the policy before the client it uses.
    std::unique_ptr<AudioHttpClient> m_client;
    std::unique_ptr<TrackFetchPolicy> m_policy;
};

} // namespace

HealthCdnAccess::~HealthCdnAccess()
{
    if (!m_client)
        return;
    // Everything in flight ends now, while those waiting on it still exist. The memory goes on the
    // next turn of the loop: the probe usually lets go of its access from inside one of the
    // client's own replies (the reply's signal ends the read, which resumes the probe), and
    // deleting the network access there would delete that reply under its own signal. Once
    // closed, neither destructor touches the borrowed scheduler, clock or authorizations.
    m_client->close();
    (new ClosedAccessRelease(std::move(m_policy), std::move(m_client)))->deleteLater();
}

// The client's close() can be reached several times for one access: from the cancellation handler,
// at the end of the run and from the destructor. The pointer stays set, so the policy remains
// there for work that is still ending.
void HealthCdnAccess::close()
{
    if (m_client)
        m_client->close();
}

namespace {

// One step of the probe: tracked, raced against cancellation, at most the step limit. When the
// limit passes, the probe's own abort fires before the time-out is raised.
template<typename T>
Task<T> bounded(Task<T> step, const HealthCancellationToken &token, CancellationToken abort, Duration limit,
                Scheduler &scheduler)
{
    // Tracking sits inside the race: the marker belongs to the step itself. Tracked the other way
    // round, a drain would end as soon as the race was cancelled, with the step still going on.
    return withTimeout(raceHealthCancellation(token.track(std::move(step)), token), limit, scheduler, abort);
}

// Stops at the end of the stream or at the cap. With a cap of 1024 and two pieces of 700 bytes,
// the second is cut to 324 and no third is asked for. The count is updated per piece, so that
// run() can tell how much came even when the read fails. The context of a read may be gone by
// then, hence the shared pointers.
Task<QByteArray> readCapped(std::shared_ptr<ByteStream> body, qint64 cap, std::shared_ptr<qint64> count)
{
    QByteArray collected;
    while (collected.size() < cap) {
        const auto piece = co_await body->next();
        if (!piece)
            break;
        collected += piece->left(cap - collected.size());
        *count = collected.size();
    }
    co_return collected;
}

// The opened range, shareable (the fetch response itself can only be moved).
Task<std::shared_ptr<AudioFetchResponse>> openShared(TrackFetchPolicy *policy, QUrl url, CancellationToken abort,
                                                     TrackFetchPolicy::Reauthorize reauthorize, DrainedSignal drained)
{
    co_return std::make_shared<AudioFetchResponse>(
        co_await policy->openAudioRange(url, abort, reauthorize, drained, 0, SignedAudioCdnHealthProbe::kRangeBytes));
}

} // namespace

// The context is kept by reference across the awaits, so the caller must keep it alive until the
// task ends.
Task<HealthProbeResult> SignedAudioCdnHealthProbe::run(const HealthProbeContext &context, HealthCancellationToken token)
{
    const UtcTime startedAt = context.clock->now();
    if (token.isCancelled())
        co_return cancelledProbeResult(context, kind(), startedAt);
    Scheduler &scheduler = context.scheduler ? *context.scheduler : Scheduler::system();
    const Duration limit = context.stepTimeout;

    // Separate from the run's token: a step that runs out of time fires this one alone, and the
    // run's other probes are not cancelled by it.
    CancellationToken abort;
    auto abortRegistration = token.registerCancellationHandler([abort]() -> Task<> {
        abort.cancel();
        co_return;
    });
    auto drained = std::make_shared<Promise<void>>();
    QString host;
    std::optional<int> status;
    std::optional<qint64> bytesRead;
    // These flags advance with the steps and are read only after a failure, to tell a refused open
    // from a broken read.
    bool rangeOpened = false;
    bool hostKnownBeforeFailure = false;
    bool reading = false;
    // On the heap because a read that outlasts its step limit still writes to it.
    const auto collected = std::make_shared<qint64>(0);
    std::shared_ptr<HealthCdnAccess> access;
    HealthCancellationToken::Registration clientRegistration;
    std::optional<HealthProbeResult> result;
    std::exception_ptr failure;

    // Takes the host by reference, so a verdict given before authorization carries none and a
    // later one carries the normalized name.
    const auto verdict = [&](HealthReasonCode reason, HealthProbeStatus probeStatus, std::optional<int> http = std::nullopt,
                             std::optional<qint64> bytes = std::nullopt) {
        return probeResult(context, kind(), reason, startedAt, probeStatus, http, bytes, host);
    };

    try {
        std::optional<HealthTrackSelection> selection;
        if (context.trackSelector)
            selection = co_await bounded(context.trackSelector->select(), token, abort, limit, scheduler);
        // The composite selector tests only for an empty id; one made of blanks is caught here by
        // the trim.
        if (!selection || selection->trackId.trimmed().isEmpty()) {
            result = verdict(HealthReasonCode::cdnNoTrackAvailable, HealthProbeStatus::skipped);
        } else {
            // A missing factory and a factory that returns null end in the same verdict.
            access = context.cdnAccessFactory ? context.cdnAccessFactory() : nullptr;
            if (!access) {
                result = verdict(HealthReasonCode::cdnHandleFailed, HealthProbeStatus::fail);
            } else {
                // The handler shares ownership, so the access still exists whenever cancellation
                // calls it.
                clientRegistration = token.registerCancellationHandler([access]() -> Task<> {
                    access->close();
                    co_return;
                });
                TrackFetchPolicy &policy = access->policy();
                const QString trackId = selection->trackId;
                const auto authorization = co_await bounded(policy.authorizeStream(trackId, AudioQuality::mp3_128, abort),
                                                            token, abort, limit, scheduler);
                host = normalizeHealthHostname(authorization.url.host());
                hostKnownBeforeFailure = !host.isEmpty();
                if (host.isEmpty()) {
                    result = verdict(HealthReasonCode::cdnSignedUrlRejected, HealthProbeStatus::fail);
                } else {
                    TrackFetchPolicy::Reauthorize reauthorize = [&policy, trackId, abort]() -> Task<QUrl> {
                        const auto again = co_await policy.authorizeStream(trackId, AudioQuality::mp3_128, abort);
                        co_return again.url;
                    };
                    const auto response = co_await bounded(
                        openShared(&policy, authorization.url, abort, reauthorize, drained), token, abort, limit, scheduler);
                    // Set only once the open step has returned. Until then no status is reported
                    // and clean-up has no response to wait for.
                    rangeOpened = true;
                    if (response->response)
                        status = response->response->statusCode();
                    // Shared, so that a read left behind by the step limit still has its stream.
                    const std::shared_ptr<ByteStream> body(policy.body(*response, abort, drained).release());
                    reading = true;
                    const auto bytes = co_await bounded(readCapped(body, kRangeBytes, collected), token, abort, limit, scheduler);
                    bytesRead = bytes.size();
                    // Any partial answer with at least one byte passes, even 300 of the 1024.
                    // Bytes from an answer that is not partial show that the audio is reachable
                    // but the range was not honoured, which is degraded, not failed.
                    if (bytes.isEmpty())
                        result = verdict(HealthReasonCode::cdnEmptyRange, HealthProbeStatus::fail, status, 0);
                    else if (response->isPartial)
                        result = verdict(HealthReasonCode::ok, HealthProbeStatus::pass, status, bytesRead);
                    else
                        result = verdict(HealthReasonCode::cdnRangeIgnored, HealthProbeStatus::degraded, status, bytesRead);
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        const auto withStatus = rangeOpened ? status : std::nullopt;
        try {
            // Clauses are tried from top to bottom, so a type derived from another one listed here
            // has to stay above it.
            std::rethrow_exception(failure);
        } catch (const HealthOperationCancelled &) {
            result = cancelledProbeResult(context, kind(), startedAt);
        } catch (const AudioTlsFailure &) {
            result = verdict(HealthReasonCode::cdnTlsHandshakeFailed, HealthProbeStatus::fail);
        } catch (const AudioHttpFailure &http) {
            // A 401 or 403 is blamed on the signed URL; other statuses, such as 404 or 500, on the
            // range request.
            const bool rejected = http.status() == 401 || http.status() == 403;
            result = verdict(rejected ? HealthReasonCode::cdnSignedUrlRejected : HealthReasonCode::cdnRangeRejected,
                             HealthProbeStatus::fail, http.status());
        } catch (const InvalidAudioRangeException &) {
            // A range answer whose body ended before its first byte is an empty range.
            if (reading && *collected == 0)
                result = verdict(HealthReasonCode::cdnEmptyRange, HealthProbeStatus::fail, withStatus, 0);
            else
                result = verdict(HealthReasonCode::cdnRangeRejected, HealthProbeStatus::fail, withStatus);
        } catch (const InvalidAudioUriException &) {
            result = verdict(HealthReasonCode::cdnSignedUrlRejected, HealthProbeStatus::fail);
        } catch (const MissingStreamUrlException &) {
            result = verdict(HealthReasonCode::cdnSignedUrlRejected, HealthProbeStatus::fail);
        } catch (const AudioFetchAborted &) {
            // The abort has fired by now either through the token or through the step limit. If
            // the token is not cancelled, it was the limit.
            result = token.isCancelled() ? cancelledProbeResult(context, kind(), startedAt)
                                         : verdict(HealthReasonCode::cdnResponseTimedOut, HealthProbeStatus::fail, withStatus);
        } catch (const TimeoutError &) {
            result = verdict(HealthReasonCode::cdnResponseTimedOut, HealthProbeStatus::fail, withStatus);
        } catch (const TransportFailureBase &socket) {
            result = verdict(classifyTransportFailure(socket) == TransportFailureKind::dnsFailure
                                 ? HealthReasonCode::cdnDnsFailed
                                 : HealthReasonCode::cdnConnectFailed,
                             HealthProbeStatus::fail);
        } catch (...) {
            // With a host known, authorization had worked and the trouble lies in reaching it;
            // before that, it lies in getting a handle at all.
            result = verdict(hostKnownBeforeFailure ? HealthReasonCode::cdnConnectFailed : HealthReasonCode::cdnHandleFailed,
                             HealthProbeStatus::fail);
        }
        // Cancelling closes the client, which can surface as some transport or HTTP failure. Those
        // are reported as cancelled, while a time-out keeps its reason. A result reached without
        // an exception is left as it is.
        if (token.isCancelled() && result->reason != HealthReasonCode::cancelled
            && result->reason != HealthReasonCode::cdnResponseTimedOut)
            result = cancelledProbeResult(context, kind(), startedAt);
    }

    // Clean-up: stop what still runs, let the response release its connection, close the client.
    abort.cancel();
    // From here a cancellation has nothing of this run to call. The second handler also owns a
    // reference to the access, which would otherwise stay with the token.
    abortRegistration.dispose();
    clientRegistration.dispose();
    // The response gets at most 250 ms to finish by itself before the client is closed under it. A
    // failure or time-out of this wait does not change the result.
    if (rangeOpened && !drained->isDone()) {
        try {
            co_await withTimeout([](std::shared_ptr<Promise<void>> signal) -> Task<> { co_await signal->future(); }(drained),
                                 std::chrono::milliseconds(250), scheduler);
        } catch (...) {
        }
        drained->setValue();
    }
    if (access)
        access->close();
    // Set on every path: each branch of the try block assigns it or throws, and each catch clause
    // assigns it.
    co_return *result;
}

} // namespace qavi
