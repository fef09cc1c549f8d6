// The station day answer of the service (StationPlayback on the wire), after its first byte, which
// picks the device's time of the request. An accepted day is consistent, its times and clock
// offset are what the answer said, and its stored record reads back the same, unless the store
// names the field that keeps it from being written (the store then writes nothing).

#include "fuzz_support.h"

#include "features/station/data/shared_prefs_station_day_store.h"
#include "features/station/data/station_day_mapping.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "qavi/music/v1/station.pb.h"

#include <chrono>

using namespace qavi;

namespace {

namespace wire = music::v1;

// Device clocks as they are: now, the epoch of a clock that was never set, the far side of 2038.
UtcTime requestMidpointFor(uint8_t selector)
{
    constexpr std::int64_t kSeconds[] = {1'774'746'000, 0, 4'102'444'800};
    return UtcTime(std::chrono::seconds(kSeconds[selector % 3]));
}

void setTime(google::protobuf::Timestamp *timestamp, std::int64_t seconds, int nanos = 0)
{
    timestamp->set_seconds(seconds);
    timestamp->set_nanos(nanos);
}

QByteArray withSelector(uint8_t selector, const wire::StationPlayback &playback)
{
    const std::string bytes = playback.SerializeAsString();
    return QByteArray(1, char(selector)) + QByteArray(bytes.data(), qsizetype(bytes.size()));
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    wire::StationPlayback day;
    day.set_station_id("station-1");
    day.set_station_version(42);
    day.set_timezone("Asia/Ho_Chi_Minh");
    setTime(day.mutable_resolved_at(), 1'774'746'000, 123'456'789);
    day.set_local_date("2026-03-29");
    for (int i = 0; i < 3; ++i) {
        wire::Track *track = day.add_tracks();
        track->set_id("t" + std::to_string(i));
        track->set_title(i == 1 ? "Caf\xc3\xa9" : "Night");
        track->set_artist("Artist");
        track->set_duration_ms(185000 + i);
        if (i == 0)
            track->set_artwork_url("https://img.example/t0.jpg");
    }
    for (int i = 0; i < 2; ++i) {
        wire::ResolvedStationBlock *block = day.add_blocks();
        block->set_block_id("b" + std::to_string(i));
        block->set_name("Block");
        block->set_start_minute(480 + 60 * i);
        block->set_dow_mask(0x7f);
        block->set_is_shuffle(i == 0);
        block->set_local_date("2026-03-29");
        setTime(block->mutable_starts_at(), 1'774'771'200 + 3600 * i);
        setTime(block->mutable_valid_until(), 1'774'774'800 + 3600 * i);
        for (int index : {2, 0, 1}) {
            block->add_track_indexes(index);
            block->add_track_source_channel_ids("ch-" + std::to_string(index));
        }
    }
    wire::StationPlayback bare;
    bare.set_station_id("s");
    setTime(bare.mutable_resolved_at(), 0);
    wire::StationPlayback edges = day;
    setTime(edges.mutable_resolved_at(), 253'402'300'799, 999'999'999);
    setTime(edges.mutable_blocks(0)->mutable_starts_at(), -62'135'596'800);
    return {withSelector(0, day), withSelector(1, day), withSelector(2, bare), withSelector(0, edges),
            QByteArray(1, '\0')};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    wire::StationPlayback playback;
    if (!playback.ParseFromArray(data + 1, int(size - 1)))
        return 0;
    const UtcTime midpoint = requestMidpointFor(data[0]);
    StationDay day;
    try {
        day = stationDayFromProto(playback, midpoint);
    } catch (const StationDayFormatError &) {
        return 0;
    }
    fuzz::check(day.isConsistent(), "an inconsistent day accepted");
    fuzz::check(day.resolvedAt == wire::fromTimestamp(playback.resolved_at()), "the resolution time changed");
    fuzz::check(day.serverClockOffset == day.resolvedAt - midpoint, "the clock offset is not the measured one");
    fuzz::check(day.tracks.size() == playback.tracks_size() && day.blocks.size() == playback.blocks_size(),
                "tracks or blocks lost");

    const std::optional<QString> refused = SharedPrefsStationDayStore::unstorableField(day);
    const StationDayDecoded stored = decodeStationDay(stationDayToJson(day));
    const StationDay *readBack = std::get_if<StationDay>(&stored);
    fuzz::check((readBack == nullptr) == refused.has_value(), "the store's judgement differs from the read-back");
    if (!readBack) {
        fuzz::check(*refused == u"station id" || *refused == u"track id" || *refused == u"block id",
                    "a day the store refuses for another reason");
        return 0;
    }
    StationDay expected = day;
    // The record keeps the offset in whole milliseconds.
    expected.serverClockOffset = std::chrono::duration_cast<std::chrono::milliseconds>(day.serverClockOffset);
    fuzz::check(*readBack == expected, "the stored day reads back changed");
    return 0;
}
