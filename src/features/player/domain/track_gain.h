#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

namespace qavi {

// One loudness measurement of a track, as the service made it.
struct TrackGainEntry {
    double gainDb = 0.0;
    qint64 analyzerVersion = 0;
    std::optional<UtcTime> measuredAt;

    static constexpr double kMinGainDb = -24.0;
    static constexpr double kMaxGainDb = 6.0;

    // Whether this entry is to replace `other`: a dated one wins over an undated one, the later
    // (or equal) date wins between dated ones, the higher (or equal) analyzer between undated ones.
    bool supersedes(const TrackGainEntry &other) const;

    // {"gainDb":…,"analyzerVersion":…,"measuredAt":"…Z"} in this order; no "measuredAt" when absent.
    QByteArray toJson() const;

    bool operator==(const TrackGainEntry &) const = default;
};

// The outcomes of reading a stored entry.
struct TrackGainUndecodable {}; // not JSON at all: worth a warning
using TrackGainDecodeResult = std::variant<std::monostate /* absent or another shape */, TrackGainEntry, TrackGainUndecodable>;

// Reads the stored form. Empty text and objects of another shape are absent; text that is not
// JSON is undecodable. A pure function of the bytes.
TrackGainDecodeResult decodeTrackGainEntry(QByteArrayView stored);

// The gain clamped to the range the engine applies: -24 dB to +6 dB.
double clampTrackGainDb(double gainDb);

// Where the per-track gains live. Reads are synchronous (the engine asks on every selection);
// writes run one at a time and report their failure to the caller.
class TrackGainStore {
public:
    virtual ~TrackGainStore() = default;
    // The stored gain, clamped; none when nothing usable is stored.
    virtual std::optional<double> gainDbFor(const QString &trackId) const = 0;
    // Stores the entry unless the stored one is newer.
    virtual Task<> record(QString trackId, TrackGainEntry entry) = 0;
};

} // namespace qavi
