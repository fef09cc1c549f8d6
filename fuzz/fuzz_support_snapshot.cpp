// The stored snapshot of the venue's playback taken before a support session: a document is either
// a snapshot or a reason, an accepted snapshot keeps the capture rules, and what it gives is written
// and read back unchanged.

#include "fuzz_support.h"

#include "core/utils/argument_error.h"
#include "features/support/domain/support_playback_snapshot.h"

using namespace qavi;

namespace {

UtcTime at(std::int64_t microseconds)
{
    return UtcTime(std::chrono::microseconds(microseconds));
}

// The fields that all captures below share. The source is left at the type's default, which the
// last seed uses as it is.
SupportPlaybackCaptureInput base()
{
    SupportPlaybackCaptureInput in;
    in.pairingId = QStringLiteral("pairing-7");
    in.supportSessionId = QStringLiteral("support-session-1");
    in.clientInstanceId = QStringLiteral("9b2f3c4d-0000-4000-8000-00000000000a");
    in.capturedAt = at(1'774'746'000'123'456);
    in.volumePercent = 65;
    return in;
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    // The fullest form: a channel, a current track and a schedule projection, whose first text
    // repeats the pairing id, as it does in the hand-written schedule seed further down.
    SupportPlaybackCaptureInput schedule = base();
    schedule.source = SupportPlaybackSource::schedule;
    schedule.channelId = QStringLiteral("channel-3");
    schedule.currentTrackId = QStringLiteral("track-41");
    schedule.schedule = SupportScheduleProjection{QStringLiteral("pairing-7"), 12, QStringLiteral("Asia/Ho_Chi_Minh"),
                                                  QStringLiteral("entry-2026-03-29-0600"), true};
    schedule.loopAll = true;
    schedule.intendedPlaying = true;

    // A schedule with no active entry that is also disabled. The playing intent stays true from
    // the copy although no track is current, and the time has no fraction of a second, unlike the
    // one in the base.
    SupportPlaybackCaptureInput gap = schedule;
    gap.schedule->activeEntryKey.clear();
    gap.schedule->enabled = false;
    gap.currentTrackId.reset();
    gap.capturedAt = at(1'774'746'000'000'000);

    // Carries text outside ASCII and the highest volume, 100; the last capture takes the lowest,
    // 0, together with time zero.
    SupportPlaybackCaptureInput channel = base();
    channel.source = SupportPlaybackSource::channel;
    channel.channelId = QStringLiteral("Caf\u00e9 ch\u00e1nh");
    channel.shuffleEnabled = true;
    channel.volumePercent = 100;

    SupportPlaybackCaptureInput station = base();
    station.source = SupportPlaybackSource::station;
    station.stationId = QStringLiteral("station-9");
    station.stationVersion = 4;
    station.stationBlockId = QStringLiteral("block-1");
    station.currentTrackId = QStringLiteral("t");
    station.intendedPlaying = true;

    SupportPlaybackCaptureInput none = base();
    none.volumePercent = 0;
    none.capturedAt = at(0);

    std::vector<QByteArray> seeds;
    // The inputs must obey the capture rules, because a refusal thrown here is not caught and
    // would stop the seeds from being made.
    for (const auto &input : {schedule, gap, channel, station, none}) {
        const SupportPlaybackSnapshot snapshot = SupportPlaybackSnapshot::capture(input);
        seeds.push_back(snapshot.toJson());
        // Compares an optional with a value, so a document that fails to decode counts as unequal
        // and fails the check too.
        fuzz::check(SupportPlaybackSnapshot::decode(seeds.back()).snapshot == snapshot, "our own snapshot unreadable");
    }
    // Forms our writer never makes but the reader meets: other schema, a repeated key, floats,
    // offsets in the time, a time that its offset moves past the year 9999, numbers beyond int and
    // int64, empty texts.
    seeds.push_back(QByteArray(R"({"schemaVersion":2})"));
    seeds.push_back(QByteArray(R"({"schemaVersion":1.0,"pairingId":"p","pairingId":"q"})"));
    // Both fragments end in a comma and each remainder below does not, so joining them between
    // braces gives one well-formed object. A member moved between the pieces has to keep to that.
    const QByteArray ids = R"("schemaVersion":1,"pairingId":"p","supportSessionId":"s","clientInstanceId":"c",)";
    const QByteArray flags = R"("loopAll":false,"shuffleEnabled":false,"intendedPlaying":true,)";
    // The edge values, worked out: 23:30 at -01:00 is 00:30 UTC on the next day, which falls in
    // year 10000. 18446744073709551615 is 2^64 - 1 and would become -1 if squeezed into int64.
    // 4294967396 is 2^32 + 100, so cutting it to 32 bits would leave 100, a volume that looks
    // valid.
    for (const char *rest : {
             R"("capturedAt":"2026-03-29 08:00:00.5+07:00","source":"station","stationId":"x","stationVersion":1.0,)"
             R"("volumePercent":50)",
             R"("capturedAt":"9999-12-31T23:30:00-01:00","source":"none","volumePercent":0)",
             R"("capturedAt":"2026-03-29T01:00:00Z","source":"station","stationId":"x",)"
             R"("stationVersion":18446744073709551615,"volumePercent":5)",
             R"("capturedAt":"2026-03-29T01:00:00Z","source":"channel","channelId":"c","volumePercent":4294967396)",
             R"("capturedAt":"2026-03-29T01:00:00Z","source":"none","channelId":"","volumePercent":0)",
             R"("capturedAt":"2026-03-29T01:00:00Z","source":"schedule","channelId":"c","schedule":{"scheduleId":"p",)"
             R"("version":-1,"timezone":"UTC","activeEntryKey":"","enabled":true},"volumePercent":0)",
         })
        seeds.push_back('{' + ids + flags + rest + '}');
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const SupportPlaybackSnapshot::Decoded decoded = SupportPlaybackSnapshot::decode(bytes);
    // On two booleans, != is an exclusive or: it fails when both are present and when both are
    // missing.
    fuzz::check(decoded.snapshot.has_value() != decoded.failure.has_value(), "not exactly one of snapshot and reason");
    if (!decoded.snapshot)
        return 0;
    // A reference into the decoded result, which lives to the end of the function.
    const SupportPlaybackSnapshot &snapshot = *decoded.snapshot;

    // What the reader accepts, the capture accepts too, and takes unchanged.
    try {
        // The accepted fields are fed back through the capture as if freshly taken, so reader and
        // capture cannot drift apart in their rules. A failed check aborts and does not throw, so
        // the handler below sees only a refusal by the capture, which it turns into a named
        // failure.
        fuzz::check(SupportPlaybackSnapshot::capture(snapshot.fields()) == snapshot,
                    "an accepted snapshot changed by the capture rules");
    } catch (const ArgumentError &) {
        fuzz::check(false, "a snapshot the capture refuses accepted");
    }
    // States the volume range by itself, so it would still catch a bad value if the reader and the
    // capture were both to let it through.
    fuzz::check(snapshot.volumePercent() >= 0 && snapshot.volumePercent() <= 100, "volume outside 0..100 accepted");

    // Starts from the decoded snapshot, not the input, whose spelling may differ from the
    // writer's: a time with an offset or a version given as 1.0, for example.
    const QByteArray written = snapshot.toJson();
    const SupportPlaybackSnapshot::Decoded again = SupportPlaybackSnapshot::decode(written);
    fuzz::check(again.snapshot.has_value(), "written snapshot unreadable");
    fuzz::check(*again.snapshot == snapshot, "snapshot changed through a write");
    // Equal snapshots must also give equal text, so writing a stored snapshot again leaves it as
    // it was.
    fuzz::check(again.snapshot->toJson() == written, "written snapshot is not stable");
    return 0;
}
