// The stored record of a station day: an accepted record is consistent (every index in the pool,
// one source channel per index), and what it gives is written and read back unchanged.

#include "fuzz_support.h"

#include "features/station/domain/station_day.h"

using namespace qavi;

namespace {

UtcTime at(std::int64_t microseconds)
{
    return UtcTime(std::chrono::microseconds(microseconds));
}

} // namespace

// The seeds are a full day, a day with nothing but its station id, and zero bytes, the one input
// that may give neither a day nor a warning.
std::vector<QByteArray> qaviFuzzSeeds()
{
    StationDay day;
    day.stationId = QStringLiteral("station-1");
    day.stationVersion = 42;
    day.timezone = QStringLiteral("Europe/Berlin");
    day.resolvedAt = at(1'774'746'000'123'456);
    // Negative and in whole milliseconds, so the sign has to survive the record.
    day.serverClockOffset = std::chrono::milliseconds(-1500);
    day.chainLocalDate = QStringLiteral("2026-03-29");
    day.tracks = {StationDayTrack{QStringLiteral("t1"), QStringLiteral("Caf\xc3\xa9"), QStringLiteral("A"), 185000, {}},
                  StationDayTrack{QStringLiteral("t2"), QStringLiteral("Night"), {}, 0,
                                  QStringLiteral("https://cdn.example/a.jpg")}};
    StationDayBlock morning;
    morning.blockId = QStringLiteral("b1");
    morning.name = QStringLiteral("Morning");
    morning.startMinute = 360;
    morning.dowMask = 0x7f;
    morning.isShuffle = true;
    morning.localDate = QStringLiteral("2026-03-29");
    morning.startsAt = at(1'774'746'000'000'000);
    morning.validUntil = at(1'774'767'600'000'000);
    // Positions in the pool of tracks, which may repeat: 1, 0, 1 stands for t2, t1, t2. The source
    // channels run in parallel, giving c1, c2 and c1 for those three places.
    morning.trackIndexes = {1, 0, 1};
    morning.trackSourceChannelIds = {QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c1")};
    StationDayBlock empty = morning;
    empty.blockId = QStringLiteral("b2");
    empty.isShuffle = false;
    empty.startsAt = morning.validUntil;
    // One microsecond past a whole second, so a writer that rounded to milliseconds would change
    // the value.
    empty.validUntil = at(1'774'800'000'000'001);
    // Both lists are cleared together, since a consistent block has as many source channels as
    // indexes.
    empty.trackIndexes.clear();
    empty.trackSourceChannelIds.clear();
    day.blocks = {morning, empty};

    StationDay bare;
    bare.stationId = QStringLiteral("s");
    return {stationDayToJson(day), stationDayToJson(bare), QByteArray()};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const StationDayDecoded decoded = decodeStationDay(bytes);
    // Works in both directions: zero bytes must give the empty alternative, and a record with any
    // content must give a day or some other result that is not empty.
    fuzz::check(std::holds_alternative<std::monostate>(decoded) == bytes.isEmpty(),
                "no day and no warning for a record that is not empty");
    const StationDay *day = std::get_if<StationDay>(&decoded);
    if (!day)
        return 0;
    // Checked before the day is written, so a bad index is reported as a decoding fault and not as
    // a failed round trip.
    fuzz::check(day->isConsistent(), "an inconsistent day accepted");
    fuzz::check(!day->stationId.isEmpty(), "a day without a station accepted");
    const QByteArray written = stationDayToJson(*day);
    const StationDayDecoded again = decodeStationDay(written);
    const StationDay *dayAgain = std::get_if<StationDay>(&again);
    // Must precede the comparison, which dereferences the pointer.
    fuzz::check(dayAgain != nullptr, "written day unreadable");
    fuzz::check(*dayAgain == *day, "day changed through a write");
    // Compares the two texts as well, which would show a difference that the equality of days
    // passes over.
    fuzz::check(stationDayToJson(*dayAgain) == written, "written day is not stable");
    return 0;
}
