#pragma once

#include <memory>

#include "core/async/serial_chain.h"
#include "core/logging/app_logger.h"
#include "features/player/domain/track_gain.h"

namespace qavi {

class PreferencesStore;

// The per-track loudness gains, one key "qavi_track_gain_v1:<trackId>" each, shared by every
// device runtime. They live in a preferences file of their own ("track_gains.ini"), so that
// thousands of keys never make the main preferences slow to rewrite. Entries are never deleted.
class SharedPrefsTrackGainStore final : public TrackGainStore {
public:
    static constexpr const char *kFileName = "track_gains.ini";

    // Borrows the preferences, which outlive the store.
    SharedPrefsTrackGainStore(PreferencesStore &preferences, ScopedAppLogger logger);

    std::optional<double> gainDbFor(const QString &trackId) const override;
    // Runs on the store's write chain, read-and-compare included.
    Task<> record(QString trackId, TrackGainEntry entry) override;

    // The stored entry; none when absent or undecodable (with a warning).
    std::optional<TrackGainEntry> entryFor(const QString &trackId) const;
    static QString keyFor(const QString &trackId);

private:
    PreferencesStore &m_preferences;
    ScopedAppLogger m_logger;
    SerialChain m_writes;
    // A link queued behind one that awaits the disk may start after the store is gone.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
