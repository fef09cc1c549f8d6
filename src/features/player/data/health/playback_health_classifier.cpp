/*
 * Judges from one set of playback inputs whether there is an issue to report, and separately
 * whether a plain status note applies. The assessment is a chain in which the first match wins:
 * exclusions, audible playback, output trouble, being offline, and last the category read from the
 * failure evidence. That evidence comes from a load impairment or else from the build error.
 * Nothing is kept between calls; each assessment only names the kind of confirmation it needs.
 */
#include "features/player/data/health/playback_health_classifier.h"

#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"
#include "core/storage/file_error.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/domain/cache_policy.h"

#include <filesystem>

namespace qavi {

namespace {

// Finds the typed exception by rethrowing and catching by reference, so a class derived from E
// matches as well. Any other type gives null.
template<typename E>
const E *errorAs(const std::exception_ptr &error)
{
    // Rethrowing an empty exception_ptr is undefined behaviour, so it has to be caught here.
    if (!error)
        return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E &typed) {
        // The exception object lives as long as `error` holds it.
        return &typed;
    } catch (...) {
    }
    return nullptr;
}

// A failed source is judged by what went wrong underneath it.
std::exception_ptr unwrapSourceFailure(const std::exception_ptr &error)
{
    // Prefers the cause and falls back to the failure's own error when there is none. Only one
    // layer is removed.
    if (const auto *failure = errorAs<PlaybackSourceFailure>(error))
        return failure->cause() ? failure->cause() : failure->error();
    return error;
}

// Needs the error as it was reported: after unwrapSourceFailure the wrapper that carries this
// record is gone.
std::optional<AudioSourceFailure> sourceFailureOf(const std::exception_ptr &error)
{
    if (const auto *failure = errorAs<PlaybackSourceFailure>(error))
        return failure->failure();
    return std::nullopt;
}

bool isFileSystemError(const std::exception_ptr &error)
{
    return errorAs<FileErrorException>(error) || errorAs<std::filesystem::filesystem_error>(error);
}

bool isStorageProblem(const std::exception_ptr &error)
{
    return isFileSystemError(error) || errorAs<CacheStorageExhaustedException>(error);
}

// What is known about one failure. The track and source cause are filled only from a load
// impairment, and the two retryable flags stay apart because confirmation() looks at the
// impairment's alone.
struct FailureEvidence {
    std::optional<QString> failingTrackId;
    std::exception_ptr error;
    TransportFailureKind transportKind = TransportFailureKind::other;
    std::optional<AudioFailureCause> sourceCause;
    bool impairmentRetryable = false;
    bool buildErrorRetryable = false;

    static std::optional<FailureEvidence> from(const PlaybackHealthInputs &inputs)
    {
        // A load impairment takes precedence and counts as evidence whatever its error is. Any
        // other impairment falls through to the build error.
        if (inputs.impairment) {
            if (const auto *load = std::get_if<SourceLoadImpairment>(&*inputs.impairment)) {
                FailureEvidence evidence;
                evidence.failingTrackId = load->trackId;
                evidence.error = unwrapSourceFailure(load->error);
                evidence.transportKind = load->transportFailureKind;
                if (const auto failure = sourceFailureOf(load->error))
                    evidence.sourceCause = failure->cause;
                evidence.impairmentRetryable = load->retryable;
                return evidence;
            }
        }
        const std::exception_ptr error = unwrapSourceFailure(inputs.buildError);
        // A channel without tracks is no failure; classifyPlaybackStatus turns it into a note
        // instead.
        if (!error || errorAs<ChannelHasNoTracks>(error))
            return std::nullopt;
        const bool retryable = isRetryableTransportError(error);
        // A build error that is neither retryable nor about storage yields no evidence, so it
        // never reaches classifyOnline().
        if (!retryable && !isStorageProblem(error))
            return std::nullopt;
        FailureEvidence evidence;
        evidence.error = error;
        evidence.transportKind = classifyTransportFailure(error);
        evidence.buildErrorRetryable = retryable;
        return evidence;
    }

    bool isBlockedTransport() const
    {
        return transportKind == TransportFailureKind::dnsFailure ||
               transportKind == TransportFailureKind::tlsHandshakeFailed ||
               transportKind == TransportFailureKind::certificateInvalid || sourceCause == AudioFailureCause::tls;
    }

    bool isServiceSide() const
    {
        if (sourceCause == AudioFailureCause::httpStatus || sourceCause == AudioFailureCause::authorizationRejected ||
            sourceCause == AudioFailureCause::integrity || sourceCause == AudioFailureCause::decoder)
            return true;
        const auto *rpc = errorAs<ConnectError>(error);
        return rpc && (rpc->code() == ConnectCode::internal || rpc->code() == ConnectCode::unavailable);
    }

    // The broadest test: a retryable flag alone is enough, whatever the error is.
    bool isSlowTransport() const
    {
        return impairmentRetryable || buildErrorRetryable || errorAs<PlaybackStalled>(error) ||
               transportKind == TransportFailureKind::timedOut || transportKind == TransportFailureKind::connectFailed ||
               sourceCause == AudioFailureCause::timeout || sourceCause == AudioFailureCause::truncatedBody;
    }

    // The order decides when several tests match. A retryable load that failed with
    // ConnectCode::unavailable, with no transport or source cause noted, is serviceSideError;
    // testing isSlowTransport() first would make it networkSlow.
    std::optional<PlaybackIssueCategory> classifyOnline() const
    {
        if (isBlockedTransport())
            return PlaybackIssueCategory::networkBlocked;
        if (isStorageProblem(error))
            return PlaybackIssueCategory::storageUnavailable;
        if (isServiceSide())
            return PlaybackIssueCategory::serviceSideError;
        if (isSlowTransport())
            return PlaybackIssueCategory::networkSlow;
        return std::nullopt;
    }

    // A track that fails for a lasting reason is reported only once a second track fails too;
    // transient trouble once it lasts long enough.
    PlaybackIssueConfirmation confirmation() const
    {
        // Build errors carry no track, so they are confirmed by elapsed time even when not
        // retryable.
        return failingTrackId && !impairmentRetryable ? PlaybackIssueConfirmation::distinctFailingTracks
                                                      : PlaybackIssueConfirmation::elapsedTime;
    }
};

PlaybackIssueAssessment withIssue(PlaybackIssueCategory category,
                                  PlaybackIssueConfirmation confirmation = PlaybackIssueConfirmation::elapsedTime,
                                  std::optional<QString> failingTrackId = std::nullopt)
{
    return PlaybackIssueAssessment{PlaybackHealthIssue::of(category), confirmation, std::move(failingTrackId)};
}

} // namespace

// Returns nullopt when there is nothing to assess, and a default-constructed assessment when
// playback is in trouble but no category fits. Callers can tell the two apart.
std::optional<PlaybackIssueAssessment> assessPlaybackHealth(const PlaybackHealthInputs &inputs)
{
    if (inputs.disconnectCategory == GatewayDisconnectCategory::authRejected)
        return std::nullopt;
    // Silence in a schedule gap is expected, so errors behind it are not assessed.
    if (inputs.inScheduleGap && !inputs.isAudible)
        return std::nullopt;
    // A missing connection alone is not offline; the disconnect must also be put down to the
    // network or a timeout.
    const bool offline = inputs.gatewayState != GatewayConnectionState::connected &&
                         (inputs.disconnectCategory == GatewayDisconnectCategory::network ||
                          inputs.disconnectCategory == GatewayDisconnectCategory::timeout);
    // While sound is heard, failures and output state are ignored and only being offline is
    // reported, along with whether the next track is cached.
    if (inputs.isAudible) {
        if (!offline)
            return std::nullopt;
        return PlaybackIssueAssessment{PlaybackHealthIssue::offlinePlayingFromCache(inputs.nextTrackCached),
                                       PlaybackIssueConfirmation::elapsedTime, std::nullopt};
    }
    const auto *outputImpairment =
        inputs.impairment ? std::get_if<AudioOutputImpairment>(&*inputs.impairment) : nullptr;
    // The route reporting that its output went is the cause itself, not a guess from the silence:
    // staff see it as soon as the sound stops, as a host's row shows it.
    if (outputImpairment && outputImpairment->reason == AudioOutputImpairmentReason::routeFault)
        return withIssue(PlaybackIssueCategory::audioOutputMissing, PlaybackIssueConfirmation::observed);
    // An unavailable output counts only if playback is wanted or something is impaired; a player
    // left idle without an output raises nothing.
    if (outputImpairment || (inputs.outputStatus == AudioOutputStatus::unavailable &&
                             (inputs.intent == PlaybackIntent::playing || inputs.impairment)))
        return withIssue(PlaybackIssueCategory::audioOutputMissing);

    const auto evidence = FailureEvidence::from(inputs);
    const bool waitingForAudio = inputs.processing == PlaybackProcessingState::loading ||
                                 inputs.processing == PlaybackProcessingState::buffering;
    // Without evidence, silence matters only while playback is wanted and the player is loading or
    // buffering.
    if (!evidence && (inputs.intent != PlaybackIntent::playing || !waitingForAudio))
        return std::nullopt;
    // Comes before the evidence is classified because being offline explains such failures: a DNS
    // failure while offline gives offlineSilent, not networkBlocked.
    if (offline) {
        return withIssue(PlaybackIssueCategory::offlineSilent, PlaybackIssueConfirmation::elapsedTime,
                         evidence ? evidence->failingTrackId : std::nullopt);
    }
    // Here playback is wanted and waiting for audio, with no error to explain the wait.
    if (!evidence)
        return PlaybackIssueAssessment{};
    const auto category = evidence->classifyOnline();
    if (!category)
        return PlaybackIssueAssessment{};
    return withIssue(*category, evidence->confirmation(), evidence->failingTrackId);
}

std::optional<PlaybackStatusNote> classifyPlaybackStatus(const PlaybackHealthInputs &inputs)
{
    // The same gap test as in assessPlaybackHealth(), and placed first, so it wins over an empty
    // channel.
    if (inputs.inScheduleGap && !inputs.isAudible)
        return PlaybackStatusNote::outsideScheduledHours;
    if (errorAs<ChannelHasNoTracks>(inputs.buildError))
        return PlaybackStatusNote::channelHasNoTracks;
    return std::nullopt;
}

} // namespace qavi
