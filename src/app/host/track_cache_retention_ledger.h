#pragma once

#include "features/playback_host/application/host_schedule_audio_retention.h"

#include <memory>

namespace qavi {

class TrackCacheManager;

// The host's one track cache as the ledger of schedule audio retention: the owners are device ids.
class TrackCacheRetentionLedger final : public HostScheduleAudioRetentionLedger {
public:
    // The cache is shared with every device runtime and the process.
    explicit TrackCacheRetentionLedger(std::shared_ptr<TrackCacheManager> cache);

    QStringList retentionOwners() const override;
    Task<> releaseRetention(QString owner) override;

private:
    std::shared_ptr<TrackCacheManager> m_cache;
};

} // namespace qavi
