#pragma once

#include "core/async/clock.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace qavi {

// The service's answer for one track (stream or download), as the repositories see it. The
// loudness fields are present only when the answer carried loudness.
struct StreamHandle {
    QString trackId;
    // The signed address, as sent.
    QString url;
    QString contentType;
    QByteArray contentKey;
    QString keyScheme;
    std::optional<UtcTime> expiresAt;
    std::optional<double> gainDb;
    std::optional<qint64> analyzerVersion;
    std::optional<UtcTime> measuredAt;

    bool operator==(const StreamHandle &) const = default;
};

} // namespace qavi
