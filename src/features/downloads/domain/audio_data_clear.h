#pragma once

#include "core/async/task.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <exception>
#include <optional>

namespace qavi {

struct ContentKeyVaultSnapshot;
struct TrackCacheSnapshot;
struct TransferCoordinatorSnapshot;

// One failed step of a clear: a failed check gives its description and where it failed, a step
// that threw gives its error. Nothing reads an entry beyond counting it; the text helps a log.
struct AudioDataClearStageFailure {
    QString description;
    std::optional<QString> stackTrace;
    std::exception_ptr error;

    QString toString() const;
};

struct AudioDataClearResult {
    qint64 generation = 0;
    QList<AudioDataClearStageFailure> failures;
};

// A clear with at least one failed step.
class AudioDataClearException : public std::exception {
public:
    explicit AudioDataClearException(AudioDataClearResult result);
    const AudioDataClearResult &result() const { return m_result; }
    // "AudioDataClearException(generation: <generation>, failures: <number of failures>)".
    const char *what() const noexcept override { return m_text.constData(); }

private:
    AudioDataClearResult m_result;
    QByteArray m_text;
};

// ---- The owners of audio work, as the clear sees them ----

// Support commands, support sessions and the restoration of local playback.
struct AudioClearSupportSnapshot {
    bool commandAdmissionClosed = false;
    bool sessionAdmissionClosed = false;
    bool restorationDrained = false;
};
class AudioClearSupportPort {
public:
    virtual ~AudioClearSupportPort() = default;
    virtual Task<AudioClearSupportSnapshot> closeAndDrainForLocalOverride() = 0;
    virtual void reopenForFutureSessions() = 0;
};

// Diagnostic runs and their probes. A coordinator already suspended counts as drained.
class AudioClearHealthPort {
public:
    virtual ~AudioClearHealthPort() = default;
    virtual Task<> suspendAndDrain() = 0;
    virtual void reopenAdmission() = 0;
};

// The station runtime and station prefetch. Both flags are set in every snapshot returned.
struct AudioClearStationSnapshot {
    bool runtimeIdle = true;
    bool prefetchIdle = true;
};
class AudioClearStationPort {
public:
    virtual ~AudioClearStationPort() = default;
    virtual Task<AudioClearStationSnapshot> closeAndDrainForAudioClear() = 0;
    // Refused while the station's own drain still runs.
    virtual void reopenAdmissionAfterAudioClear() = 0;
    // Stops waiting for a drain that does not end, so that a reopen is accepted.
    virtual void abandonDrain() {}
};

// Explicit downloads and fetches.
class AudioClearDownloaderPort {
public:
    virtual ~AudioClearDownloaderPort() = default;
    virtual Task<> closeAdmissionAndDrain() = 0;
    virtual bool isAdmissionOpen() const = 0;
    virtual void reopenAdmission() = 0;
    virtual void abandonDrain() = 0;
};

// Transfer ownership and admission.
class AudioClearTransfersPort {
public:
    virtual ~AudioClearTransfersPort() = default;
    virtual Task<> closeAdmissionAndDrain() = 0;
    virtual TransferCoordinatorSnapshot snapshot() const = 0;
    virtual void reopenAdmission() = 0;
    virtual void abandonDrain() = 0;
};

// The cache's purge and its proof.
class AudioClearCachePort {
public:
    virtual ~AudioClearCachePort() = default;
    virtual Task<> purge() = 0;
    virtual Task<TrackCacheSnapshot> snapshot() = 0;
};

// The content key vault's clear and its proof.
class AudioClearVaultPort {
public:
    virtual ~AudioClearVaultPort() = default;
    virtual Task<> clear() = 0;
    virtual Task<ContentKeyVaultSnapshot> snapshot() = 0;
};

} // namespace qavi
