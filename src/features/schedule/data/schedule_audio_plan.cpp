/*
 * Chooses which tracks of the scheduled channels to fetch, and in what order, within a byte
 * budget. Each channel's context is split into a head and a rest; the heads are interleaved across
 * channels, then the rests, and the sequence is cut where the budget runs out. Order matters
 * throughout: earlier tracks claim the budget first, and plans are compared position by position.
 */
#include "features/schedule/data/schedule_audio_plan.h"

#include "features/player/data/downloads/prefetch_runway_policy.h"

#include <QSet>

namespace qavi {

qint64 ScheduleAudioPlan::bytes() const
{
    qint64 total = 0;
    for (const auto &target : targets)
        total += target.estimatedBytes;
    return total;
}

QStringList ScheduleAudioPlan::trackIds() const
{
    QStringList ids;
    QSet<QString> seen;
    for (const auto &target : targets) {
        if (seen.contains(target.trackId))
            continue;
        seen.insert(target.trackId);
        ids.push_back(target.trackId);
    }
    return ids;
}

bool ScheduleAudioPlan::hasSameTargetsAs(const ScheduleAudioPlan &other) const
{
    if (targets.size() != other.targets.size())
        return false;
    for (qsizetype i = 0; i < targets.size(); ++i) {
        if (targets[i].trackId != other.targets[i].trackId)
            return false;
    }
    return true;
}

namespace ScheduleAudioPlanner {

namespace {

struct Split {
    QList<PlayerTrack> head;
    QList<PlayerTrack> rest;
};

Split split(const PlaybackContext &context)
{
    Split result;
    QSet<QString> seen;
    Duration running{0};
    for (const auto &track : context.tracks) {
        // Skipped tracks add nothing to the running time, so a repeat does not use up the head.
        if (track.isLive || track.id.isEmpty() || seen.contains(track.id))
            continue;
        seen.insert(track.id);
        // The track that crosses the mark still belongs to the head.
        if (running < kHeadDuration) {
            // With tracks of 20 minutes each, those starting at 0, 20 and 40 minutes land here,
            // and the one starting at 60 goes to the rest.
            result.head.push_back(track);
            running += PrefetchRunwayPolicy::effectiveDuration(track);
        } else {
            result.rest.push_back(track);
        }
    }
    return result;
}

void roundRobin(const QList<QList<PlayerTrack>> &lists, QList<PlayerTrack> &out)
{
    // Lists [a1, a2] and [b1] give a1, b1, a2: a list that has run out is passed over, and the
    // first turn that adds nothing ends the loop.
    for (qsizetype turn = 0;; ++turn) {
        bool appended = false;
        for (const auto &list : lists) {
            if (turn < list.size()) {
                out.push_back(list[turn]);
                appended = true;
            }
        }
        if (!appended)
            return;
    }
}

} // namespace

ScheduleAudioPlan plan(qint64 budgetBytes, const SizeLookup &sizeOf, const ScheduleAudioDemand &demand,
                       AudioQuality quality)
{
    QList<QList<PlayerTrack>> heads;
    QList<QList<PlayerTrack>> rests;
    QSet<QString> channels;
    for (const auto &context : demand.contexts) {
        // A live context is skipped before its channel id is recorded, so a later context of the
        // same channel that is not live still counts.
        if (context.isLive || channels.contains(context.channelId))
            continue;
        channels.insert(context.channelId);
        auto parts = split(context);
        heads.push_back(std::move(parts.head));
        rests.push_back(std::move(parts.rest));
    }
    QList<PlayerTrack> ordered;
    roundRobin(heads, ordered);
    roundRobin(rests, ordered);

    ScheduleAudioPlan result;
    QSet<QString> targeted;
    qint64 total = 0;
    for (const auto &track : ordered) {
        // Splitting removes repeats within one channel only; a track shared by two channels is
        // caught here, before its size is charged twice.
        if (targeted.contains(track.id))
            continue;
        // Calling an empty std::function throws, so a missing lookup falls back to the estimate.
        const auto known = sizeOf ? sizeOf(track.id) : std::nullopt;
        const qint64 size = known ? *known : PrefetchRunwayPolicy::estimateBytes(track, quality);
        // Stops at the first track that does not fit; a later, smaller one is not tried.
        if (size > budgetBytes - total)
            break;
        // With a budget of 100 and sizes 60, 50 and 30, 40 is left after the first track, so the
        // second ends the plan.
        result.targets.push_back(ScheduleAudioTarget{track.id, size});
        targeted.insert(track.id);
        total += size;
    }
    return result;
}

} // namespace ScheduleAudioPlanner

} // namespace qavi
