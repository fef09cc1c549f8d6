// A stored track gain entry: what an accepted entry gives is written and read back unchanged, and
// the gain the engine applies from it stays within its range.

#include "fuzz_support.h"

#include "features/player/domain/track_gain.h"

#include <cmath>
#include <limits>

using namespace qavi;

// Between them the seeds cover a full entry, one with no measuring time, one at numeric extremes,
// hand-written JSON with a fractional version (2.9) and a version of 2^64-1, which is beyond
// qint64, and empty text.
std::vector<QByteArray> qaviFuzzSeeds()
{
    // This is 2026-03-29 01:00:00.123456 UTC, the same minute that the hand-written seed spells as
    // 03:00+02:00.
    const UtcTime measured{std::chrono::microseconds(1'774'746'000'123'456)};
    return {TrackGainEntry{-7.25, 3, measured}.toJson(), TrackGainEntry{6.0, 0, std::nullopt}.toJson(),
            TrackGainEntry{-1e300, std::numeric_limits<qint64>::min(), UtcTime{}}.toJson(),
            QByteArray(R"({"gainDb":12,"analyzerVersion":2.9,"measuredAt":"2026-03-29 03:00+02:00"})"),
            QByteArray(R"({"gainDb":-3,"analyzerVersion":18446744073709551615})"), QByteArray()};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const TrackGainDecodeResult decoded = decodeTrackGainEntry(bytes);
    if (bytes.isEmpty())
        fuzz::check(std::holds_alternative<std::monostate>(decoded), "empty text read as an entry");
    // Null for every alternative other than an entry: rejecting an input is a valid outcome, so
    // only accepted entries are checked further.
    const TrackGainEntry *entry = std::get_if<TrackGainEntry>(&decoded);
    if (!entry)
        return 0;
    // The clamped value stays separate from the entry, so the round trip below still compares the
    // stored gain. A NaN result would fail the range check too, as both comparisons are false for
    // it.
    const double applied = clampTrackGainDb(entry->gainDb);
    fuzz::check(applied >= TrackGainEntry::kMinGainDb && applied <= TrackGainEntry::kMaxGainDb,
                "an applied gain out of range");
    fuzz::check(entry->supersedes(*entry), "an entry does not supersede itself");
    const QByteArray written = entry->toJson();
    const TrackGainDecodeResult again = decodeTrackGainEntry(written);
    const TrackGainEntry *entryAgain = std::get_if<TrackGainEntry>(&again);
    fuzz::check(entryAgain != nullptr, "written entry unreadable");
    // Compared with the decoded entry rather than the input bytes, whose spacing or number format
    // may differ from what toJson writes.
    fuzz::check(*entryAgain == *entry, "entry changed through a write");
    fuzz::check(entryAgain->toJson() == written, "written entry is not stable");
    return 0;
}
