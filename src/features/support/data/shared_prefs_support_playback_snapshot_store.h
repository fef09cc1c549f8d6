#pragma once

#include "core/logging/app_logger.h"
#include "features/support/domain/support_playback_snapshot_store.h"

namespace qavi {

class PreferencesStore;

// The snapshot as one JSON text under "qavi.support.playback-snapshot.v1.<pairing id>". Borrows the
// preferences, which outlive it; writes fail as the preferences store fails.
class SharedPreferencesSupportPlaybackSnapshotStore final : public SupportPlaybackSnapshotStore {
public:
    static QString keyFor(const QString &pairingId);

    SharedPreferencesSupportPlaybackSnapshotStore(PreferencesStore &preferences, ScopedAppLogger logger);

    void save(const SupportPlaybackSnapshot &snapshot) override;
    std::optional<SupportPlaybackSnapshot> read(const QString &pairingId) override;
    void remove(const QString &pairingId, const QString &supportSessionId) override;

private:
    PreferencesStore &m_preferences;
    ScopedAppLogger m_logger;
};

} // namespace qavi
