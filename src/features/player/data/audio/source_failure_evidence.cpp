/*
 * Turns what went wrong with an audio source into names, frozen records and yes-or-no answers.
 * Readers put evidence on a shared binding through record(), and snapshot() later joins it with
 * the binding's identity and a selection epoch. The free functions at the end classify exception
 * pointers by rethrowing them and seeing which handler matches. The binding's mutex guards the
 * evidence alone, since its identity fields are const.
 */
#include "features/player/data/audio/source_failure_evidence.h"

#include "features/player/data/audio/audio_player.h"

namespace qavi {

QString playbackSourceTypeStorageText(PlaybackSourceType type)
{
    switch (type) {
    case PlaybackSourceType::cacheHit:
        return QStringLiteral("cache_hit");
    case PlaybackSourceType::downloadThrough:
        return QStringLiteral("download_through");
    case PlaybackSourceType::direct:
        return QStringLiteral("direct");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator lacks a case.
    return QStringLiteral("direct");
}

QString audioFailureStageName(AudioFailureStage stage)
{
    switch (stage) {
    case AudioFailureStage::container:
        return QStringLiteral("container");
    case AudioFailureStage::read:
        return QStringLiteral("read");
    case AudioFailureStage::transfer:
        return QStringLiteral("transfer");
    case AudioFailureStage::decoder:
        return QStringLiteral("decoder");
    }
    // The fallback equals the default stage of AudioSourceFailureEvidence.
    return QStringLiteral("read");
}

QString audioFailureCauseName(AudioFailureCause cause)
{
    switch (cause) {
    case AudioFailureCause::unknown:
        return QStringLiteral("unknown");
    case AudioFailureCause::cancelled:
        return QStringLiteral("cancelled");
    case AudioFailureCause::timeout:
        return QStringLiteral("timeout");
    case AudioFailureCause::httpStatus:
        return QStringLiteral("httpStatus");
    case AudioFailureCause::authorizationRejected:
        return QStringLiteral("authorizationRejected");
    case AudioFailureCause::truncatedBody:
        return QStringLiteral("truncatedBody");
    case AudioFailureCause::integrity:
        return QStringLiteral("integrity");
    case AudioFailureCause::tls:
        return QStringLiteral("tls");
    case AudioFailureCause::decoder:
        return QStringLiteral("decoder");
    }
    return QStringLiteral("unknown");
}

QString audioByteDomainName(AudioByteDomain domain)
{
    // Every value other than container yields "plaintextRange", so a third domain would need its
    // own branch here.
    return domain == AudioByteDomain::container ? QStringLiteral("container") : QStringLiteral("plaintextRange");
}

AudioSourceBinding::AudioSourceBinding(QString trackId, qint64 sourceGeneration, PlaybackSourceType sourceType)
    : m_trackId(std::move(trackId)), m_sourceGeneration(sourceGeneration), m_sourceType(sourceType)
{
}

// The first record wins: after a timeout, a later cancellation leaves the timeout in place.
void AudioSourceBinding::record(AudioSourceFailureEvidence evidence)
{
    std::lock_guard lock(m_mutex);
    if (!m_evidence)
        m_evidence = std::move(evidence);
}

// Returns a copy made under the lock, so the caller can read it while another thread records.
std::optional<AudioSourceFailureEvidence> AudioSourceBinding::evidence() const
{
    std::lock_guard lock(m_mutex);
    return m_evidence;
}

std::optional<AudioSourceFailure> AudioSourceBinding::snapshot(qint64 selectionEpoch) const
{
    // evidence() takes and releases the mutex itself. Holding it here as well would deadlock,
    // because std::mutex is not recursive.
    const auto recorded = evidence();
    if (!recorded)
        return std::nullopt;
    // The values are matched to fields by position, so their order must follow the struct.
    // Swapping neighbours of one type, such as the epoch and the generation, would still compile.
    return AudioSourceFailure{m_trackId,
                              selectionEpoch,
                              m_sourceGeneration,
                              m_sourceType,
                              recorded->stage,
                              recorded->cause,
                              recorded->byteDomain,
                              recorded->expectedBytes,
                              recorded->receivedBytes,
                              recorded->failedChunk,
                              recorded->rangeStart,
                              recorded->rangeEndExclusive,
                              recorded->tlsCategory,
                              recorded->error};
}

PlaybackSourceFailure::PlaybackSourceFailure(std::exception_ptr error, std::exception_ptr cause,
                                             std::optional<AudioSourceFailure> failure)
    : std::runtime_error("PlaybackSourceFailure"), m_error(std::move(error)), m_cause(std::move(cause)),
      m_failure(std::move(failure))
{
}

bool isAudioSourceCancellation(const std::exception_ptr &error)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered first.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const AudioSourceCancellation &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isOutputRefusal(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const PlaybackSourceFailure &failure) {
        // Looks through nested wrappers one level per call. The comparison stops the recursion
        // when a wrapper holds the same pointer it was reached by.
        return failure.error() != error && isOutputRefusal(failure.error());
    } catch (const AudioPlayerError &refusal) {
        return refusal.kind() == AudioPlayerError::Kind::output;
    } catch (...) {
    }
    // Reached for a null error and for exceptions of other types.
    return false;
}

std::exception_ptr explainingCauseOf(const std::exception_ptr &error, const std::exception_ptr &lastReadFailure,
                                     const std::exception_ptr &evidenceError)
{
    if (!lastReadFailure && !evidenceError)
        return nullptr;
    for (const auto &candidate : {lastReadFailure, evidenceError}) {
        // The null test is needed because isAudioSourceCancellation() answers false for null. With
        // a cancelled read and a timeout as evidence, the timeout is returned.
        if (candidate && !isAudioSourceCancellation(candidate))
            return candidate;
    }
    // Also reached when one candidate is null and the other is a cancellation.
    return error;
}

} // namespace qavi
