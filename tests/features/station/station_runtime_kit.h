/*
 * Lets a test script what the station service answers, run the queue runtime against it and read
 * back what reached the player and the warm-up. A fetched day goes from the scripted repository
 * through the real loader and cache to the runtime, whose hand-overs land in the fake player's
 * records. The repository and the player share one pattern for timing: a test sets a promise as a
 * gate, the next matching call takes it and waits, and completing the promise lets that call go
 * on. The gate must be set before the call it should hold.
 */
#pragma once

// Neighbours of the station runtime and controller for tests: a scripted station service, a player
// that records what the station hands it, a recording warm-up, and a harness with the real loader,
// stored chain (a preferences file) and stop policy on virtual time.

#include "core/async/promise.h"
#include "core/storage/preferences_store.h"
#include "features/player/data/audio/event_stream.h"
#include "features/station/data/shared_prefs_station_day_store.h"
#include "features/station/data/station_day_mapping.h"
#include "features/station/data/station_playback_cache.h"
#include "features/station/data/station_playback_loader.h"
#include "features/station/data/station_queue_runtime.h"
#include "features/station/data/station_stop_policy.h"
#include "features/station/domain/station_player_port.h"
#include "features/station/domain/station_repository.h"
#include "station_test_kit.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include <QHash>
#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <variant>

namespace qavi::test {

using namespace std::chrono_literals;

// Serves as the default pairing, the key storeDay() saves under and the log provenance, so stored
// days match the paired device unless a test changes the pairing.
inline const QString kStationDevice = QStringLiteral("dev-1");

// One entry of a day built for a test: the block's id, its start and end as offsets from the day's
// base instant, and its track pool indexes.
struct BlockSpec {
    QString id;
    // Added to the base as is: a from of 1h and an until of 2h on a base of 08:00 give a block
    // from 09:00 to 10:00.
    Duration from;
    Duration until;
    QList<int> indexes;
    bool shuffle = false;
};

// A day of `trackCount` tracks of `trackMs` each (ids "t0", "t1", ...).
inline StationDay makeDay(const QString &stationId, qint64 version, UtcTime base, const QList<BlockSpec> &blocks,
                          int trackCount = 6, qint64 trackMs = 240000,
                          const QString &chainLocalDate = QStringLiteral("2026-01-01"))
{
    StationDay day;
    day.stationId = stationId;
    day.stationVersion = version;
    day.timezone = QStringLiteral("Asia/Ho_Chi_Minh");
    day.resolvedAt = base;
    day.chainLocalDate = chainLocalDate;
    for (int i = 0; i < trackCount; ++i) {
        day.tracks << StationDayTrack{u"t" + QString::number(i), u"Title " + QString::number(i), QStringLiteral("Artist"),
                                      trackMs, QString()};
    }
    for (const auto &spec : blocks) {
        StationDayBlock block;
        block.blockId = spec.id;
        block.name = u"Block " + spec.id;
        block.startsAt = base + spec.from;
        block.validUntil = base + spec.until;
        block.isShuffle = spec.shuffle;
        block.localDate = chainLocalDate;
        // Indexes are not checked against trackCount, so keep them below it. The source ids run
        // parallel to them: {2, 0} gives src-2 and src-0.
        block.trackIndexes = spec.indexes;
        for (const int index : spec.indexes)
            block.trackSourceChannelIds << u"src-" + QString::number(index);
        day.blocks << block;
    }
    return day;
}

// The station service as a script: each fetch takes the next answer for its station (a day or a
// failure), or the station's standing answer when none is queued.
class ScriptedStationRepository final : public StationRepository {
public:
    using Answer = std::variant<StationDay, std::exception_ptr>;

    QStringList requests;
    // Takes priority over standing. With days v4 and v5 queued and offline() set, three fetches
    // give v4, v5 and then the network error.
    QHash<QString, std::deque<Answer>> queued;
    QHash<QString, Answer> standing;
    // Holds the next fetch until completed.
    std::shared_ptr<Promise<void>> gate;

    void enqueue(const QString &stationId, Answer answer) { queued[stationId].push_back(std::move(answer)); }
    void offline(const QString &stationId)
    {
        standing[stationId] = std::make_exception_ptr(std::runtime_error("network unreachable"));
    }
    void unpublished(const QString &stationId)
    {
        standing[stationId] = std::make_exception_ptr(StationUnavailableException(stationId));
    }

    Task<QList<StationSummary>> listStations() override { co_return {}; }
    // The id is taken by value so that it lives in the coroutine frame across the wait on the
    // gate.
    Task<StationDay> getStationPlayback(QString stationId) override
    {
        // Recorded before the gate, so a test can see that a fetch has begun while it is still
        // held.
        requests << stationId;
        // Taking the gate out of the member makes it hold this fetch alone; the local pointer
        // keeps the promise alive while the fetch is suspended.
        if (auto held = std::exchange(gate, nullptr)) {
            auto future = held->future();
            co_await future;
        }
        // Chosen after the gate opens, so an answer queued while the fetch is held still counts. A
        // station with no script fails rather than returning an empty day.
        Answer answer = std::make_exception_ptr(std::runtime_error("no answer scripted"));
        if (auto it = queued.find(stationId); it != queued.end() && !it->empty()) {
            answer = it->front();
            it->pop_front();
        } else if (standing.contains(stationId)) {
            answer = standing.value(stationId);
        }
        if (const auto *failure = std::get_if<std::exception_ptr>(&answer))
            std::rethrow_exception(*failure);
        co_return std::get<StationDay>(answer);
    }
};

// A player that records what the station hands it and behaves like the now-playing controller
// where the station can see it: a context already held is not reloaded unless re-seated, and the
// new selection is published before the hand-over completes.
class FakeStationPlayer final : public StationPlayerPort {
public:
    // One hand-over attempt, recorded even if it then fails. firstTrackId is empty when the
    // context has no tracks, and hadSlot tells whether an admission came with the call.
    struct Applied {
        QString channelId;
        QString firstTrackId;
        bool reseat = false;
        PlaybackIntent intent = PlaybackIntent::playing;
        bool hadSlot = false;
    };

    QList<Applied> applied;
    QStringList slotRequests;
    PlaybackSlotAdmission slotAnswer = PlaybackSlotAcquired{QStringLiteral("session-1")};
    // Stays set after use: each hand-over that gets past the duplicate check throws it until a
    // test clears it.
    std::exception_ptr handOverFailure;
    std::shared_ptr<Promise<void>> handOverGate;
    // Holds the next slot request until completed.
    std::shared_ptr<Promise<void>> slotGate;
    int pauses = 0;
    PlayerPlaybackOptions currentOptions;
    QString channel;
    std::optional<NowPlaying> now;
    QList<PlayerTrack> queue;

    Broadcast<bool> stateChanges;
    Broadcast<bool> optionChanges;
    Broadcast<PlayerTransitionEvent> transitions;

    Task<> applyResolvedChannel(PlaybackContext context, bool reseat, std::optional<PlaybackSlotAdmission> admission,
                                PlaybackIntent intent) override
    {
        // A context without a channel, or one for the channel already held without a reseat, ends
        // here and leaves no record. While "a" is held, a second "a" does nothing, but "a" with
        // reseat set loads again from its first track.
        if (context.channelId.isEmpty() || (!reseat && context.channelId == channel))
            co_return;
        applied << Applied{context.channelId, context.tracks.value(0).id, reseat, intent, admission.has_value()};
        // Copied before the wait, so a change to the member while the gate is closed does not
        // alter this call's result.
        auto failure = handOverFailure;
        auto gate = std::exchange(handOverGate, nullptr);
        // On failure the old channel, queue and track stay in place. Channel and queue must be set
        // before select(), which copies the channel into the published state.
        if (!failure && !context.tracks.isEmpty()) {
            channel = context.channelId;
            queue = context.tracks;
            select(context.tracks.first(), intent);
        }
        if (gate) {
            auto future = gate->future();
            co_await future;
        }
        if (failure)
            std::rethrow_exception(failure);
    }
    void pause() override
    {
        ++pauses;
        // Calls are counted even with nothing loaded, but only a loaded track gives a state
        // change.
        if (now) {
            now->intent = PlaybackIntent::paused;
            stateChanges.add(true);
        }
    }
    Task<PlaybackSlotAdmission> ensureSlot(QString channelId) override
    {
        slotRequests << channelId;
        if (auto gate = std::exchange(slotGate, nullptr)) {
            auto future = gate->future();
            co_await future;
        }
        co_return slotAnswer;
    }
    void setShuffle(bool enabled) override
    {
        currentOptions.shuffleEnabled = enabled;
        optionChanges.add(true);
    }
    void setLoopAll(bool loopAll) override
    {
        currentOptions.loopMode = loopAll ? VenueLoopMode::all : VenueLoopMode::off;
        optionChanges.add(true);
    }
    std::optional<NowPlaying> settled() const override { return now; }
    QString currentChannelId() const override { return channel; }
    PlayerPlaybackOptions options() const override { return currentOptions; }
    StreamSubscription onStateChanged(std::function<void()> listener) override
    {
        return stateChanges.stream().listen([listener](bool) { listener(); });
    }
    StreamSubscription onOptionsChanged(std::function<void()> listener) override
    {
        return optionChanges.stream().listen([listener](bool) { listener(); });
    }
    StreamSubscription onTransition(std::function<void(const PlayerTransitionEvent &)> listener) override
    {
        return transitions.stream().listen(std::move(listener));
    }

    // The player moves to `track` of its queue (or any track), publishing the new state.
    void select(const PlayerTrack &track, std::optional<PlaybackIntent> intent = std::nullopt)
    {
        // Starts from the current state so that the intent carries over when none is given: moving
        // from a paused t0 to t1 stays paused.
        NowPlaying next = now.value_or(NowPlaying{});
        next.track = track;
        next.channelId = channel;
        if (intent)
            next.intent = *intent;
        now = next;
        stateChanges.add(true);
    }
    // A user or a completion moves to the queue entry with `trackId`, with a transition event.
    void moveTo(const QString &trackId, PlayerTransitionCause cause)
    {
        // Taken before select() replaces the current track.
        const QString from = now ? now->track.id : QString();
        for (const auto &track : queue) {
            if (track.id == trackId) {
                select(track);
                break;
            }
        }
        // Sent after the state change, and also when trackId is not in the queue, in which case
        // the state stays as it was.
        transitions.add(PlayerTransitionEvent{cause, 0, from, trackId});
    }
    // Another channel starts from the library.
    void playOtherChannel(const QString &channelId)
    {
        // Bypasses applyResolvedChannel(), so applied and lastChannel() still show the station's
        // last hand-over, and a later station context with a different channel id loads without a
        // reseat.
        channel = channelId;
        PlayerTrack track;
        track.id = QStringLiteral("library-track");
        track.channelId = channelId;
        queue = {track};
        select(track, PlaybackIntent::playing);
    }
    QString lastChannel() const { return applied.isEmpty() ? QString() : applied.last().channelId; }
};

class RecordingPrefetch final : public StationPrefetchPort {
public:
    QStringList warmed; // "<stationId>/<blockId>"
    int topUps = 0;
    StationPrefetchPort::TopUp lastTopUp;

    void warm(StationDay day, StationDayBlock block) override { warmed << day.stationId + u'/' + block.blockId; }
    void maybeTopUp(StationDay, UtcTime, TopUp topUp) override
    {
        ++topUps;
        lastTopUp = std::move(topUp);
    }
};

struct RuntimeHarness {
    QTemporaryDir dir;
    InstalledLogger log;
    ManualTime time;
    PreferencesStore preferences{dir.filePath(QStringLiteral("prefs.ini"))};
    SharedPrefsStationDayStore store{preferences, log.logger.scoped(singleDeviceLogProvenance(kStationDevice))};
    std::optional<QString> pairedDeviceId = kStationDevice;
    StationPlaybackCache cache{store, [this] { return pairedDeviceId; },
                               log.logger.scoped(singleDeviceLogProvenance(kStationDevice))};
    ScriptedStationRepository repository;
    StationPlaybackLoader loader{repository, cache};
    // Built with default steps, so unlike the controller harness nothing here ties a stop to the
    // player or the warm-up.
    StationStopPolicy stopPolicy{cache, {}};
    FakeStationPlayer player;
    RecordingPrefetch prefetch;
    // Declared after the parts it is given pointers to, so it is destroyed before them.
    std::unique_ptr<StationQueueRuntime> runtime;
    int stationListRefreshes = 0;

    explicit RuntimeHarness(UtcTime start = ManualTime::defaultStart()) : time(start)
    {
        StationQueueRuntimeDependencies deps;
        deps.clock = &time;
        deps.scheduler = &time;
        deps.loader = &loader;
        deps.stopPolicy = &stopPolicy;
        deps.player = &player;
        deps.prefetch = &prefetch;
        deps.store = &store;
        deps.pairedDeviceId = [this] { return pairedDeviceId; };
        deps.refreshStations = [this] { ++stationListRefreshes; };
        runtime = std::make_unique<StationQueueRuntime>(deps,
                                                        log.logger.scoped(singleDeviceLogProvenance(kStationDevice)));
    }

    void storeDay(const StationDay &day) { await(store.save(kStationDevice, day)); }
    int warnings(const QString &text) const
    {
        int n = 0;
        for (const auto &record : log.sink.records)
            n += record.level == LogLevel::warn && record.message.contains(text) ? 1 : 0;
        return n;
    }
};

// Branches are picked per alternative at compile time, since only some types carry the fields read
// here. A renewal to version 5 reads "renewed v5" and then its date; a projection of block b1 on
// st-1 reads "projected st-1/b1", with " (empty)" added when it has no block name. The last branch
// takes each type not named above it, so such a type needs a projection member to compile.
inline QString outcomeText(const StationRuntimeOutcome &outcome)
{
    return std::visit(
        [](const auto &o) -> QString {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, StationRuntimeUnchanged>)
                return QStringLiteral("unchanged");
            else if constexpr (std::is_same_v<O, StationRuntimeCleared>)
                return QStringLiteral("cleared");
            else if constexpr (std::is_same_v<O, StationRuntimeChainRenewed>)
                return u"renewed v" + QString::number(o.stationVersion) + u' ' + o.chainLocalDate;
            else if constexpr (std::is_same_v<O, StationRuntimeStopDue>)
                return QStringLiteral("stop due");
            else if constexpr (std::is_same_v<O, StationRuntimePendingChanged>)
                return QStringLiteral("pending");
            else
                return u"projected " + o.projection.stationId + u'/' + o.projection.blockId
                       + (o.projection.blockName ? QString() : QStringLiteral(" (empty)"));
        },
        outcome);
}

} // namespace qavi::test
