#pragma once

#include <QString>

namespace qavi {

// The announcement that the selected track can be faded into its prepared successor: sent once
// in the selected track's last 3 s while the successor waits on the second deck.
struct CrossfadeTransitionDue {
    QString selectedTrackId;
    qint64 selectionEpoch = 0;
    QString nextTrackId;
    // The queue projection generation the preparation belongs to.
    qint64 queueGeneration = 0;

    bool operator==(const CrossfadeTransitionDue &) const = default;
};

} // namespace qavi
