#pragma once

#include "core/async/cancellation.h"
#include "core/async/errors.h"
#include "core/async/task.h"
#include "features/player/data/audio/audio_source.h"
#include "features/player/data/audio/source_failure_evidence.h"

#include <QString>

#include <memory>

namespace qavi {

// The one-shot token that cancels a source preparation; its owner cancels it once.
using PreparationCancellation = CancellationToken;

// A preparation was cancelled (or its device runtime went away). Text
// "PreparationCancelledException: <track id>".
class PreparationCancelledException : public OperationCancelled {
public:
    explicit PreparationCancelledException(const QString &trackId)
        : OperationCancelled(QString(u"PreparationCancelledException: " + trackId).toStdString().c_str()),
          m_trackId(trackId)
    {
    }
    const QString &trackId() const { return m_trackId; }

private:
    QString m_trackId;
};

// A prepared audio source together with what keeps it usable (the track's cache protection) and
// its identity for failure evidence. Whoever holds the lease disposes it exactly once; dispose()
// is idempotent (every call gets the first call's result).
class PreparedSourceLease {
public:
    virtual ~PreparedSourceLease() = default;
    virtual QString trackId() const = 0;
    virtual const AudioSource &source() const = 0;
    // Shared with the source's readers, which record evidence on it.
    virtual std::shared_ptr<AudioSourceBinding> binding() const = 0;
    virtual Task<> dispose() = 0;
};

} // namespace qavi
