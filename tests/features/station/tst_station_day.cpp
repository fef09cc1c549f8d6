// The station day as values: mapping from the service's answer, block lookups, the block's playback
// context, the stored record, and the clock position of a block's track.

#include "core/json/stored_json.h"
#include "core/utils/argument_error.h"
#include "features/station/data/station_day_mapping.h"
#include "features/station/domain/station_clock_position.h"
#include "station_test_kit.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
namespace v1 = qavi::music::v1;
using namespace std::chrono_literals;

// Makes the optional string usable as a column type, so blockAt's table can hold "no block on air"
// as a value. The macro specialises a Qt template, so it has to stand outside the namespaces and
// before the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Gives a one-hour block in which index n is paired with channel "ch-n", so a test can still tell
// after a rotation whether a channel moved together with its index. An empty list leaves both
// lists empty, and a caller that fills them must append to both.
StationDayBlock blockWith(std::initializer_list<int> indexes)
{
    StationDayBlock block;
    block.blockId = QStringLiteral("b");
    block.startsAt = at("2026-01-01T08:00:00Z");
    block.validUntil = at("2026-01-01T09:00:00Z");
    // The two lists are parallel and grow in the same pass. The mapping and the stored record both
    // refuse a block whose lists differ in length.
    for (const int index : indexes) {
        block.trackIndexes.push_back(index);
        block.trackSourceChannelIds.push_back(QStringLiteral("ch-%1").arg(index));
    }
    return block;
}

// Builds a pool whose ids come from the position, t0, t1 and so on, so the pool index can be read
// back from a track's id. Title, artist and artwork stay empty because only the durations matter
// to the callers.
QList<StationDayTrack> poolOf(std::initializer_list<qint64> durations)
{
    QList<StationDayTrack> pool;
    int i = 0;
    for (const qint64 duration : durations)
        pool.push_back({QStringLiteral("t%1").arg(i++), {}, {}, duration, {}});
    return pool;
}

// Flattens the decoding result to one word so that a data row can state the outcome as text and a
// failed comparison prints something readable. Nothing stored, unreadable and decoded are three
// separate outcomes.
QString describe(const StationDayDecoded &decoded)
{
    if (std::holds_alternative<std::monostate>(decoded))
        return QStringLiteral("none");
    // Every reason other than notJson reads as "corrupt", so a reason added later would pass as
    // corrupt here until it gets its own word.
    if (const auto *failure = std::get_if<StationDayUndecodable>(&decoded))
        return *failure == StationDayUndecodable::notJson ? QStringLiteral("not JSON") : QStringLiteral("corrupt");
    return QStringLiteral("day");
}

} // namespace

// Checks the pure functions around a station day, without storage or network. A wire answer
// becomes a StationDay, which is then asked for blocks, turned into a playback context, written to
// JSON and read back, or combined with a clock instant to find the track on air. The slots share
// no state; each builds its own day, and a slot ending in _data supplies the rows for the slot of
// the same name.
class TestStationDay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The second argument is the device's time at the middle of the request. The offset is the
    // service's time minus that: 07:00:00 - 06:59:58 = +2 s, so it is positive when the device
    // runs behind.
    void mapsTheAnswerWithTheClockOffsetOfTheRequestMidpoint()
    {
        const auto playback = wireStationPlayback();
        const StationDay day = stationDayFromProto(playback, at("2026-01-01T06:59:58Z"));
        QCOMPARE(day.stationId, QStringLiteral("st-1"));
        QCOMPARE(day.stationVersion, 4);
        QCOMPARE(day.timezone, QStringLiteral("Asia/Ho_Chi_Minh"));
        QCOMPARE(day.resolvedAt, at("2026-01-01T07:00:00Z"));
        QCOMPARE(day.serverClockOffset, Duration(2s));
        QCOMPARE(day.chainLocalDate, QStringLiteral("2026-01-01"));
        QCOMPARE(day.tracks.size(), 3);
        // Compares the whole track at once, so a swap of two text members such as title and artist
        // shows up as well.
        QCOMPARE(day.tracks[0], (StationDayTrack{QStringLiteral("t0"), QStringLiteral("Title t0"),
                                                 QStringLiteral("Artist"), 180000,
                                                 QStringLiteral("https://img.example/t0.jpg")}));
        QCOMPARE(day.tracks[1].artworkUrl, QString());
        QCOMPARE(day.blocks.size(), 2);
        const StationDayBlock &first = day.blocks[0];
        QCOMPARE(first.blockId, QStringLiteral("b1"));
        QCOMPARE(first.name, QStringLiteral("Block b1"));
        QCOMPARE(first.startMinute, 480);
        QCOMPARE(first.dowMask, 0x7f);
        QCOMPARE(first.localDate, QStringLiteral("2026-01-01"));
        QCOMPARE(first.startsAt, at("2026-01-01T08:00:00Z"));
        QCOMPARE(first.validUntil, at("2026-01-01T09:00:00Z"));
        QCOMPARE(first.trackIndexes, (QList<int>{0, 1, 2}));
        QCOMPARE(first.trackSourceChannelIds, (QStringList{"ch-0", "ch-1", "ch-2"}));
    }

    // Each row picks one edit of an otherwise valid answer by number and gives the exact error
    // text. Rows with "<no failure>" are the accepted side of a limit, which shows that the checks
    // are not too strict.
    void refusesInconsistentAnswers_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("failure");
        // With three tracks in the pool the valid indexes are 0 to 2, so 3 and -1 are the nearest
        // values outside on either side. A length mismatch between the two lists is reported with
        // the same text.
        const QString inconsistent =
            QStringLiteral("station playback for st-1 has block track indexes inconsistent with its 3-track pool");
        QTest::newRow("no resolved_at") << 0 << QStringLiteral("station playback for st-1 has no resolved_at timestamp");
        QTest::newRow("3 indexes, 2 source channel ids") << 1 << inconsistent;
        QTest::newRow("index equal to the pool size") << 2 << inconsistent;
        QTest::newRow("negative index") << 3 << inconsistent;
        QTest::newRow("index 0 in a pool of one") << 4 << QStringLiteral("<no failure>");
        QTest::newRow("no blocks at all") << 5 << QStringLiteral("<no failure>");
        // Times are checked before the clock offset is computed from them.
        QTest::newRow("resolved far in the past")
            << 6 << QStringLiteral("station playback for st-1 has a resolved_at outside the representable range");
        QTest::newRow("resolved after 9999")
            << 7 << QStringLiteral("station playback for st-1 has a resolved_at outside the representable range");
        QTest::newRow("negative nanos")
            << 8 << QStringLiteral("station playback for st-1 has a resolved_at outside the representable range");
        QTest::newRow("block starting after 9999")
            << 9 << QStringLiteral("station playback for st-1 has a block starts_at outside the representable range");
        QTest::newRow("block valid until before year 1")
            << 10 << QStringLiteral("station playback for st-1 has a block valid_until outside the representable range");
        // The counterpart of the row for 253 402 300 800 s: one second less is
        // 9999-12-31T23:59:59Z and has to be accepted, so the upper limit is inclusive.
        QTest::newRow("resolved at the last second of 9999") << 11 << QStringLiteral("<no failure>");
    }
    void refusesInconsistentAnswers()
    {
        QFETCH(int, variant);
        QFETCH(QString, failure);
        auto playback = wireStationPlayback();
        // Points into playback at the second block, so an error there shows that the check does
        // not stop at the first block. The pointer must not be used once blocks are deleted or
        // cleared, which is why case 4 goes through playback again.
        auto *block = playback.mutable_blocks(1);
        switch (variant) {
        case 0: playback.clear_resolved_at(); break;
        // The added index 0 is itself valid; only the count is wrong, with three indexes against
        // two channel ids.
        case 1: block->add_track_indexes(0); break;
        case 2: block->set_track_indexes(0, 3); break;
        case 3: block->set_track_indexes(0, -1); break;
        // Shrinks the answer to one track and one block. Once the first block is deleted, the
        // former second block is blocks(0), and its lists are refilled with the single index that
        // a pool of one allows. Leaving the old indexes in place would make the answer
        // inconsistent.
        case 4:
            playback.mutable_tracks()->DeleteSubrange(1, 2);
            playback.mutable_blocks()->DeleteSubrange(0, 1);
            playback.mutable_blocks(0)->clear_track_indexes();
            playback.mutable_blocks(0)->clear_track_source_channel_ids();
            playback.mutable_blocks(0)->add_track_indexes(0);
            playback.mutable_blocks(0)->add_track_source_channel_ids("ch");
            break;
        // An answer without blocks is accepted, so code that uses a day cannot count on blocks[0]
        // being there.
        case 5: playback.clear_blocks(); break;
        // This is -2^62, which fits the 64-bit seconds of the wire but overflows 64 bits once it
        // is converted to microseconds. The range has to be tested on the seconds, before any
        // conversion.
        case 6: playback.mutable_resolved_at()->set_seconds(-4'611'686'018'427'387'904); break;
        case 7: playback.mutable_resolved_at()->set_seconds(253'402'300'800); break;
        // The seconds stay valid here. A protobuf timestamp counts nanos forward from the second,
        // also for times before 1970, so a negative value is malformed.
        case 8: playback.mutable_resolved_at()->set_nanos(-1); break;
        case 9: block->mutable_starts_at()->set_seconds(253'402'300'800); break;
        // One second before 0001-01-01T00:00:00Z, the lowest time a protobuf timestamp may hold.
        case 10: block->mutable_valid_until()->set_seconds(-62'135'596'801); break;
        case 11: playback.mutable_resolved_at()->set_seconds(253'402'300'799); break;
        }
        QCOMPARE(failureText<StationDayFormatError>([&] { stationDayFromProto(playback, at("2026-01-01T07:00:00Z")); }),
                 failure);
    }

    // A block covers the half-open span from startsAt up to, but not including, validUntil. With
    // b1 from 08:00 to 09:00 and b2 from 09:00 to 10:00, the instant 09:00 belongs to b2 alone,
    // and 10:00 to no block.
    void blockAtTreatsValidUntilAsTheNextBlocks_data()
    {
        QTest::addColumn<QString>("instant");
        QTest::addColumn<std::optional<QString>>("blockId");
        QTest::newRow("before the chain") << "2026-01-01T07:59:59.999999Z" << std::optional<QString>();
        QTest::newRow("first block's start") << "2026-01-01T08:00:00Z" << std::optional<QString>("b1");
        QTest::newRow("just before its end") << "2026-01-01T08:59:59.999999Z" << std::optional<QString>("b1");
        QTest::newRow("its validUntil") << "2026-01-01T09:00:00Z" << std::optional<QString>("b2");
        QTest::newRow("the last validUntil") << "2026-01-01T10:00:00Z" << std::optional<QString>();
    }
    void blockAtTreatsValidUntilAsTheNextBlocks()
    {
        QFETCH(QString, instant);
        QFETCH(std::optional<QString>, blockId);
        const StationDay day = stationDayFromProto(wireStationPlayback(), at("2026-01-01T07:00:00Z"));
        // The parse result is dereferenced unchecked, so each row has to hold a well-formed
        // instant.
        const auto block = day.blockAt(*parseIsoInstant(instant));
        QCOMPARE(block ? std::optional<QString>(block->blockId) : std::nullopt, blockId);
    }

    // A block is found in the chain by its id and its start together. The copy moved by 1 s keeps
    // the id and the renamed copy keeps the start, yet neither is recognised, so neither has a
    // successor. The last block has none either.
    void blockAfterFollowsTheChain()
    {
        const StationDay day = stationDayFromProto(wireStationPlayback(), at("2026-01-01T07:00:00Z"));
        QCOMPARE(day.blockAfter(day.blocks[0]), std::optional(day.blocks[1]));
        QCOMPARE(day.blockAfter(day.blocks[1]), std::nullopt);
        StationDayBlock moved = day.blocks[0];
        moved.startsAt += 1s;
        QCOMPARE(day.blockAfter(moved), std::nullopt);
        StationDayBlock unknown = day.blocks[0];
        unknown.blockId = QStringLiteral("other");
        QCOMPARE(day.blockAfter(unknown), std::nullopt);
    }

    // The start index is reduced to the number of entries, also when negative. Over four positions
    // 5 becomes 1. In C++ -9 % 4 is -1, so a negative remainder needs another 4 added, which gives
    // 3; without that step the rotation would begin outside the list.
    void blockContextRotatesToTheStartIndex_data()
    {
        QTest::addColumn<int>("startIndex");
        QTest::addColumn<QStringList>("channels");
        QTest::newRow("0") << 0 << QStringList{"ch-0", "ch-1", "ch-2", "ch-3"};
        QTest::newRow("5 over 4 positions") << 5 << QStringList{"ch-1", "ch-2", "ch-3", "ch-0"};
        QTest::newRow("-1") << -1 << QStringList{"ch-3", "ch-0", "ch-1", "ch-2"};
        QTest::newRow("-9") << -9 << QStringList{"ch-3", "ch-0", "ch-1", "ch-2"};
    }
    void blockContextRotatesToTheStartIndex()
    {
        QFETCH(int, startIndex);
        QFETCH(QStringList, channels);
        StationDay day;
        day.stationId = QStringLiteral("ab");
        day.stationVersion = 12;
        // Track n lasts 1000 * (n + 1) ms, so each duration is unique and a track joined with
        // another track's data is noticed in the loop below.
        day.tracks = poolOf({1000, 2000, 3000, 4000});
        day.tracks[2].artworkUrl = QStringLiteral("https://img.example/2.jpg");
        StationDayBlock block = blockWith({0, 1, 2, 3});
        block.name = QStringLiteral("Lunch");
        const PlaybackContext context = stationBlockContext(day, block, startIndex);
        // The context's channel id joins the block id and the station version, so the same block
        // under a new version gets a different id.
        QCOMPARE(context.channelId, QStringLiteral("b@12"));
        QCOMPARE(context.channelName, QStringLiteral("Lunch"));
        QCOMPARE(context.description, QString());
        // One track of the block has artwork, but the context does not borrow it.
        QCOMPARE(context.artworkUrl, std::nullopt);
        QVERIFY(context.isLive);
        QStringList seen;
        for (const PlayerTrack &track : context.tracks) {
            seen.push_back(track.channelId);
            // Drops the leading "t" of the id to get the pool index back, and the expected values
            // are derived from it. These checks therefore hold for any rotation; the order is
            // compared after the loop.
            const int index = track.id.mid(1).toInt();
            QCOMPARE(track.channelId, QStringLiteral("ch-%1").arg(index));
            QCOMPARE(track.duration, Duration(std::chrono::milliseconds(1000 * (index + 1))));
            QCOMPARE(track.playlistName, QStringLiteral("Lunch"));
            // The cover depends on the station id: "ab" sums to 97 + 98 = 195, and 195 % 6 = 3
            // stands for dine.
            QCOMPARE(track.cover, CoverGradient::dine);
            // A track without artwork carries a set optional with an empty string, not an unset
            // one. Code that reads it has to test for emptiness too.
            QCOMPARE(track.artworkUrl, std::optional<QString>(index == 2 ? "https://img.example/2.jpg" : ""));
            QVERIFY(track.isLive);
        }
        // Also guards the loop above, which would pass without a single check if the context had
        // no tracks.
        QCOMPARE(seen, channels);
    }

    // The start index 3 cannot be reduced modulo zero entries, which would be undefined behaviour,
    // so the empty block needs its own path. The context still names its block and version.
    void anEmptyBlockGivesAnEmptyContext()
    {
        const StationDay day = sampleStationDay();
        const PlaybackContext context = stationBlockContext(day, day.blocks[1], 3);
        QCOMPARE(context.channelId, QStringLiteral("b2@4"));
        QVERIFY(context.tracks.isEmpty());
    }

    // The cover is picked by the sum of the id's UTF-16 code units modulo 6. An empty id sums to 0
    // and gets the first cover, so it needs no special case.
    void coverFollowsTheStationIdsCodeUnits()
    {
        QCOMPARE(coverForStation(QString()), CoverGradient::cafe);
        QCOMPARE(coverForStation(QStringLiteral("a")), CoverGradient::night);   // 97 % 6 = 1
        QCOMPARE(coverForStation(QStringLiteral("ab")), CoverGradient::dine);   // 195 % 6 = 3
        QCOMPARE(coverForStation(QStringLiteral("gym")), coverForStation(QStringLiteral("gym")));
    }

    // Compares the exact bytes, so a changed member order, spacing or time format fails here even
    // where decoding would still work. Times carry six decimals when they have microseconds, as
    // resolvedAt does, and three otherwise.
    void theRecordKeepsItsMemberOrder()
    {
        StationDay day = sampleStationDay();
        day.tracks.resize(1);
        day.blocks.resize(1);
        // With the pool cut to one track, 0 is the only index left that points into it, and the
        // channel list has to shrink with the index list.
        day.blocks[0].trackIndexes = {0};
        day.blocks[0].trackSourceChannelIds = {QStringLiteral("ch-a")};
        QCOMPARE(stationDayToJson(day),
                 QByteArray(R"({"schemaVersion":2,"stationId":"st-1","stationVersion":4,"timezone":"Asia/Ho_Chi_Minh",)"
                            R"("resolvedAt":"2026-01-01T07:00:00.123456Z","serverClockOffsetMs":-2000,)"
                            R"("chainLocalDate":"2026-01-01","tracks":[{"id":"t0","title":"Title t0","artist":"Artist",)"
                            R"("durationMs":180000,"artworkUrl":"https://img.example/t0.jpg"}],"blocks":[{"blockId":"b1",)"
                            R"("name":"Morning","startMinute":480,"dowMask":31,"isShuffle":true,"localDate":"2026-01-01",)"
                            R"("startsAt":"2026-01-01T08:00:00.000Z","validUntil":"2026-01-01T09:00:00.000Z",)"
                            R"("trackIndexes":[0],"trackSourceChannelIds":["ch-a"]}]})"));
    }

    // The offset is cut towards zero when stored, not rounded down: -2 000 999 µs becomes -2000 ms
    // where rounding down would give -2001, and -999 µs becomes 0.
    void theRecordRoundTripsWithTheOffsetInWholeMilliseconds_data()
    {
        QTest::addColumn<qint64>("offsetUs");
        QTest::addColumn<qint64>("storedMs");
        QTest::newRow("-2 000 999 µs") << qint64(-2'000'999) << qint64(-2000);
        QTest::newRow("+2 000 999 µs") << qint64(2'000'999) << qint64(2000);
        QTest::newRow("-999 µs") << qint64(-999) << qint64(0);
        QTest::newRow("2 s") << qint64(2'000'000) << qint64(2000);
    }
    void theRecordRoundTripsWithTheOffsetInWholeMilliseconds()
    {
        QFETCH(qint64, offsetUs);
        QFETCH(qint64, storedMs);
        StationDay day = sampleStationDay();
        day.serverClockOffset = Duration(offsetUs);
        const auto decoded = decodeStationDay(stationDayToJson(day));
        QCOMPARE(describe(decoded), QStringLiteral("day"));
        // Only the offset may lose precision. The rest of the day has to come back equal,
        // including the microseconds of resolvedAt.
        StationDay expected = day;
        expected.serverClockOffset = std::chrono::milliseconds(storedMs);
        QCOMPARE(std::get<StationDay>(decoded), expected);
    }

    // Each row changes one place of a valid record. Under a pointer path an empty replacement
    // removes the member or element; under "/" it is the text itself. The "valid" row writes the
    // value that is already there and shows that the editing alone breaks nothing.
    void storedRecordsThatAreRefused_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("replacement");
        QTest::addColumn<QString>("result");
        // path "/": the whole text; otherwise a JSON pointer into a valid record and its new value.
        QTest::newRow("valid") << QByteArray("/schemaVersion") << QByteArray("2") << "day";
        // Empty text counts as nothing stored, not as broken JSON, which is why the store logs no
        // warning for it.
        QTest::newRow("empty text") << QByteArray("/") << QByteArray("") << "none";
        QTest::newRow("not JSON") << QByteArray("/") << QByteArray("{\"schemaVersion\":") << "not JSON";
        // Well-formed JSON of the wrong shape is "corrupt"; "not JSON" is kept for text the parser
        // rejects.
        QTest::newRow("not an object") << QByteArray("/") << QByteArray("[]") << "corrupt";
        QTest::newRow("schema version 1") << QByteArray("/schemaVersion") << QByteArray("1") << "corrupt";
        QTest::newRow("schema version text") << QByteArray("/schemaVersion") << QByteArray("\"2\"") << "corrupt";
        QTest::newRow("empty station id") << QByteArray("/stationId") << QByteArray("\"\"") << "corrupt";
        QTest::newRow("fractional version") << QByteArray("/stationVersion") << QByteArray("4.5") << "corrupt";
        QTest::newRow("resolvedAt not a time") << QByteArray("/resolvedAt") << QByteArray("\"soon\"") << "corrupt";
        QTest::newRow("offset missing") << QByteArray("/serverClockOffsetMs") << QByteArray() << "corrupt";
        QTest::newRow("tracks not an array") << QByteArray("/tracks") << QByteArray("{}") << "corrupt";
        QTest::newRow("track with an empty id") << QByteArray("/tracks/0/id") << QByteArray("\"\"") << "corrupt";
        QTest::newRow("track duration as text") << QByteArray("/tracks/0/durationMs") << QByteArray("\"1\"") << "corrupt";
        QTest::newRow("block with an empty id") << QByteArray("/blocks/0/blockId") << QByteArray("\"\"") << "corrupt";
        QTest::newRow("shuffle as a number") << QByteArray("/blocks/0/isShuffle") << QByteArray("1") << "corrupt";
        QTest::newRow("validUntil not a time") << QByteArray("/blocks/0/validUntil") << QByteArray("\"x\"") << "corrupt";
        QTest::newRow("3 indexes, 2 source ids") << QByteArray("/blocks/0/trackSourceChannelIds/2") << QByteArray() << "corrupt";
        QTest::newRow("index equal to the pool") << QByteArray("/blocks/0/trackIndexes/0") << QByteArray("2") << "corrupt";
        // This is 2^32, which becomes 0 when cut to 32 bits, a valid index. The range has to be
        // checked before the value is narrowed to int.
        QTest::newRow("index beyond int") << QByteArray("/blocks/0/trackIndexes/0") << QByteArray("4294967296") << "corrupt";
        // Converted to an integer, 0.5 would become the valid index 0, so the number's type is
        // checked and not just its value.
        QTest::newRow("fractional index") << QByteArray("/blocks/0/trackIndexes/0") << QByteArray("0.5") << "corrupt";
        QTest::newRow("source id as a number") << QByteArray("/blocks/0/trackSourceChannelIds/0") << QByteArray("7") << "corrupt";
    }
    void storedRecordsThatAreRefused()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, replacement);
        QFETCH(QString, result);
        QByteArray text;
        if (path == "/") {
            text = replacement;
        } else {
            Json json = *parseJson(stationDayToJson(sampleStationDay()));
            const Json::json_pointer pointer(path.toStdString());
            // An array element is erased by position and an object member by name. The array
            // branch removes the element at position 2 whatever the path says, so a row that
            // removes from an array must end in /2, and the array needs at least three elements.
            if (replacement.isEmpty())
                json[pointer.parent_pointer()].erase(json[pointer.parent_pointer()].is_array()
                                                         ? json[pointer.parent_pointer()].begin() + 2
                                                         : json[pointer.parent_pointer()].find(pointer.back()));
            else
                json[pointer] = *parseJson(replacement);
            text = toCompactJson(json);
        }
        QCOMPARE(describe(decodeStationDay(text)), result);
    }

    // The result is a position in the block's own list, not a pool index. The elapsed time is
    // reduced by the sum of the positive durations and then walked along the list: 3 * 30 000 + 10
    // 000 leaves 10 000, which is past the first track and the empty second one, so position 2.
    void trackIndexFromTheBlocksElapsedTime_data()
    {
        QTest::addColumn<QList<qint64>>("durations");
        QTest::addColumn<QList<int>>("indexes");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<int>("position");
        const QList<qint64> gapped{10000, 0, 20000};
        QTest::newRow("start") << gapped << QList<int>{0, 1, 2} << qint64(0) << 0;
        QTest::newRow("9 999") << gapped << QList<int>{0, 1, 2} << qint64(9999) << 0;
        QTest::newRow("10 000 skips the empty track") << gapped << QList<int>{0, 1, 2} << qint64(10000) << 2;
        QTest::newRow("29 999") << gapped << QList<int>{0, 1, 2} << qint64(29999) << 2;
        QTest::newRow("30 000 wraps") << gapped << QList<int>{0, 1, 2} << qint64(30000) << 0;
        QTest::newRow("long after, still wrapping") << gapped << QList<int>{0, 1, 2} << qint64(3 * 30000 + 10000) << 2;
        // Position 1 is the only entry with a positive duration, so an instant before the block's
        // start must land there and not on the empty entry 0.
        QTest::newRow("before the start") << QList<qint64>{0, 5000} << QList<int>{0, 1} << qint64(-60000) << 1;
        QTest::newRow("no entries") << gapped << QList<int>{} << qint64(5000) << 0;
        // Zero and negative durations do not count, so the total is 0 and there is nothing to wrap
        // by. The answer falls back to position 0, as it does for a block without entries.
        QTest::newRow("no positive duration") << QList<qint64>{0, -5} << QList<int>{0, 1} << qint64(5000) << 0;
        // The entries last 1000, 3000 and 1000 ms, in total 5000. At 4500 the first two are over
        // and 500 ms of the third have passed, so the answer is 2, although that entry is pool
        // track 0 again.
        QTest::newRow("a track listed twice counts twice") << QList<qint64>{1000, 3000} << QList<int>{0, 1, 0}
                                                           << qint64(4500) << 2;
        QTest::newRow("twice, then wrap") << QList<qint64>{1000, 3000} << QList<int>{0, 1, 0} << qint64(5000) << 0;
    }
    void trackIndexFromTheBlocksElapsedTime()
    {
        QFETCH(QList<qint64>, durations);
        QFETCH(QList<int>, indexes);
        QFETCH(qint64, elapsedMs);
        QFETCH(int, position);
        QList<StationDayTrack> pool;
        for (const qint64 duration : durations)
            pool.push_back({QStringLiteral("t%1").arg(pool.size()), {}, {}, duration, {}});
        StationDayBlock block = blockWith({});
        for (const int index : indexes) {
            block.trackIndexes.push_back(index);
            block.trackSourceChannelIds.push_back(QStringLiteral("ch"));
        }
        // The extra 999 µs put each instant just short of the next millisecond. At 9999.999 ms the
        // first track must still be on air, so the elapsed time may not be rounded up.
        const UtcTime instant = block.startsAt + std::chrono::milliseconds(elapsedMs) + 999us;
        QCOMPARE(stationBlockTrackIndex(block, instant, pool), position);
    }

    void theStationClockRunsAheadByTheServerOffset()
    {
        StationDay day = stationDayFromProto(wireStationPlayback(), at("2026-01-01T06:59:58Z"));
        QCOMPARE(day.serverClockOffset, Duration(2s));
        // The device is 2 s behind the service: at 07:59:58.5 on the device the first block is on air.
        const UtcTime device = at("2026-01-01T07:59:58.500Z");
        // stationBlockPosition takes station time and does not add the offset itself. Given the
        // raw device time it sees 07:59:58.5, before the first block, so callers have to convert
        // with stationClockAt first.
        QCOMPARE(stationBlockPosition(day, device), std::nullopt);
        const auto position = stationBlockPosition(day, day.stationClockAt(device));
        QVERIFY(position);
        QCOMPARE(position->block.blockId, QStringLiteral("b1"));
        QCOMPARE(position->trackIndex, 0);
        // 3 min 0.5 s into the block by the station clock: the second track (180 000 ms) is on air.
        const auto later = stationBlockPosition(day, day.stationClockAt(at("2026-01-01T08:02:58.500Z")));
        QCOMPARE(later->trackIndex, 1);
        // The block boundary moves with the offset too.
        const auto next = stationBlockPosition(day, day.stationClockAt(at("2026-01-01T08:59:58Z")));
        QCOMPARE(next->block.blockId, QStringLiteral("b2"));
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the meta-object code would not be linked in.
QAVI_TEST_GUILESS_MAIN(TestStationDay)
#include "tst_station_day.moc"
