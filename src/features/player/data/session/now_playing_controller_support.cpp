/*
 * Carries out one support command on the player and answers applied, rejected or failed, the last
 * two with a reason. applySupportPlaybackCommand hands the work to m_supportChain;
 * supportCommandNow then picks a handler by the command's variant alternative and turns an
 * exception into operationFailed. The channel, volume, pause and play handlers note m_life before
 * they wait, and some also the selection epoch or intent generation. What changed during the wait
 * lets them answer superseded instead of claiming a result that a newer action has replaced.
 */
#include "features/player/data/session/now_playing_controller_internal.h"

namespace qavi {

using namespace now_playing_detail;

// ---- Support commands ----

Task<SupportPlaybackApplicationOutcome> NowPlayingController::applySupportPlaybackCommand(SupportPlaybackCommand command)
{
    // Named outside the await: a capturing temporary inside it may be destroyed twice by GCC 12.
    auto operation = [this, command]() -> Task<SupportPlaybackApplicationOutcome> {
        // Passes the command by value, so the coroutine keeps its own copy and doesn't lean on the
        // lambda's captures while it is suspended.
        return supportCommandNow(command);
    };
    auto result = m_supportChain.run(std::move(operation));
    co_return co_await std::move(result);
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::supportCommandNow(SupportPlaybackCommand command)
{
    using R = SupportPlaybackApplicationReason;
    // Tested inside the chained operation, so it is the controller's state when the command runs
    // that counts, not its state when the command was handed in.
    if (m_disposed || !m_admissionOpen)
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    // Every branch below and the catch fill this in, which is what allows the unchecked
    // dereference at the end. A new branch has to do the same.
    std::optional<SupportPlaybackApplicationOutcome> outcome;
    try {
        if (const auto *set = std::get_if<SupportPlaybackSetChannel>(&command)) {
            outcome = co_await setChannelForSupport(set->channelId);
        } else if (const auto *mode = std::get_if<SupportPlaybackSetMode>(&command)) {
            setLoopAll(mode->loopAll);
            setShuffle(mode->shuffle);
            // The setters' effect is judged by reading the options back: if either value did not
            // take, the command answers operationFailed.
            const bool matches = (m_options.loopMode == VenueLoopMode::all) == mode->loopAll &&
                                 m_options.shuffleEnabled == mode->shuffle;
            outcome = matches ? SupportPlaybackApplicationOutcome::applied()
                              : SupportPlaybackApplicationOutcome::failed(R::operationFailed);
        } else if (const auto *volume = std::get_if<SupportPlaybackSetVolume>(&command)) {
            outcome = co_await setVolumeForSupport(volume->percent);
        } else if (std::holds_alternative<SupportPlaybackSkip>(command)) {
            outcome = co_await skipForSupport();
        } else if (std::holds_alternative<SupportPlaybackPause>(command)) {
            outcome = co_await pauseForSupport();
        } else {
            // Whatever alternative was not tested above is treated as play, so a new command type
            // needs its own branch before this one.
            outcome = co_await playForSupport();
        }
    } catch (...) {
        outcome = SupportPlaybackApplicationOutcome::failed(R::operationFailed);
    }
    co_return *outcome;
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::setChannelForSupport(QString channelId)
{
    using R = SupportPlaybackApplicationReason;
    channelId = channelId.trimmed();
    if (channelId.isEmpty())
        co_return SupportPlaybackApplicationOutcome::rejected(R::invalidArgument);
    // Asking for the channel already selected leaves the running selection alone and counts as
    // applied. Without a state there is nothing to keep, so the same channel is loaded again.
    if (channelId == m_channelId && m_state.value())
        co_return SupportPlaybackApplicationOutcome::applied();
    const Life life = m_life;
    std::optional<PlaybackContext> context;
    try {
        // A missing repository and a load that throws both leave the context empty, and both end
        // as sourceUnavailable below.
        if (m_deps.repository) {
            auto loading = m_deps.repository->loadContext(channelId);
            context = co_await std::move(loading);
        }
    } catch (...) {
        context.reset();
    }
    if (life.expired())
        co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
    if (!context)
        co_return SupportPlaybackApplicationOutcome::failed(R::sourceUnavailable);
    // An empty track list is turned down before applyContext, so the current selection stays as it
    // is.
    if (context->tracks.isEmpty())
        co_return SupportPlaybackApplicationOutcome::rejected(R::sourceUnavailable);
    const qint64 epoch = m_selectionEpoch;
    const bool applied = co_await applyContext(*context);
    if (applied)
        co_return SupportPlaybackApplicationOutcome::applied();
    co_return SupportPlaybackApplicationOutcome::failed(m_selectionEpoch == epoch + 1 ? R::sourceUnavailable
                                                                                      : R::superseded);
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::setVolumeForSupport(int percent)
{
    using R = SupportPlaybackApplicationReason;
    // Out-of-range values are refused, not clamped: 0 and 100 pass, -1 and 101 do not.
    if (percent < 0 || percent > 100)
        co_return SupportPlaybackApplicationOutcome::rejected(R::invalidArgument);
    auto *engine = m_engine;
    if (!engine)
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    const Life life = m_life;
    std::exception_ptr failure;
    try {
        // The division must be in floating point: 35 becomes 0.35, while integer division would
        // give 0 for everything below 100.
        co_await engine->setVolume(percent / 100.0);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return SupportPlaybackApplicationOutcome::failed(R::operationFailed);
    // The order matters: once life has expired the short circuit keeps m_disposed, a member, from
    // being read.
    if (life.expired() || m_disposed)
        co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
    // The controller takes over the new volume only after the engine has accepted it, so a failed
    // call leaves its own value unchanged.
    setVolume(percent);
    co_return SupportPlaybackApplicationOutcome::applied();
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::skipForSupport()
{
    using R = SupportPlaybackApplicationReason;
    if (deferToOutputRecovery(QStringLiteral("supportSkip")))
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    // The answer has three cases: no value means no move could be made (unavailable), false that
    // the move found nothing to play (sourceUnavailable), true that it worked.
    const auto moved = co_await moveAndWait(+1, PlayerTransitionCause::explicitSkip, false);
    if (!moved)
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    co_return *moved ? SupportPlaybackApplicationOutcome::applied()
                     : SupportPlaybackApplicationOutcome::failed(R::sourceUnavailable);
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::pauseForSupport()
{
    using R = SupportPlaybackApplicationReason;
    if (!m_state.value())
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    if (m_state.value()->intent == PlaybackIntent::paused) {
        // Shown paused by a failure or a lost route: the pause still holds once the player is back.
        pause();
        co_return SupportPlaybackApplicationOutcome::applied();
    }
    auto *engine = m_engine;
    if (!engine)
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    const Life life = m_life;
    // Noted before the engine is asked to pause. If the intent changes during the wait, say by a
    // press of Play, the numbers differ and the newer intent is not overwritten with paused.
    const qint64 generation = m_intentGeneration;
    std::exception_ptr failure;
    try {
        co_await engine->pause();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return SupportPlaybackApplicationOutcome::failed(R::operationFailed);
    if (life.expired() || m_intentGeneration != generation)
        co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
    setIntent(PlaybackIntent::paused);
    update([](NowPlaying &s) { s.intent = PlaybackIntent::paused; });
    co_return SupportPlaybackApplicationOutcome::applied();
}

Task<SupportPlaybackApplicationOutcome> NowPlayingController::playForSupport()
{
    using R = SupportPlaybackApplicationReason;
    if (!m_state.value() || !m_engine)
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    if (deferToOutputRecovery(QStringLiteral("supportPlay")))
        co_return SupportPlaybackApplicationOutcome::rejected(R::unavailable);
    // Both conditions are needed: a player that is meant to play but is silent still goes on to
    // resume or load.
    if (m_intent == PlaybackIntent::playing && m_state.value()->isAudible)
        co_return SupportPlaybackApplicationOutcome::applied();
    // Unlike pause, the intent is set before the engine work. The generation is read only
    // afterwards, so a change made by this command itself is not mistaken for a newer one.
    setIntent(PlaybackIntent::playing);
    update([](NowPlaying &s) { s.intent = PlaybackIntent::playing; });
    const Life life = m_life;
    const qint64 generation = m_intentGeneration;
    // A copy, because the state may move to another track while the load or resume is awaited.
    const PlayerTrack track = m_state.value()->track;
    if (m_loadedTrackId == track.id) {
        const bool resumed = co_await resumeLoaded(track);
        if (life.expired() || m_intentGeneration != generation)
            co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
        if (!resumed)
            co_return SupportPlaybackApplicationOutcome::failed(R::sourceUnavailable);
        co_return SupportPlaybackApplicationOutcome::applied();
    }
    // Tells a failed load from an overtaken one. From epoch 7, a failed load that finds 8 was the
    // only selection step, so the source is to blame; 9 means another selection came in between,
    // so the answer is superseded.
    const qint64 epoch = m_selectionEpoch;
    const bool loaded = co_await load(track);
    if (life.expired())
        co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
    if (!loaded)
        co_return SupportPlaybackApplicationOutcome::failed(m_selectionEpoch == epoch + 1 ? R::sourceUnavailable
                                                                                          : R::superseded);
    // The track loaded, but a pause or other intent that came during the load wins, so play is not
    // reported as applied.
    if (m_intentGeneration != generation)
        co_return SupportPlaybackApplicationOutcome::failed(R::superseded);
    co_return SupportPlaybackApplicationOutcome::applied();
}

} // namespace qavi
