/*
 * Works out which block of a station's day is due on the station clock, hands it to the player and
 * returns the change as an outcome for the caller to apply. Play, tick, refresh, drain, repair and
 * restore all reach the player through startBlock. The held day and block describe what was last
 * started, a staged day is a newer chain for a later tick, and a pending apply is a changed queue
 * for the current block. The steps share these members, so they must not overlap, and a step that
 * has waited checks its guard before it writes them.
 */
#include "features/station/data/station_queue_runtime.h"

#include "core/async/spawn.h"
#include "features/station/data/station_day_mapping.h"
#include "features/station/data/station_playback_loader.h"
#include "features/station/data/station_stop_policy.h"
#include "features/station/domain/station_clock_position.h"
#include "features/station/domain/station_day_store.h"
#include "features/station/domain/station_player_port.h"

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <exception>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("station.playback");

template<typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template<typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
} // namespace

QStringList stationBlockTrackIds(const StationDay &day, const StationDayBlock &block)
{
    // Indexes outside the track list are dropped, so the result can be shorter than the block:
    // indexes 0, 5 and 2 over three tracks give two ids. An empty result means that the block has
    // nothing to play.
    QStringList ids;
    ids.reserve(block.trackIndexes.size());
    for (const int index : block.trackIndexes) {
        if (index >= 0 && index < day.tracks.size())
            ids << day.tracks[index].id;
    }
    return ids;
}

StationQueueRuntime::StationQueueRuntime(StationQueueRuntimeDependencies dependencies, ScopedAppLogger logger)
    : m_deps(std::move(dependencies)), m_logger(std::move(logger))
{
}

StationRuntimeOutcome StationQueueRuntime::toOutcome(const StartResult &result)
{
    // A start can succeed without a projection, when an empty block is reached while a station is
    // already showing. That is reported as unchanged, so the published state keeps the block whose
    // queue is still playing.
    if (result.started && result.projection)
        return StationRuntimeProjected{*result.projection};
    return StationRuntimeUnchanged{};
}

UtcTime StationQueueRuntime::stationNow(const StationDay &day) const
{
    return day.stationClockAt(m_deps.clock->utcNow());
}

PlaybackIntent StationQueueRuntime::resolveStartIntent(std::optional<PlaybackIntent> explicitIntent) const
{
    if (explicitIntent)
        return *explicitIntent;
    // After play() a block starts playing. After a restore it takes over what the player is doing,
    // so a station restored as paused does not start to sound by itself at the next block
    // boundary; with nothing settled it stays paused.
    if (!m_followPlayerIntent)
        return PlaybackIntent::playing;
    const auto settled = m_deps.player->settled();
    return settled ? settled->intent : PlaybackIntent::paused;
}

bool StationQueueRuntime::slotPermitsStationTransition(const PlaybackSlotAdmission &admission) const
{
    // A transient failure is no answer about the slot, so the station goes on through it. A denial
    // and a missing channel both refuse the start, but only the denial is logged here.
    return std::visit(Overloaded{
                          [](const PlaybackSlotAcquired &) { return true; },
                          [this](const PlaybackSlotTransientFailure &failure) {
                              m_logger.warn(kTag, QStringLiteral("station slot unavailable; continuing the transition"),
                                            describeException(failure.error));
                              return true;
                          },
                          [this](const PlaybackSlotAuthoritativeDenied &denied) {
                              m_logger.warn(kTag, QStringLiteral("station slot denied"), describeException(denied.error));
                              return false;
                          },
                          [](const PlaybackSlotChannelLess &) { return false; },
                      },
                      admission);
}

void StationQueueRuntime::logEmptyBlockOnce(const StationDayBlock &block)
{
    // While the caller's block id stays the old one, every tick starts the same empty block again,
    // and without this mark each would log. Starting a block with tracks clears the mark, so
    // meeting the empty block again later is logged anew.
    if (m_emptyBlockLogged == block.blockId)
        return;
    m_emptyBlockLogged = block.blockId;
    const QString stationId = m_heldDay ? m_heldDay->stationId : QString();
    m_logger.warn(kTag, u"station " + stationId + u": block " + block.blockId
                            + u" resolves to zero tracks \u2014 holding the current queue until the next boundary");
}

void StationQueueRuntime::armExhaustedBackoff()
{
    // The wait doubles after it is used: d, 2d, 4d and so on up to the cap. The time is taken from
    // the device clock, the same one handleExhausted compares it with.
    m_exhaustedRetryAt = m_deps.clock->utcNow() + m_exhaustedBackoff;
    m_exhaustedBackoff = std::min<Duration>(m_exhaustedBackoff * 2, kMaxBackoff);
}

void StationQueueRuntime::assertPlayModeForStation()
{
    // Positions worked out from the station clock hold only if the queue plays in block order and
    // starts over at its end.
    const auto options = m_deps.player->options();
    if (options.shuffleEnabled)
        m_deps.player->setShuffle(false);
    if (options.loopMode != VenueLoopMode::all)
        m_deps.player->setLoopAll(true);
}

void StationQueueRuntime::warm(const StationDay &day, const StationDayBlock &block)
{
    if (m_deps.prefetch)
        m_deps.prefetch->warm(day, block);
}

int StationQueueRuntime::equivalentPosition(const QStringList &trackIds) const
{
    // Gives the place after the playing track, so a changed queue goes on with its successor: in a
    // list of three, a track at position 2 leads to (2 + 1) % 3 = 0. With nothing settled, or a
    // track that is no longer in the list, it starts from 0.
    const auto settled = m_deps.player->settled();
    if (!settled || trackIds.isEmpty())
        return 0;
    const auto position = trackIds.indexOf(settled->track.id);
    if (position < 0)
        return 0;
    return int((position + 1) % trackIds.size());
}

// Puts a block on the player and makes it the held one. The context id changes before the waits
// and the held pair only after the hand-over; a refusal or failure puts the previous values back
// and returns started as false, which callers take as a reason to try again. The block is warmed
// even then, so its tracks can be ready for the next attempt.
Task<StationQueueRuntime::StartResult>
StationQueueRuntime::startBlock(StationDay day, StationDayBlock block, int startIndex, bool hasStation,
                                std::optional<StationDay> previousDay, std::optional<StationDayBlock> previousBlock,
                                bool reseat, std::optional<PlaybackIntent> startIntent)
{
    const Guard g = guard();
    const PlaybackIntent intent = resolveStartIntent(startIntent);
    const QString newContextId = stationBlockContextId(day, block);
    const bool contextChanged = m_contextId != newContextId;
    std::optional<StationPlaybackProjection> projection;

    if (!block.trackIndexes.isEmpty()) {
        m_emptyBlockLogged.reset();
        // play() and handleExhausted() have already overwritten the held day when they get here,
        // so they pass the pair to go back to. For other callers the held pair is still the old
        // one.
        if (!previousDay)
            previousDay = m_heldDay;
        if (!previousBlock)
            previousBlock = m_heldBlock;
        const std::optional<QString> oldContextId = m_contextId;
        m_contextId = newContextId;
        PlaybackContext context = stationBlockContext(day, block, startIndex);
        assertPlayModeForStation();
        // Recorded before the slot is asked for and the hand-over runs: meanwhile the player still
        // shows the old block (a state it publishes then is no move away from the station), and it
        // publishes the new block's first track while the hand-over still runs, which belongs to
        // this block, not to the held one.
        m_pendingStart = StationPendingBlockStart{day, block, startIndex, newContextId, oldContextId};
        std::optional<PlaybackSlotAdmission> admission;
        // A paused start asks for no slot and passes on an empty admission.
        if (intent == PlaybackIntent::playing) {
            auto request = m_deps.player->ensureSlot(newContextId);
            admission = co_await std::move(request);
        }
        // Returns without undoing anything, because the members may by now belong to other work.
        if (moved(this, g))
            co_return StartResult{};
        if (admission && !slotPermitsStationTransition(*admission)) {
            m_pendingStart.reset();
            m_deps.player->pause();
            m_contextId = oldContextId;
            m_heldDay = previousDay;
            m_heldBlock = previousBlock;
            warm(day, block);
            co_return StartResult{};
        }
        // The exception is set aside so that the guard is checked first on the failure path as
        // well, before the logger or any other member is used.
        std::exception_ptr failure;
        try {
            auto handOver = m_deps.player->applyResolvedChannel(std::move(context), reseat, admission, intent);
            co_await std::move(handOver);
        } catch (...) {
            failure = std::current_exception();
        }
        if (moved(this, g))
            co_return StartResult{};
        m_pendingStart.reset();
        if (failure) {
            m_logger.warn(kTag, u"applying block " + block.blockId + u" failed; retrying on the next tick",
                          describeException(failure));
            m_contextId = oldContextId;
            m_heldDay = previousDay;
            m_heldBlock = previousBlock;
            warm(day, block);
            co_return StartResult{};
        }
        m_heldDay = day;
        m_heldBlock = block;
        m_startIndex = startIndex;
        projection = StationPlaybackProjection{day.stationId, day.stationVersion, block.blockId,
                                               block.name,    block.validUntil,   day.chainLocalDate,
                                               day.timezone};
        // A restart within the same context leaves the repair mark alone; repairAfterNavigation
        // clears it itself once its own restart has succeeded.
        if (contextChanged)
            m_repairContextId.reset();
    } else {
        // An empty block becomes the held one, but the player and the context id are left as they
        // are, so the old queue plays on. Only when no station is showing is a projection made,
        // without block name or end, so that the station still appears.
        m_heldDay = day;
        m_heldBlock = block;
        m_startIndex = startIndex;
        logEmptyBlockOnce(block);
        if (!hasStation) {
            projection = StationPlaybackProjection{day.stationId,  day.stationVersion, block.blockId, std::nullopt,
                                                   std::nullopt,   day.chainLocalDate, day.timezone};
        }
        if (contextChanged)
            m_repairContextId.reset();
    }
    warm(day, block);
    co_return StartResult{true, projection};
}

Task<StationRuntimeOutcome> StationQueueRuntime::play(QString stationId, bool hasStation, bool isSwitch)
{
    // A station asked for by play() is meant to sound, whatever the player did after an earlier
    // restore.
    m_followPlayerIntent = false;
    const Guard g = guard();
    // Taken before the loaded day replaces the held one, since a failed start has to go back to
    // this pair.
    const auto previousDay = m_heldDay;
    const auto previousBlock = m_heldBlock;
    // The waiting queue change, the deferred stop and the repair mark were made for the station
    // being left and must not act on the new one.
    if (isSwitch) {
        m_pendingApply.reset();
        m_deps.stopPolicy->clearPending();
        m_repairContextId.reset();
    }
    auto load = m_deps.loader->loadWithCacheFallback(stationId);
    StationLoadResult result = co_await std::move(load);
    if (moved(this, g))
        co_return StationRuntimeUnchanged{};
    if (auto *unpublished = std::get_if<StationUnpublished>(&result)) {
        // On a switch the error goes to the caller and no stop is reported, so the station already
        // playing is not ended by a failed choice. On a restart the station itself is gone, which
        // makes a stop due.
        if (isSwitch)
            throw unpublished->error;
        co_return StationRuntimeStopDue{StationStopReason::unpublished};
    }
    StationDay day = std::get<StationLoaded>(std::move(result)).day;
    m_heldDay = day;
    const auto position = stationBlockPosition(day, stationNow(day));
    if (!position) {
        auto exhausted = handleExhausted(stationId, hasStation, previousDay, previousBlock, std::nullopt);
        co_return co_await std::move(exhausted);
    }
    auto start = startBlock(day, position->block, position->trackIndex, hasStation, previousDay, previousBlock);
    const StartResult started = co_await std::move(start);
    co_return toOutcome(started);
}

Task<StationRuntimeOutcome> StationQueueRuntime::handleExhausted(QString stationId, bool hasStation,
                                                                 std::optional<StationDay> previousDay,
                                                                 std::optional<StationDayBlock> previousBlock,
                                                                 std::optional<PlaybackIntent> startIntent)
{
    const Guard g = guard();
    // Ticks keep coming while the chain is exhausted; until the retry time they end here without
    // another load.
    if (m_exhaustedRetryAt && m_deps.clock->utcNow() < *m_exhaustedRetryAt)
        co_return StationRuntimeUnchanged{};
    if (!previousDay)
        previousDay = m_heldDay;
    if (!previousBlock)
        previousBlock = m_heldBlock;
    const ScopedAppLogger logger = m_logger;
    std::exception_ptr failure;
    try {
        auto load = m_deps.loader->loadWithCacheFallback(stationId);
        StationLoadResult result = co_await std::move(load);
        if (moved(this, g))
            co_return StationRuntimeUnchanged{};
        if (std::holds_alternative<StationUnpublished>(result)) {
            // Ends the retries of an unfinished restore too; otherwise later ticks would keep
            // asking for the unpublished station.
            m_restoreStationId.reset();
            co_return StationRuntimeStopDue{StationStopReason::unpublished};
        }
        StationDay day = std::get<StationLoaded>(std::move(result)).day;
        m_heldDay = day;
        const auto position = stationBlockPosition(day, stationNow(day));
        if (!position) {
            // The loaded day has no block for now either, so the earlier day goes back beside the
            // block that belongs to it.
            m_heldDay = previousDay;
            armExhaustedBackoff();
            co_return StationRuntimeUnchanged{};
        }
        m_pendingApply.reset();
        auto start = startBlock(day, position->block, position->trackIndex, hasStation, previousDay, previousBlock,
                                false, startIntent);
        const StartResult started = co_await std::move(start);
        if (moved(this, g))
            co_return StationRuntimeUnchanged{};
        // A start that was refused or failed waits out the backoff like a failed load, even though
        // the day itself was good.
        if (!started.started) {
            armExhaustedBackoff();
            co_return StationRuntimeUnchanged{};
        }
        // This completes a restore that could not start at launch, so from here on the blocks
        // follow the player's own intent, as after a direct restore.
        if (m_restoreStationId == stationId) {
            m_restoreStationId.reset();
            m_followPlayerIntent = true;
        }
        m_exhaustedRetryAt.reset();
        m_exhaustedBackoff = kInitialBackoff;
        co_return toOutcome(started);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!moved(this, g)) {
        logger.warn(kTag, u"station " + stationId + u" chain exhausted and refetch failed; holding the current block",
                    describeException(failure));
        armExhaustedBackoff();
    }
    co_return StationRuntimeUnchanged{};
}

Task<StationRuntimeOutcome> StationQueueRuntime::onTick(std::optional<QString> currentBlockId, bool hasStation,
                                                        bool isActive, StationPrefetchPort::TopUp topUp)
{
    // Copied before the wait, so a failure can be logged without reading a member afterwards.
    const ScopedAppLogger logger = m_logger;
    std::exception_ptr failure;
    try {
        auto evaluation = tick(std::move(currentBlockId), hasStation, isActive, std::move(topUp));
        co_return co_await std::move(evaluation);
    } catch (...) {
        failure = std::current_exception();
    }
    logger.warn(kTag, QStringLiteral("tick evaluation failed"), describeException(failure));
    co_return StationRuntimeUnchanged{};
}

Task<StationRuntimeOutcome> StationQueueRuntime::tick(std::optional<QString> currentBlockId, bool hasStation,
                                                      bool isActive, StationPrefetchPort::TopUp topUp)
{
    const Guard g = guard();
    if (isActive) {
        // A staged day is newer than the held one and takes precedence, which is how a refreshed
        // chain comes into use at the next boundary.
        const std::optional<StationDay> day = m_stagedDay ? m_stagedDay : m_heldDay;
        if (!day)
            co_return StationRuntimeUnchanged{};
        const UtcTime now = stationNow(*day);
        const auto position = stationBlockPosition(*day, now);
        if (!position) {
            auto exhausted = handleExhausted(day->stationId, hasStation, std::nullopt, std::nullopt, std::nullopt);
            co_return co_await std::move(exhausted);
        }
        // Within the same block the queue is left alone, even if the player has drifted from the
        // station clock; only the remaining length of the chain is looked at.
        if (currentBlockId && position->block.blockId == *currentBlockId) {
            if (m_deps.prefetch)
                m_deps.prefetch->maybeTopUp(*day, now, std::move(topUp));
            co_return StationRuntimeUnchanged{};
        }
        m_pendingApply.reset();
        auto start = startBlock(*day, position->block, position->trackIndex, hasStation);
        const StartResult started = co_await std::move(start);
        if (moved(this, g))
            co_return StationRuntimeUnchanged{};
        // A failed start has put the old held day back, so the day just tried is staged for the
        // next tick. After a successful start it is the held day and the staged copy is no longer
        // needed.
        if (started.started)
            m_stagedDay.reset();
        else
            m_stagedDay = day;
        co_return toOutcome(started);
    }
    // A restore that found no usable block is tried again from the ticks, at the pace of the
    // backoff, and still starts paused.
    if (m_restoreStationId) {
        auto exhausted =
            handleExhausted(*m_restoreStationId, hasStation, std::nullopt, std::nullopt, PlaybackIntent::paused);
        co_return co_await std::move(exhausted);
    }
    co_return StationRuntimeUnchanged{};
}

Task<StationRuntimeOutcome> StationQueueRuntime::refreshAndApply(std::optional<QString> stationId)
{
    if (!stationId || !m_heldDay || !m_heldBlock)
        co_return StationRuntimeUnchanged{};
    const Guard g = guard();
    const ScopedAppLogger logger = m_logger;
    std::optional<StationLoadResult> result;
    std::exception_ptr failure;
    try {
        // The stored day is no help here, since the held chain is kept on failure anyway.
        auto load = m_deps.loader->loadFresh(*stationId);
        result = co_await std::move(load);
    } catch (...) {
        failure = std::current_exception();
    }
    if (moved(this, g))
        co_return StationRuntimeUnchanged{};
    if (failure) {
        logger.warn(kTag, u"refresh failed for " + *stationId + u"; keeping the held chain", describeException(failure));
        co_return StationRuntimeUnchanged{};
    }
    if (std::holds_alternative<StationUnpublished>(*result)) {
        // The stop is handed to the stop policy and nothing is reported as stopped, so the current
        // block goes on for now.
        m_deps.stopPolicy->defer();
        co_return StationRuntimeUnchanged{};
    }
    StationDay fresh = std::get<StationLoaded>(std::move(*result)).day;
    m_stagedDay.reset();
    const auto position = stationBlockPosition(fresh, stationNow(fresh));
    // With no block for the present moment there is nothing to apply yet. The day is staged, and
    // the next tick evaluates it before the held one.
    if (!position) {
        m_stagedDay = fresh;
        co_return StationRuntimeUnchanged{};
    }
    // The new chain puts another block at this moment, so it starts at once and does not wait for
    // the next boundary.
    if (position->block.blockId != m_heldBlock->blockId) {
        auto start = startBlock(fresh, position->block, position->trackIndex, true);
        const StartResult started = co_await std::move(start);
        co_return toOutcome(started);
    }
    const QStringList freshIds = stationBlockTrackIds(fresh, position->block);
    // Replacing a playing queue with nothing would silence the station, so the day is only staged.
    if (freshIds.isEmpty()) {
        m_stagedDay = fresh;
        logEmptyBlockOnce(position->block);
        co_return StationRuntimeUnchanged{};
    }
    // Ids are compared because indexes point into each day's own track list: 0 and 1 in the held
    // day may be the same tracks as 3 and 4 in the fresh one. With equal ids in equal order and
    // the same shuffle flag, the chain is swapped without touching the player.
    if (freshIds == stationBlockTrackIds(*m_heldDay, *m_heldBlock)
        && position->block.isShuffle == m_heldBlock->isShuffle) {
        m_heldDay = fresh;
        m_heldBlock = position->block;
        if (m_deps.refreshStations)
            m_deps.refreshStations();
        co_return StationRuntimeChainRenewed{fresh.stationVersion, fresh.chainLocalDate};
    }
    // The tracks of the current block changed. The new queue waits for drainPendingApply, so the
    // track now playing is not cut off, and it begins after that track: at position 1 of four, the
    // start is 2.
    m_pendingApply = PendingApply{fresh, position->block, equivalentPosition(freshIds)};
    co_return StationRuntimePendingChanged{};
}

Task<StationRuntimeOutcome> StationQueueRuntime::drainPendingApply()
{
    if (!m_pendingApply)
        co_return StationRuntimeUnchanged{};
    const Guard g = guard();
    // Copied because the member can be reset or replaced while the start waits. It is cleared only
    // after a successful start, so a refused change stays for the next drain.
    const PendingApply pending = *m_pendingApply;
    auto start = startBlock(pending.day, pending.block, pending.startIndex, true);
    const StartResult started = co_await std::move(start);
    if (moved(this, g))
        co_return StationRuntimeUnchanged{};
    if (started.started)
        m_pendingApply.reset();
    co_return toOutcome(started);
}

Task<StationRuntimeOutcome> StationQueueRuntime::onPlayerTransition(PlayerTransitionEvent event, bool isActive)
{
    switch (event.cause) {
    case PlayerTransitionCause::explicitSkip:
    case PlayerTransitionCause::queueSelection:
        // A skip or a queue selection is only marked. The chosen track plays to its end, and the
        // natural completion after it brings the queue back to the station clock.
        if (isActive && m_contextId)
            m_repairContextId = m_contextId;
        co_return StationRuntimeUnchanged{};
    case PlayerTransitionCause::naturalCompletion: {
        auto repair = repairAfterNavigation(std::move(event));
        co_return co_await std::move(repair);
    }
    case PlayerTransitionCause::deadTrackRecovery:
        break;
    }
    co_return StationRuntimeUnchanged{};
}

Task<StationRuntimeOutcome> StationQueueRuntime::repairAfterNavigation(PlayerTransitionEvent event)
{
    if (!m_repairContextId || !m_heldDay || !m_heldBlock || m_heldBlock->trackIndexes.isEmpty())
        co_return StationRuntimeUnchanged{};
    // The mark was set in another context, whose queue is gone, so there is nothing left to
    // repair.
    if (m_repairContextId != m_contextId) {
        m_repairContextId.reset();
        co_return StationRuntimeUnchanged{};
    }
    const Guard g = guard();
    const StationDay day = *m_heldDay;
    const StationDayBlock block = *m_heldBlock;
    const auto trackIdAt = [&day, &block](int position) {
        const int index = block.trackIndexes[position];
        return index >= 0 && index < day.tracks.size() ? day.tracks[index].id : QString();
    };
    // Asks the station clock where the block should be now. If that is the track that has just
    // ended, the next one is taken so it does not play twice: at position 4 of five, (4 + 1) % 5 =
    // 0.
    int position = stationBlockTrackIndex(block, stationNow(day), day.tracks);
    if (trackIdAt(position) == event.fromTrackId)
        position = int((position + 1) % block.trackIndexes.size());
    // The player is already moving to the right track, so no restart is needed.
    if (trackIdAt(position) == event.toTrackId) {
        m_repairContextId.reset();
        co_return StationRuntimeUnchanged{};
    }
    auto start = startBlock(day, block, position, true, std::nullopt, std::nullopt, true);
    const StartResult started = co_await std::move(start);
    if (moved(this, g))
        co_return StationRuntimeUnchanged{};
    // After a failed start the mark stays, and the next natural completion tries the repair again.
    if (started.started)
        m_repairContextId.reset();
    co_return toOutcome(started);
}

namespace {
// Completes the promise on success and on failure alike, so whoever awaits the restore's future is
// not left waiting. A failure gives no stop reason.
Task<> settleFreshen(Task<std::optional<StationStopReason>> freshen, Promise<std::optional<StationStopReason>> promise)
{
    std::optional<StationStopReason> reason;
    try {
        reason = co_await std::move(freshen);
    } catch (...) {
        // A failed freshening keeps what the restore applied.
    }
    promise.setValue(reason);
}
} // namespace

Task<std::optional<StationStopReason>> StationQueueRuntime::freshenAfterRestore(QString stationId, Guard g)
{
    StationPlaybackLoader *loader = m_deps.loader;
    auto load = loader->loadWithCacheFallback(stationId);
    StationLoadResult result = co_await std::move(load);
    if (std::holds_alternative<StationUnpublished>(result))
        co_return StationStopReason::unpublished;
    // Only the day is exchanged, and only if the runtime has not moved on. The restored block
    // keeps playing or stays paused, and the fresh chain is used from the next tick.
    if (!moved(this, g))
        m_heldDay = std::get<StationLoaded>(std::move(result)).day;
    co_return std::nullopt;
}

Task<StationRestoreResult> StationQueueRuntime::restore()
{
    const Guard g = guard();
    // Without a paired device id or a store there is no chain to look up, and the restore ends
    // with nothing changed.
    const auto deviceId = m_deps.pairedDeviceId ? m_deps.pairedDeviceId() : std::nullopt;
    if (!deviceId || deviceId->isEmpty() || !m_deps.store)
        co_return StationRestoreResult{std::nullopt, StationRuntimeUnchanged{}};
    const std::optional<StationDay> stored = m_deps.store->load(*deviceId);
    if (moved(this, g) || !stored)
        co_return StationRestoreResult{std::nullopt, StationRuntimeUnchanged{}};
    const StationDay day = *stored;
    const auto position = stationBlockPosition(day, stationNow(day));
    if (!position) {
        // Set before the load, so that if this attempt brings no block, later ticks know which
        // station to go on with.
        m_restoreStationId = day.stationId;
        auto exhausted = handleExhausted(day.stationId, false, std::nullopt, std::nullopt, PlaybackIntent::paused);
        StationRuntimeOutcome outcome = co_await std::move(exhausted);
        if (moved(this, g))
            co_return StationRestoreResult{std::nullopt, StationRuntimeUnchanged{}};
        co_return StationRestoreResult{std::nullopt, outcome};
    }
    // The explicit paused intent keeps the device silent after a restart and also means that no
    // slot is requested.
    auto start = startBlock(day, position->block, position->trackIndex, false, std::nullopt, std::nullopt, false,
                            PlaybackIntent::paused);
    const StartResult started = co_await std::move(start);
    if (moved(this, g))
        co_return StationRestoreResult{std::nullopt, StationRuntimeUnchanged{}};
    if (!started.started) {
        // The stored day was usable but the hand-over failed; the ticks take over once the backoff
        // has passed.
        m_restoreStationId = day.stationId;
        armExhaustedBackoff();
        co_return StationRestoreResult{std::nullopt, StationRuntimeUnchanged{}};
    }
    m_followPlayerIntent = true;
    Promise<std::optional<StationStopReason>> promise;
    auto future = promise.future();
    // Runs on its own, so the stored block is in place without waiting for the network. The caller
    // gets the future and learns from it whether the station has since been unpublished.
    spawn(settleFreshen(freshenAfterRestore(day.stationId, g), std::move(promise)), kTag);
    co_return StationRestoreResult{future, toOutcome(started)};
}

StationRuntimeOutcome StationQueueRuntime::reset()
{
    // Forgets the station but leaves the player as it is. The time of the last reconcile is kept,
    // so clearing a station does not allow an earlier reconnect refresh.
    ++m_generation;
    m_refreshTimer.cancel();
    m_heldDay.reset();
    m_heldBlock.reset();
    m_stagedDay.reset();
    m_contextId.reset();
    m_emptyBlockLogged.reset();
    m_exhaustedRetryAt.reset();
    m_restoreStationId.reset();
    m_pendingApply.reset();
    m_pendingStart.reset();
    m_repairContextId.reset();
    m_startIndex = 0;
    m_exhaustedBackoff = kInitialBackoff;
    m_followPlayerIntent = false;
    return StationRuntimeCleared{};
}

bool StationQueueRuntime::chainCoversNow(const std::optional<QString> &chainLocalDate, const QString &timezone) const
{
    if (!chainLocalDate || timezone.isEmpty() || !m_heldDay)
        return false;
    const QStringList parts = chainLocalDate->split(u'-');
    if (parts.size() != 3)
        return false;
    bool okYear = false, okMonth = false, okDay = false;
    const QDate chainDate(parts[0].toInt(&okYear), parts[1].toInt(&okMonth), parts[2].toInt(&okDay));
    if (!okYear || !okMonth || !okDay || !chainDate.isValid())
        return false;
    const QTimeZone zone(timezone.toUtf8());
    if (!zone.isValid())
        return false;
    // Uses the station clock of the held day, so a device clock that is off does not shift the
    // local date by itself.
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(stationNow(*m_heldDay).time_since_epoch()).count();
    const QDate localDate = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toTimeZone(zone).date();
    if (!localDate.isValid())
        return false;
    const qint64 days = chainDate.daysTo(localDate);
    // The chain's own local date and the day after it count as covered. A chain dated the 10th
    // holds on the 10th and the 11th, but not on the 9th (-1) or the 12th (2).
    return days == 0 || days == 1;
}

void StationQueueRuntime::armJitteredRefresh(Duration delay, std::function<void()> callback)
{
    // At most one refresh waits: a later notice replaces the earlier one along with its delay and
    // callback.
    m_refreshTimer.cancel();
    m_refreshTimer = m_deps.scheduler->singleShot(delay, std::move(callback));
}

bool StationQueueRuntime::shouldReconcileOnReconnect(UtcTime now)
{
    // Asking also claims the turn, so call this only when a reconcile will follow. A refused call
    // leaves the time as it was and does not lengthen the wait.
    if (m_lastReconcileAt && now - *m_lastReconcileAt < kReconcileInterval)
        return false;
    m_lastReconcileAt = now;
    return true;
}

} // namespace qavi
