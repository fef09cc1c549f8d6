/*
 * Pure decisions behind the pre-download runway: which upcoming tracks to look at, how many bytes
 * they may take, and how long to wait before a try. Successors become a window through
 * selectWindow, and cachedAhead measures how much of that window can already play.
 * effectiveDuration supplies the track length to the window, the byte estimate and the coverage
 * figure, so the three agree on tracks of unknown length. Nothing is kept between calls; results
 * depend on the arguments and on the callbacks passed in.
 */
#include "features/player/data/downloads/prefetch_runway_policy.h"

#include "core/network/connect_error.h"
#include "features/player/data/downloads/audio_fetch_errors.h"

#include <QSet>

#include <algorithm>

namespace qavi {

bool RunwayWindow::containsTarget(const QString &trackId) const
{
    return std::any_of(runway.cbegin(), runway.cend(), [&](const PlayerTrack &track) { return track.id == trackId; });
}

namespace PrefetchRunwayPolicy {

RunwayWindow selectWindow(const QList<PlayerTrack> &successors)
{
    RunwayWindow window;
    QSet<QString> seen;
    Duration ahead{0};
    for (const auto &track : successors) {
        // A live track cannot be fetched ahead, and nothing after it is reached without it.
        if (track.isLive)
            break;
        // A repeated track is fetched once, so its second appearance adds neither an entry nor
        // playing time.
        if (seen.contains(track.id))
            continue;
        seen.insert(track.id);
        // Urgent tracks are taken whatever their length, yet their time counts towards the
        // horizon. With 10-minute tracks the two urgent ones give 20 minutes, one runway track
        // brings 30, and the next ends the walk.
        if (window.urgent.size() < kUrgentTracks) {
            window.urgent.append(track);
            ahead += effectiveDuration(track);
            continue;
        }
        // Tested before the track is added, so the last runway track may reach past the horizon.
        if (ahead >= kHorizon)
            break;
        window.runway.append(track);
        ahead += effectiveDuration(track);
    }
    return window;
}

Duration effectiveDuration(const PlayerTrack &track)
{
    return track.duration > Duration::zero() ? track.duration : kUnknownDuration;
}

qint64 byteRate(AudioQuality quality)
{
    switch (quality) {
    case AudioQuality::mp3_128:
        return 16000;
    case AudioQuality::mp3_320:
        return 40000;
    case AudioQuality::lossless:
        return 176400;
    }
    return 16000;
}

qint64 estimateBytes(const PlayerTrack &track, AudioQuality quality)
{
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(effectiveDuration(track)).count();
    return seconds * byteRate(quality);
}

Duration cachedAhead(const RunwayWindow &window, const std::function<bool(const QString &)> &has)
{
    Duration ahead{0};
    for (const auto &track : window.all()) {
        // Stops at the first gap: a cached track behind a missing one does not extend
        // uninterrupted playback.
        if (!has(track.id))
            break;
        ahead += effectiveDuration(track);
    }
    return ahead;
}

const PlayerTrack *currentTrack(const EffectiveQueueProjection &projection)
{
    // The result points into the projection, which must outlive its use.
    if (!projection.currentTrackId)
        return nullptr;
    for (const auto &track : projection.order) {
        if (track.id == *projection.currentTrackId)
            return &track;
    }
    return nullptr;
}

QString contextKey(const EffectiveQueueProjection &projection)
{
    const auto *current = currentTrack(projection);
    return current ? current->channelId : QString();
}

bool fits(const RunwayBudget &budget, qint64 candidateBytes)
{
    const qint64 headroom = budget.capacityBytes * kHeadroomPercent / 100;
    const qint64 wanted = budget.runwayBytes + candidateBytes;
    // With a capacity of 1000 and nothing else booked, headroom takes 50 and leaves 950, but the
    // share rule below stops all runways together at 400. Large bookings can make the room
    // negative, which refuses the candidate.
    const qint64 room = budget.capacityBytes - budget.protectedBytes - budget.reserveBytes -
                        budget.othersCommittedBytes - headroom;
    if (wanted > room)
        return false;
    return wanted + budget.othersRunwayBytes <= budget.capacityBytes * kRunwaySharePercent / 100;
}

Duration backoff(int consecutiveFailures, bool rateLimited)
{
    const Duration base = rateLimited ? kRateLimitedBackoffBase : kBackoffBase;
    const int shift = std::max(consecutiveFailures - 1, 0);
    // Bounds the shift before it is used, so a long failure streak cannot overflow. Ordinary
    // failures wait 30, 60, 120, 240 and 480 seconds, then 600.
    if (shift >= 16)
        return kBackoffCeiling;
    return std::min(Duration(base.count() << shift), kBackoffCeiling);
}

bool isRateLimited(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const TrackDownloadException &failure) {
        // A download exception only wraps the real reason, so the test follows its causes inwards;
        // without a cause it counts as not rate limited.
        return failure.cause() ? isRateLimited(failure.cause()) : false;
    } catch (const ConnectError &failure) {
        return failure.code() == ConnectCode::unavailable || failure.code() == ConnectCode::resourceExhausted;
    } catch (const AudioHttpFailure &failure) {
        return failure.status() == 429;
    } catch (...) {
        return false;
    }
}

Duration startJitter(const RunwayRandom &random)
{
    // Keeps the delay in range even if the supplied source returns a number outside it.
    const qint64 ms = std::clamp<qint64>(random(kMaxJitterMs), 0, kMaxJitterMs);
    return std::chrono::milliseconds(ms);
}

} // namespace PrefetchRunwayPolicy

} // namespace qavi
