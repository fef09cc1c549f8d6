// The stored playback contexts of the scheduled channels: every context read back has tracks, and
// neither it nor its tracks are live; what an accepted record gives is written and read back
// unchanged.

#include "fuzz_support.h"

#include "features/schedule/data/scheduled_channels_record.h"

using namespace qavi;

// Besides two written records, the seeds include zero bytes and a hand-made record whose channel
// has a number as its description and an empty track list. If the decoder kept that channel, the
// check for tracks would fail.
std::vector<QByteArray> qaviFuzzSeeds()
{
    PlayerTrack first;
    first.id = QStringLiteral("t1");
    first.title = QStringLiteral("Morning");
    first.artist = QStringLiteral("Ensemble");
    first.playlistName = QStringLiteral("Caf\xc3\xa9");
    first.channelId = QStringLiteral("channel-a");
    first.cover = CoverGradient::cafe;
    first.duration = std::chrono::milliseconds(185'000);
    first.artworkUrl = QStringLiteral("https://cdn.example/t1.jpg");
    // The copy keeps the texts and channel id but has no duration and no artwork, so both forms of
    // a track appear in the first context.
    PlayerTrack second = first;
    second.id = QStringLiteral("t2");
    second.cover = CoverGradient::gym;
    second.duration = Duration{0};
    second.artworkUrl.reset();

    PlaybackContext a;
    a.channelId = QStringLiteral("channel-a");
    a.channelName = QStringLiteral("Channel A");
    a.description = QStringLiteral("Quiet mornings");
    a.artworkUrl = QStringLiteral("https://cdn.example/a.jpg");
    a.tracks = {first, second};
    // Leaves the description and artwork at their defaults, and holds a track whose channel id is
    // still that of the first context.
    PlaybackContext b;
    b.channelId = QStringLiteral("channel-b");
    b.channelName = QStringLiteral("B");
    b.tracks = {second};
    // Each context is stored under its own channel id.
    ScheduledChannelsRecord::Contexts contexts;
    contexts.insert(a.channelId, a);
    contexts.insert(b.channelId, b);
    return {ScheduledChannelsRecord::encode(contexts), ScheduledChannelsRecord::encode({}), QByteArray(),
            QByteArray(R"({"schemaVersion":1,"channels":{"x":{"channelId":"x","channelName":"X","description":5,)"
                       R"("tracks":[]}}})")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ScheduledChannelsRecord::DecodeResult decoded = ScheduledChannelsRecord::decode(fuzz::bytesOf(data, size));
    const auto *contexts = std::get_if<ScheduledChannelsRecord::Contexts>(&decoded);
    // Any other outcome of decoding ends the run without a failure. An accepted but empty map goes
    // on: the loop has nothing to visit, and the map must still survive the round trip.
    if (!contexts)
        return 0;
    // Looks at the contexts alone; the keys they are stored under are covered by the map
    // comparison below.
    for (const PlaybackContext &context : *contexts) {
        fuzz::check(!context.tracks.isEmpty(), "a context without tracks accepted");
        fuzz::check(!context.isLive, "a stored context read as live");
        for (const PlayerTrack &track : context.tracks) {
            fuzz::check(!track.isLive, "a stored track read as live");
            fuzz::check(track.duration >= Duration{0}, "a negative duration accepted");
        }
    }
    const QByteArray written = ScheduledChannelsRecord::encode(*contexts);
    const ScheduledChannelsRecord::DecodeResult again = ScheduledChannelsRecord::decode(written);
    const auto *contextsAgain = std::get_if<ScheduledChannelsRecord::Contexts>(&again);
    // Guards the dereferences that follow, as the pointer is null when the result holds another
    // alternative.
    fuzz::check(contextsAgain != nullptr, "written record unreadable");
    fuzz::check(*contextsAgain == *contexts, "contexts changed through a write");
    // Would fail if two equal maps could be written with their channels in a different order.
    fuzz::check(ScheduledChannelsRecord::encode(*contextsAgain) == written, "written record is not stable");
    return 0;
}
