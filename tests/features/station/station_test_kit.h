/*
 * Supplies fixed station days for tests, one as a protobuf message and one as the domain struct.
 * The two are built independently and differ in content, so neither is the expected conversion of
 * the other. Both builders take a station id, a version and a chain date, while the dates and
 * times of the blocks stay fixed whatever is passed.
 */
#pragma once

// Station days for the station tests: a small day as the service sends it and as the domain holds
// it (three pool tracks, two blocks of one hour from 08:00 UTC on 2026-01-01).

#include "core/time/iso8601.h"
#include "features/station/domain/station_day.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "qavi/music/v1/station.pb.h"

#include <chrono>

namespace qavi::test {

// Dereferences the parse result unchecked, so pass only text that parses as an ISO instant.
inline UtcTime at(const char *iso)
{
    return *parseIsoInstant(QString::fromLatin1(iso));
}

inline music::v1::StationPlayback wireStationPlayback(const std::string &stationId = "st-1", qint64 version = 4,
                                                      const std::string &localDate = "2026-01-01")
{
    music::v1::StationPlayback playback;
    playback.set_station_id(stationId);
    playback.set_station_version(version);
    playback.set_timezone("Asia/Ho_Chi_Minh");
    *playback.mutable_resolved_at() = music::v1::toTimestamp(at("2026-01-01T07:00:00Z"));
    playback.set_local_date(localDate);
    const char *ids[] = {"t0", "t1", "t2"};
    // The third track's duration of 0 and the empty artwork of the last two tracks give a
    // conversion its edge values.
    const int durations[] = {180000, 200000, 0};
    for (int i = 0; i < 3; ++i) {
        auto *track = playback.add_tracks();
        track->set_id(ids[i]);
        track->set_title(std::string("Title ") + ids[i]);
        track->set_artist("Artist");
        track->set_duration_ms(durations[i]);
        track->set_artwork_url(i == 0 ? "https://img.example/t0.jpg" : "");
        track->set_album("not kept");
    }
    // Captures playback by reference, so each call appends one block to the message in order.
    // Track indexes and source channels stay parallel: {1, 0} gives ch-1 and ch-0.
    auto addBlock = [&playback](const std::string &id, const char *start, const char *end,
                                std::initializer_list<int> indexes) {
        auto *block = playback.add_blocks();
        block->set_block_id(id);
        block->set_name("Block " + id);
        block->set_start_minute(480);
        block->set_dow_mask(0x7f);
        block->set_is_shuffle(false);
        block->set_local_date("2026-01-01");
        *block->mutable_starts_at() = music::v1::toTimestamp(at(start));
        *block->mutable_valid_until() = music::v1::toTimestamp(at(end));
        for (const int index : indexes) {
            block->add_track_indexes(index);
            block->add_track_source_channel_ids("ch-" + std::to_string(index));
        }
    };
    addBlock("b1", "2026-01-01T08:00:00Z", "2026-01-01T09:00:00Z", {0, 1, 2});
    // Starts at the instant b1 ends, which leaves no gap between the blocks.
    addBlock("b2", "2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z", {1, 0});
    return playback;
}

inline StationDay sampleStationDay(const QString &stationId = QStringLiteral("st-1"), qint64 version = 4,
                                   const QString &chainLocalDate = QStringLiteral("2026-01-01"))
{
    StationDay day;
    day.stationId = stationId;
    day.stationVersion = version;
    day.timezone = QStringLiteral("Asia/Ho_Chi_Minh");
    day.resolvedAt = at("2026-01-01T07:00:00.123456Z");
    // Equals -2.000999 seconds. Like the microseconds in resolvedAt, it shows up a step that keeps
    // only whole milliseconds, since cutting it to -2000 ms would lose 999 microseconds.
    day.serverClockOffset = std::chrono::microseconds(-2'000'999);
    day.chainLocalDate = chainLocalDate;
    day.tracks = {{QStringLiteral("t0"), QStringLiteral("Title t0"), QStringLiteral("Artist"), 180000,
                   QStringLiteral("https://img.example/t0.jpg")},
                  {QStringLiteral("t1"), QStringLiteral("Tiêu đề"), QStringLiteral("Ca sĩ"), 200000, QString()}};
    StationDayBlock first;
    first.blockId = QStringLiteral("b1");
    first.name = QStringLiteral("Morning");
    first.startMinute = 480;
    first.dowMask = 0x1f;
    first.isShuffle = true;
    first.localDate = QStringLiteral("2026-01-01");
    first.startsAt = at("2026-01-01T08:00:00Z");
    first.validUntil = at("2026-01-01T09:00:00Z");
    // Track 0 appears twice, so code that treated the indexes as unique would lose an entry; its
    // source channel repeats with it.
    first.trackIndexes = {0, 1, 0};
    first.trackSourceChannelIds = {QStringLiteral("ch-a"), QStringLiteral("ch-b"), QStringLiteral("ch-a")};
    // Copied once the first block is complete, so start minute, day mask and local date carry
    // over. Both lists must then be emptied to make a block with no tracks.
    StationDayBlock empty = first;
    empty.blockId = QStringLiteral("b2");
    empty.name = QStringLiteral("Quiet");
    empty.isShuffle = false;
    empty.startsAt = first.validUntil;
    empty.validUntil = at("2026-01-01T10:00:00Z");
    empty.trackIndexes = {};
    empty.trackSourceChannelIds = {};
    day.blocks = {first, empty};
    return day;
}

} // namespace qavi::test
