/*
 * Looks up each reported track in the attribution log and fills in the station fields before the
 * inner reporter gets the report.
 */
#include "features/station/data/station_attributed_play_reporter.h"

#include "features/station/domain/station_play_attribution.h"

namespace qavi {

Task<> StationAttributedPlayReporter::enqueuePlay(PlayReport report)
{
    const auto attribution = m_log->lookup(report.trackId);
    if (attribution)
        report.channelId = attribution->sourceChannelId;
    // These three are set for every report, so values the caller left in them do not get through.
    report.wasOffline = false;
    report.stationId = attribution ? attribution->stationId : QString();
    report.stationBlockId = attribution ? attribution->stationBlockId : QString();
    auto enqueue = m_inner->enqueuePlay(std::move(report));
    co_await std::move(enqueue);
}

} // namespace qavi
