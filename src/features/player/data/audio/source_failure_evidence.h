#pragma once

#include "features/player/data/audio/audio_source_cancellation.h"

#include <QString>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace qavi {

// The category of a failed TLS handshake to the audio delivery network; declared in full by the
// audio HTTP client.
enum class AudioTlsFailureCategory;

// Where a prepared source's bytes come from.
enum class PlaybackSourceType { cacheHit, downloadThrough, direct };
// "cache_hit", "download_through", "direct".
QString playbackSourceTypeStorageText(PlaybackSourceType type);

enum class AudioFailureStage { container, read, transfer, decoder };
enum class AudioFailureCause { unknown, cancelled, timeout, httpStatus, authorizationRejected, truncatedBody, integrity, tls, decoder };
// Whose offsets the byte counts of evidence are: the container file's or the decrypted audio's.
enum class AudioByteDomain { container, plaintextRange };

QString audioFailureStageName(AudioFailureStage stage);
QString audioFailureCauseName(AudioFailureCause cause);
QString audioByteDomainName(AudioByteDomain domain);

// Byte-level evidence of why a source failed, as its reader saw it.
struct AudioSourceFailureEvidence {
    AudioFailureStage stage = AudioFailureStage::read;
    AudioFailureCause cause = AudioFailureCause::unknown;
    std::optional<AudioByteDomain> byteDomain;
    std::optional<qint64> expectedBytes;
    std::optional<qint64> receivedBytes;
    std::optional<qint64> failedChunk;
    std::optional<qint64> rangeStart;
    std::optional<qint64> rangeEndExclusive;
    std::optional<AudioTlsFailureCategory> tlsCategory;
    std::exception_ptr error;
};

// The frozen copy of a binding's evidence for one selection.
struct AudioSourceFailure {
    QString trackId;
    qint64 selectionEpoch = 0;
    qint64 sourceGeneration = 0;
    PlaybackSourceType sourceType = PlaybackSourceType::direct;
    AudioFailureStage stage = AudioFailureStage::read;
    AudioFailureCause cause = AudioFailureCause::unknown;
    std::optional<AudioByteDomain> byteDomain;
    std::optional<qint64> expectedBytes;
    std::optional<qint64> receivedBytes;
    std::optional<qint64> failedChunk;
    std::optional<qint64> rangeStart;
    std::optional<qint64> rangeEndExclusive;
    std::optional<AudioTlsFailureCategory> tlsCategory;
    std::exception_ptr error;
};

// The identity of one prepared source, on which its readers record the first evidence of a
// failure. Readers may record from a streaming thread, so the evidence sits behind a mutex.
class AudioSourceBinding {
public:
    AudioSourceBinding(QString trackId, qint64 sourceGeneration, PlaybackSourceType sourceType);
    AudioSourceBinding(const AudioSourceBinding &) = delete;
    AudioSourceBinding &operator=(const AudioSourceBinding &) = delete;

    const QString &trackId() const { return m_trackId; }
    qint64 sourceGeneration() const { return m_sourceGeneration; }
    PlaybackSourceType sourceType() const { return m_sourceType; }

    // Keeps the first evidence; later records are ignored. Any thread.
    void record(AudioSourceFailureEvidence evidence);
    std::optional<AudioSourceFailureEvidence> evidence() const;
    // None when nothing was recorded; otherwise the identity and evidence under `selectionEpoch`.
    std::optional<AudioSourceFailure> snapshot(qint64 selectionEpoch) const;

private:
    const QString m_trackId;
    const qint64 m_sourceGeneration;
    const PlaybackSourceType m_sourceType;
    mutable std::mutex m_mutex;
    std::optional<AudioSourceFailureEvidence> m_evidence;
};

// The error the engine reports for a failed source: what was caught, what best explains it, and
// the frozen evidence. Its text is "PlaybackSourceFailure".
class PlaybackSourceFailure : public std::runtime_error {
public:
    PlaybackSourceFailure(std::exception_ptr error, std::exception_ptr cause, std::optional<AudioSourceFailure> failure);

    const std::exception_ptr &error() const { return m_error; }
    const std::exception_ptr &cause() const { return m_cause; }
    const std::optional<AudioSourceFailure> &failure() const { return m_failure; }

private:
    std::exception_ptr m_error;
    std::exception_ptr m_cause;
    std::optional<AudioSourceFailure> m_failure;
};

bool isAudioSourceCancellation(const std::exception_ptr &error);

// The output refused the audio: the deck's own error, or the one under a source failure. The
// source itself is then not to blame.
bool isOutputRefusal(const std::exception_ptr &error);

// The error that best explains `error`: the last read failure, else the evidence's error, the
// first of those that is not a cancellation; `error` itself when both are cancellations; none
// when there is neither.
std::exception_ptr explainingCauseOf(const std::exception_ptr &error, const std::exception_ptr &lastReadFailure,
                                     const std::exception_ptr &evidenceError);

} // namespace qavi
