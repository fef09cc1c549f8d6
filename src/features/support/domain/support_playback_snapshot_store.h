#pragma once

#include "features/support/domain/support_playback_snapshot.h"

#include <optional>

namespace qavi {

// One stored snapshot per pairing id. A stored document that cannot be used is removed by the read
// that meets it.
class SupportPlaybackSnapshotStore {
public:
    virtual ~SupportPlaybackSnapshotStore() = default;

    virtual void save(const SupportPlaybackSnapshot &snapshot) = 0;
    // None for an empty pairing id, nothing stored, or a document that was unusable (now removed).
    virtual std::optional<SupportPlaybackSnapshot> read(const QString &pairingId) = 0;
    // Removes the snapshot only when it belongs to that session; nothing when either id is empty.
    virtual void remove(const QString &pairingId, const QString &supportSessionId) = 0;
};

} // namespace qavi
