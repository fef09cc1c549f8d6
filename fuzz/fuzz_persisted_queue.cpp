// The stored queue and playhead of the current selection, read from the same bytes: what an
// accepted queue or playhead gives is written and read back unchanged, and the snapshot made of
// them always names a track of the queue.

#include "fuzz_support.h"

#include "features/player/data/persistence/persisted_queue.h"

#include <algorithm>

using namespace qavi;

// The queue and playhead seeds come from the project's own writers. The hand-written last one
// holds the keys of both records in one object, so both decoders have something to read in the
// same bytes, with a fractional duration and the cover name "unknown" added.
std::vector<QByteArray> qaviFuzzSeeds()
{
    PlayerTrack first;
    first.id = QStringLiteral("t1");
    first.title = QStringLiteral("Morning");
    first.artist = QStringLiteral("Ensemble");
    first.playlistName = QStringLiteral("Caf\xc3\xa9");
    first.channelId = QStringLiteral("channel-a");
    first.cover = CoverGradient::spa;
    first.duration = std::chrono::milliseconds(185'000);
    first.artworkUrl = QStringLiteral("https://cdn.example/t1.jpg");
    // Copied from the first track and then emptied field by field, so one queue covers both a
    // filled track and one with no channel id, a zero duration and no artwork.
    PlayerTrack second = first;
    second.id = QStringLiteral("t2");
    second.channelId.clear();
    second.duration = Duration{0};
    second.artworkUrl.reset();
    const PersistedQueue queue{QStringLiteral("channel-a"), {first, second}};
    return {queue.encode(),
            PersistedPlayhead{QStringLiteral("t2"), std::chrono::microseconds(61'234'567)}.encode(),
            PersistedPlayhead{{}, Duration{0}}.encode(),
            QByteArray(R"({"channelId":"c","tracks":[{"id":"t","title":"","artist":"","playlistName":"",)"
                       R"("durationMs":1.5,"cover":"unknown"}],"trackId":"t","positionMs":9})")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    // Each decoder judges the same bytes by itself: both, one or neither may accept them. An empty
    // result is a valid refusal and only skips that record's checks.
    const std::optional<PersistedQueue> queue = PersistedQueue::tryDecode(bytes);
    const std::optional<PersistedPlayhead> playhead = PersistedPlayhead::tryDecode(bytes);
    if (queue) {
        fuzz::check(!queue->tracks.isEmpty(), "an empty queue accepted");
        for (const PlayerTrack &track : queue->tracks) {
            fuzz::check(!track.id.isEmpty(), "a track without an id accepted");
            fuzz::check(!track.isLive, "a stored track read as live");
            fuzz::check(track.duration >= Duration{0}, "a negative duration accepted");
        }
        const QByteArray written = queue->encode();
        const std::optional<PersistedQueue> again = PersistedQueue::tryDecode(written);
        // Must stay ahead of the comparison, which dereferences the result; a failed check aborts,
        // so an empty optional is never read.
        fuzz::check(again.has_value(), "written queue unreadable");
        fuzz::check(*again == *queue, "queue changed through a write");
        fuzz::check(again->encode() == written, "written queue is not stable");

        // The playhead may be absent or name a track that the queue lacks. With tracks t1 and t2
        // and a playhead on t9 at 5 s, the snapshot must name t1 or t2, and its position must then
        // be zero, because 5 s belonged to t9.
        const PlaybackQueueSnapshot snapshot = snapshotOf(*queue, playhead);
        const bool named = std::any_of(queue->tracks.cbegin(), queue->tracks.cend(),
                                       [&](const PlayerTrack &track) { return track.id == snapshot.currentTrackId; });
        fuzz::check(named, "the snapshot names a track outside the queue");
        fuzz::check(snapshot.position == Duration{0} || (playhead && snapshot.currentTrackId == playhead->trackId),
                    "a position without its playhead's track");
    }
    // Kept outside the queue's branch so that a playhead is tested even when no queue was read.
    if (playhead) {
        fuzz::check(playhead->position >= Duration{0}, "a negative position accepted");
        const QByteArray written = playhead->encode();
        const std::optional<PersistedPlayhead> again = PersistedPlayhead::tryDecode(written);
        fuzz::check(again.has_value(), "written playhead unreadable");
        fuzz::check(*again == *playhead, "playhead changed through a write");
    }
    return 0;
}
