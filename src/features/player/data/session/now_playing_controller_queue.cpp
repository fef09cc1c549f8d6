/*
 * Holds the queue and moves the selection through it. m_queueTracks is the order as given,
 * m_playOrder the one navigated, and m_nextLoopOrder the next round of a shuffled loop, drawn
 * ahead so that the published successors and the later wrap agree. Skips and jumps show and
 * publish the new selection first, then try a crossfade and fall back to load(). A change at the
 * natural end of a track enters through commitTransition(), which accepts it only if it matches
 * the latest projection. Successful crossfades of both kinds end in commitCrossfadedSelection().
 */
#include "features/player/data/session/now_playing_controller_internal.h"

namespace qavi {

using namespace now_playing_detail;

// ---- Queue and navigation ----

std::optional<PlayerTrack> NowPlayingController::trackById(const QList<PlayerTrack> &tracks, const QString &id) const
{
    for (const auto &track : tracks) {
        if (track.id == id)
            return track;
    }
    return std::nullopt;
}

void NowPlayingController::setQueueSource(const QList<PlayerTrack> &tracks, const QString &currentId)
{
    // An order drawn from the old queue could bring back tracks the new one lacks.
    m_nextLoopOrder.reset();
    QList<PlayerTrack> unique;
    QSet<QString> seen;
    for (const auto &track : tracks) {
        // The first of several equal ids stays: A B A C becomes A B C. Positions are looked up by
        // id, so a second A would always be taken for the first, and moving on from it would lead
        // to B again.
        if (!seen.contains(track.id)) {
            seen.insert(track.id);
            unique.append(track);
        }
    }
    m_queueTracks = unique;
    m_playOrder = m_options.shuffleEnabled ? shuffleForEnable(currentId) : m_queueTracks;
    // Only the view is set; the successors are not published by this call.
    syncQueueView(currentId, false);
}

// Puts the current track first, so that all others are still ahead of it: with A B C D and C
// current, the result is C followed by A, B and D in random order. A current id that is not in the
// queue leaves a plain shuffle of everything.
QList<PlayerTrack> NowPlayingController::shuffleForEnable(const std::optional<QString> &currentId)
{
    if (m_queueTracks.size() < 2)
        return m_queueTracks;
    QList<PlayerTrack> result;
    QList<PlayerTrack> rest;
    if (currentId) {
        if (auto current = trackById(m_queueTracks, *currentId))
            result.append(*current);
    }
    for (const auto &track : m_queueTracks) {
        if (!currentId || track.id != *currentId)
            rest.append(track);
    }
    std::shuffle(rest.begin(), rest.end(), m_random);
    result.append(rest);
    return result;
}

// Shuffles the queue and moves trackId to the end. It is called with the track that closes the
// present round, which therefore cannot also open the next one: with D closing, a draw of B D A C
// becomes B A C D.
QList<PlayerTrack> NowPlayingController::shuffleForNextLoop(const QString &trackId)
{
    if (m_queueTracks.size() < 2)
        return m_queueTracks;
    QList<PlayerTrack> shuffled = m_queueTracks;
    std::shuffle(shuffled.begin(), shuffled.end(), m_random);
    for (qsizetype i = 0; i < shuffled.size(); ++i) {
        if (shuffled[i].id == trackId) {
            shuffled.removeAt(i);
            break;
        }
    }
    if (auto ending = trackById(m_queueTracks, trackId))
        shuffled.append(*ending);
    return shuffled;
}

void NowPlayingController::syncQueueView(const std::optional<QString> &currentId, bool publish)
{
    m_queueView.set({m_playOrder, currentId});
    if (publish)
        publishProjection(currentId);
}

void NowPlayingController::publishProjection(const std::optional<QString> &currentId)
{
    m_projectionTrackId = currentId;
    // Drawn only if there is none yet. A new draw at each publication would change tracks already
    // announced as successors.
    if (m_options.loopMode == VenueLoopMode::all && m_options.shuffleEnabled && !m_playOrder.isEmpty() &&
        !m_nextLoopOrder)
        m_nextLoopOrder = shuffleForNextLoop(m_playOrder.last().id);
    // The generation ties a crossfade to the projection it was planned from: commitTransition()
    // refuses one made for an earlier generation.
    m_projectionGeneration = m_deps.projections->nextGeneration(m_projectionGeneration);
    EffectiveQueueProjection projection;
    projection.generation = m_projectionGeneration;
    projection.currentTrackId = currentId;
    projection.order = m_playOrder;
    projection.successors = deriveSuccessors(m_playOrder, currentId, m_options.loopMode == VenueLoopMode::all,
                                             m_options.shuffleEnabled, m_nextLoopOrder.value_or(QList<PlayerTrack>{}));
    m_deps.projections->publish(projection);
}

// Lists what follows the current track, each id once. With A B C D and B current this gives C D,
// and C D A when looping. With shuffle and a next round of C A D B the candidates are C D C A D B,
// which also come down to C D A. Without a current track, or with one not in the order, the list
// is empty.
QList<PlayerTrack> NowPlayingController::deriveSuccessors(const QList<PlayerTrack> &order,
                                                          const std::optional<QString> &currentId, bool loopAll,
                                                          bool shuffle, const QList<PlayerTrack> &nextLoopOrder)
{
    if (!currentId)
        return {};
    qsizetype index = -1;
    for (qsizetype i = 0; i < order.size(); ++i) {
        if (order[i].id == *currentId) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return {};
    QList<PlayerTrack> candidates = order.mid(index + 1);
    if (loopAll) {
        if (shuffle)
            candidates.append(nextLoopOrder);
        else
            candidates.append(order.mid(0, index));
    }
    QList<PlayerTrack> successors;
    // Starts with the current id, so a track never follows itself: a queue of one has no successor
    // even in a loop.
    QSet<QString> seen{*currentId};
    for (const auto &track : candidates) {
        if (!seen.contains(track.id)) {
            seen.insert(track.id);
            successors.append(track);
        }
    }
    return successors;
}

void NowPlayingController::toggleShuffle()
{
    if (!m_admissionOpen)
        return;
    std::optional<QString> current;
    if (m_state.value())
        current = m_state.value()->track.id;
    // Dropped before the view is synced, because publishProjection() keeps an order that is
    // already drawn.
    m_nextLoopOrder.reset();
    if (m_options.shuffleEnabled) {
        // The current track is found by id, so going back to the queue's order changes what comes
        // before and after it but not what plays.
        m_playOrder = m_queueTracks;
        m_options.shuffleEnabled = false;
    } else {
        m_playOrder = shuffleForEnable(current);
        m_options.shuffleEnabled = true;
    }
    syncQueueView(current);
}

void NowPlayingController::setShuffle(bool enabled)
{
    if (enabled != m_options.shuffleEnabled)
        toggleShuffle();
}

void NowPlayingController::toggleLoopMode()
{
    if (!m_admissionOpen)
        return;
    m_options.loopMode = m_options.loopMode == VenueLoopMode::all ? VenueLoopMode::off : VenueLoopMode::all;
    // The play order stays the same, but the successors depend on the loop mode and must be
    // published again for the same track.
    publishProjection(m_projectionTrackId);
}

void NowPlayingController::setLoopAll(bool loopAll)
{
    if (loopAll != (m_options.loopMode == VenueLoopMode::all))
        toggleLoopMode();
}

void NowPlayingController::next()
{
    // While the output route is lost the skip is not kept for later: deferToOutputRecovery() only
    // passes on the wish to play.
    if (!m_admissionOpen || deferToOutputRecovery(QStringLiteral("next")))
        return;
    move(+1, PlayerTransitionCause::explicitSkip);
}

void NowPlayingController::previous()
{
    if (!m_admissionOpen || deferToOutputRecovery(QStringLiteral("previous")))
        return;
    move(-1, PlayerTransitionCause::explicitSkip);
}

void NowPlayingController::jumpToTrack(const QString &trackId)
{
    if (!m_admissionOpen || deferToOutputRecovery(QStringLiteral("jumpToTrack")))
        return;
    // An id that is not in the play order is ignored.
    if (auto track = trackById(m_playOrder, trackId))
        selectTrack(*track, PlayerTransitionCause::queueSelection);
}

void NowPlayingController::move(int delta, PlayerTransitionCause cause, bool fromCompletion)
{
    spawn(moveAndWait(delta, cause, fromCompletion), kTag);
}

// Moves by delta from the current track and waits for the selection. Empty means there was nowhere
// to go: no current track, one missing from the order, or an end of the queue without loop. False
// means that admission is closed or the selection did not end in playing.
Task<std::optional<bool>> NowPlayingController::moveAndWait(int delta, PlayerTransitionCause cause,
                                                            bool fromCompletion)
{
    if (!m_admissionOpen)
        co_return false;
    const auto &s = m_state.value();
    if (!s || m_playOrder.isEmpty())
        co_return std::nullopt;
    qsizetype i = -1;
    for (qsizetype k = 0; k < m_playOrder.size(); ++k) {
        if (m_playOrder[k].id == s->track.id) {
            i = k;
            break;
        }
    }
    if (i < 0)
        co_return std::nullopt;
    qsizetype j = i + delta;
    if (j >= m_playOrder.size()) {
        if (m_options.loopMode == VenueLoopMode::off) {
            // At the end without loop, only a track that ran out halts playback. A skip there
            // leaves the current track as it is.
            if (fromCompletion)
                halt();
            co_return std::nullopt;
        }
        if (m_options.shuffleEnabled) {
            // Takes over the order whose tracks were already announced as successors. It is then
            // cleared, so that the next projection draws the round after it.
            m_playOrder = m_nextLoopOrder ? *m_nextLoopOrder : shuffleForNextLoop(s->track.id);
            m_nextLoopOrder.reset();
        }
    }
    if (j < 0 && m_options.loopMode == VenueLoopMode::off)
        co_return std::nullopt;
    const qsizetype n = m_playOrder.size();
    // The remainder keeps the sign of j in C++, hence the added n. With four tracks, going on from
    // index 3 gives j = 4 and index 0; going back from index 0 gives j = -1, then -1 + 4, so index
    // 3.
    const PlayerTrack target = m_playOrder[((j % n) + n) % n];
    co_return co_await selectTrackAndWait(target, cause);
}

void NowPlayingController::selectTrack(PlayerTrack track, PlayerTransitionCause cause)
{
    spawn(selectTrackAndWait(std::move(track), cause), kTag);
}

Task<bool> NowPlayingController::selectTrackAndWait(PlayerTrack track, PlayerTransitionCause cause)
{
    if (!m_admissionOpen)
        co_return false;
    // Read before the update below, which replaces the track in the state.
    std::optional<QString> previousId;
    if (m_state.value())
        previousId = m_state.value()->track.id;
    setIntent(PlaybackIntent::playing);
    // The new track is shown as loading before the engine is asked, so the choice is visible
    // however long the crossfade or load takes.
    update([&](NowPlaying &s) {
        s.track = track;
        s.position = Duration::zero();
        s.intent = PlaybackIntent::playing;
        s.processing = PlaybackProcessingState::loading;
        s.isAudible = false;
    });
    // Must come before the crossfade, which hands the engine the generation of the latest
    // projection.
    syncQueueView(track.id);
    // With no track before, both ids are the same and emitTransition() sends nothing.
    emitTransition(cause, track.id, previousId.value_or(track.id));
    co_return co_await selectThroughCrossfade(track, previousId);
}

// Asks the engine to fade into the track and commits the result. With no engine, a refusal or an
// exception, the track goes through the full load() instead, which takes a further epoch.
Task<bool> NowPlayingController::selectThroughCrossfade(PlayerTrack track, std::optional<QString> previousId)
{
    if (!m_admissionOpen)
        co_return false;
    if (auto *engine = m_engine) {
        const Life life = m_life;
        const qint64 epoch = ++m_selectionEpoch;
        const auto &latest = m_deps.projections->latest();
        const qint64 generation = latest ? latest->generation : 0;
        bool crossfaded = false;
        try {
            crossfaded = co_await engine->crossfadeToSelection(track, generation, epoch);
        } catch (...) {
            if (!life.expired())
                m_logger.warn(kTag, QStringLiteral("crossfade into selection failed for %1").arg(track.id),
                              describeException(std::current_exception()));
        }
        // A superseded attempt must stop here and not fall through to load(): that would take a
        // fresh epoch and push out the newer selection.
        if (life.expired() || !m_admissionOpen || m_selectionEpoch != epoch)
            co_return false;
        if (crossfaded) {
            commitCrossfadedSelection(track, epoch, previousId.value_or(track.id), false);
            co_return true;
        }
    }
    co_return co_await load(track);
}

// Brings the controller to where a finished load would have left it, for a track the engine
// already plays. The order counts: the outgoing play is reported before startActivePlay() replaces
// its record, and the intent and loaded id are set before the watchdog reads them.
void NowPlayingController::commitCrossfadedSelection(const PlayerTrack &track, qint64 epoch, const QString &outgoingId,
                                                     bool completed)
{
    adoptWrappedOrder(outgoingId);
    recordPlay(completed);
    setIntent(PlaybackIntent::playing);
    m_loadedTrackId = track.id;
    saveResumePoint(track.id);
    syncStallWatchdog();
    startActivePlay(track.id, epoch);
    update([&](NowPlaying &s) {
        s.track = track;
        s.position = Duration::zero();
        s.intent = PlaybackIntent::playing;
        s.processing = PlaybackProcessingState::ready;
        s.isAudible = true;
    });
    syncQueueView(track.id);
    // A crossfade skips the offline check in loadSteps(), so the flag still describes the track
    // before until this answers.
    spawn(refreshOfflineBadge(track.id, epoch), kTag);
}

// At the natural end of a shuffled round the successor comes from m_nextLoopOrder, so that becomes
// the play order before successors are derived again. After C A B with A C B drawn, A follows B
// and C comes next; in the old order A would be followed by B, and C would be passed over.
void NowPlayingController::adoptWrappedOrder(const QString &outgoingId)
{
    if (!m_playOrder.isEmpty() && m_playOrder.last().id == outgoingId && m_options.loopMode == VenueLoopMode::all &&
        m_options.shuffleEnabled && m_nextLoopOrder) {
        m_playOrder = *m_nextLoopOrder;
        m_nextLoopOrder.reset();
    }
}

Task<> NowPlayingController::commitTransition(CrossfadeTransitionDue due)
{
    const auto &s = m_state.value();
    // The crossfade was planned earlier. If the selection or the queue has changed since, its
    // epoch, track, generation or successor no longer matches, and it is dropped without a trace.
    if (!s || due.selectionEpoch != m_selectionEpoch || due.selectedTrackId != s->track.id)
        co_return;
    const auto &latest = m_deps.projections->latest();
    if (!latest || latest->generation != due.queueGeneration || latest->currentTrackId != s->track.id ||
        latest->successors.isEmpty() || latest->successors.first().id != due.nextTrackId)
        co_return;
    if (m_outputRouteLost)
        co_return;
    // A copy, since latest refers to the stored projection and the commit publishes another.
    const PlayerTrack successor = latest->successors.first();
    auto *engine = m_engine;
    if (!engine) {
        selectTrack(successor, PlayerTransitionCause::naturalCompletion);
        co_return;
    }
    const Life life = m_life;
    // Kept so that the outgoing track can have its epoch back if the engine does not commit.
    const qint64 previousEpoch = m_selectionEpoch;
    const qint64 epoch = ++m_selectionEpoch;
    bool committed = false;
    try {
        committed = co_await engine->commitCrossfadeTransition(due, epoch, successor);
    } catch (...) {
        if (!life.expired())
            m_logger.warn(kTag, QStringLiteral("crossfade promotion failed for %1").arg(due.nextTrackId),
                          describeException(std::current_exception()));
    }
    // With a newer selection in place, restoring the old epoch below would undo it.
    if (life.expired() || m_disposed || m_selectionEpoch != epoch)
        co_return;
    if (committed) {
        commitCrossfadedSelection(successor, epoch, due.selectedTrackId, true);
        // Sent here because commitCrossfadedSelection() sends no event; for a skip,
        // selectTrackAndWait() has already done so.
        emitTransition(PlayerTransitionCause::naturalCompletion, successor.id, due.selectedTrackId);
        co_return;
    }
    // The outgoing track still plays: its reports count again.
    m_selectionEpoch = previousEpoch;
    // The crossfade did not happen, so the successor is selected the ordinary way, but only if the
    // same track is still current and meant to play.
    if (m_state.value() && m_state.value()->track.id == due.selectedTrackId && m_intent == PlaybackIntent::playing)
        selectTrack(successor, PlayerTransitionCause::naturalCompletion);
}

void NowPlayingController::emitTransition(PlayerTransitionCause cause, const QString &to, const QString &from)
{
    if (from == to || m_disposed || m_transitions.isClosed())
        return;
    // The number rises only for events that are really sent, so the ones dropped above leave no
    // gap in the sequence.
    m_transitions.add(PlayerTransitionEvent{cause, ++m_transitionSequence, from, to});
}

} // namespace qavi
