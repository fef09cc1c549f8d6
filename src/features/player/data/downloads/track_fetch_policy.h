#pragma once

#include "core/async/cancellation.h"
#include "core/async/promise.h"
#include "core/async/task.h"
#include "features/player/data/cache/byte_stream.h"
#include "features/player/data/downloads/audio_http_response.h"
#include "features/player/domain/stream_authorization.h"

#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class AudioHttpClient;
class Clock;
class Scheduler;

// An accepted answer to a (range) request.
struct AudioFetchResponse {
    std::unique_ptr<AudioHttpResponse> response;
    bool isPartial = false;           // an accepted 206
    qint64 skip = 0;                  // body bytes to drop first (a 200 answer to a range request)
    std::optional<qint64> length;     // bytes to deliver after the skip; none: everything
};

// Completed once a response the policy gave up on has been drained, or the request failed or was
// aborted; after a successful open it stays open for the body to complete.
using DrainedSignal = std::shared_ptr<Promise<void>>;

// The one place where the player talks to the audio delivery network: validated stream
// authorizations, whole-track and range GETs with one re-authorization on 401/403, the
// acceptance rules of answers, abortable bodies with a stall deadline, and draining of unwanted
// answers so that connections are released. Every network step is raced against an abort signal.
// Keeps no per-request state; the client, repository, scheduler and clock outlive it.
class TrackFetchPolicy {
public:
    static constexpr Duration kStallDeadline = std::chrono::seconds(20);
    static constexpr Duration kDrainDeadline = std::chrono::seconds(20);
    static constexpr qint64 kMaxIgnoredRangeSkip = 4 * 1024 * 1024;
    static constexpr int kMaxRedirects = 5;

    using Reauthorize = std::function<Task<QUrl>()>;

    TrackFetchPolicy(AudioHttpClient &httpClient, StreamAuthorizationRepository &authorizations,
                     Scheduler &scheduler, const Clock &clock);

    Task<StreamAuthorization> authorizeStream(QString trackId, AudioQuality quality, CancellationToken abort = {});
    Task<StreamAuthorization> authorizeDownload(QString trackId, AudioQuality quality, CancellationToken abort = {});

    // A whole-track GET answered 200.
    Task<std::unique_ptr<AudioHttpResponse>> openAudioStream(QUrl uri, CancellationToken abort, Reauthorize reauthorize,
                                                             DrainedSignal onResponseDrained = {});
    // [start, end) when both are given.
    Task<AudioFetchResponse> openAudioRange(QUrl uri, CancellationToken abort, Reauthorize reauthorize,
                                            DrainedSignal onResponseDrained = {},
                                            std::optional<qint64> start = std::nullopt,
                                            std::optional<qint64> end = std::nullopt);

    // The body as pieces: ends quietly on abort, fails with AudioBodyStalled after `idleDeadline`
    // without a piece, with InvalidAudioRangeException "long body"/"short body" against the
    // announced length. `onDrained` completes when the body is done in any way.
    std::unique_ptr<ByteStream> abortableBody(AudioHttpResponse &response, CancellationToken abort,
                                              std::optional<Duration> idleDeadline = std::nullopt,
                                              DrainedSignal onDrained = {});
    // The accepted range's pieces: `skip` bytes dropped, at most `length` delivered; "short body"
    // when the body ends before.
    std::unique_ptr<ByteStream> body(AudioFetchResponse &response, CancellationToken abort,
                                     DrainedSignal onDrained = {});

    // Reads and drops the body, at most 20 s or until `abort`. Never fails.
    Task<> drainResponse(std::unique_ptr<AudioHttpResponse> response, CancellationToken abort = {});

    // "https", a host, no user information.
    static bool isValidAudioUri(const QUrl &uri);

private:
    Task<StreamAuthorization> authorizeValidated(QString trackId, AudioQuality quality, CancellationToken abort,
                                                 bool download);
    Task<AudioFetchResponse> open(QUrl uri, CancellationToken abort, Reauthorize reauthorize,
                                  DrainedSignal onResponseDrained, std::optional<qint64> start,
                                  std::optional<qint64> end);
    Task<std::unique_ptr<AudioHttpResponse>> send(QUrl uri, std::optional<qint64> start, std::optional<qint64> end,
                                                  CancellationToken abort, DrainedSignal onResponseDrained);

    AudioHttpClient &m_httpClient;
    StreamAuthorizationRepository &m_authorizations;
    Scheduler &m_scheduler;
    const Clock &m_clock;
};

// Completes `signal` if it is there and not yet complete.
void completeDrained(const DrainedSignal &signal);

// Races `work` against `abort`: the work's value or failure, or AudioFetchAborted when the signal
// comes first (the work then runs on and its result is dropped).
template<typename T>
Task<T> racedAgainst(Task<T> work, CancellationToken abort);

} // namespace qavi

#include "features/player/data/downloads/raced.h"
