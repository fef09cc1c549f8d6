#pragma once

#include "features/reporting/domain/play_reporter.h"

namespace qavi {

class StationPlayAttributionLog;

// The play reporter of the device: names the source channel, station and block of each track that
// a station played, from the attribution log; other plays pass through with empty station fields.
// Borrows the reporter it decorates and the log, which outlive it.
class StationAttributedPlayReporter final : public PlayReporter {
public:
    StationAttributedPlayReporter(PlayReporter &inner, const StationPlayAttributionLog &log)
        : m_inner(&inner), m_log(&log)
    {
    }

    Task<> enqueuePlay(PlayReport report) override;

private:
    PlayReporter *m_inner;
    const StationPlayAttributionLog *m_log;
};

} // namespace qavi
