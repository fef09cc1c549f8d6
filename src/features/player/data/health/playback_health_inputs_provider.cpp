/*
 * Gathers what the player, the gateway, the audio output, the cache and the schedule report into
 * one value for the health rules. The setters pass a small change to edit, which applies it to a
 * copy of the current value and puts the result into the notifier that readers observe. The player
 * is read here directly: its state and error are first reduced to a view, and its impairment
 * follows as a separate edit.
 */
#include "features/player/data/health/playback_health_inputs_provider.h"

#include "features/player/data/session/now_playing_controller.h"

namespace qavi {

PlaybackHealthPlayerView PlaybackHealthPlayerView::of(const std::optional<NowPlaying> &state,
                                                      std::exception_ptr buildError)
{
    PlaybackHealthPlayerView view;
    if (state) {
        view.intent = state->intent;
        view.processing = state->processing;
        view.isAudible = state->isAudible;
    }
    view.buildError = std::move(buildError);
    // Asks the view's copy of the error, since the parameter has been moved from by now.
    view.isLoading = !state && !view.buildError;
    return view;
}

void PlaybackHealthInputsProvider::setPlayerView(const PlaybackHealthPlayerView &view)
{
    // One edit for all five fields, so that listeners never see a new intent beside an old
    // processing state.
    edit([&](PlaybackHealthInputs &inputs) {
        inputs.intent = view.intent;
        inputs.processing = view.processing;
        inputs.isAudible = view.isAudible;
        inputs.buildError = view.buildError;
        inputs.isLoading = view.isLoading;
    });
}

void PlaybackHealthInputsProvider::setImpairment(const std::optional<PlaybackImpairment> &impairment)
{
    edit([&](PlaybackHealthInputs &inputs) { inputs.impairment = impairment; });
}

void PlaybackHealthInputsProvider::setGateway(const std::optional<GatewayConnectionSnapshot> &snapshot)
{
    edit([&](PlaybackHealthInputs &inputs) {
        inputs.gatewayState = snapshot ? snapshot->state : GatewayConnectionState::connected;
        inputs.disconnectCategory = snapshot ? snapshot->lastDisconnectCategory : GatewayDisconnectCategory::none;
    });
}

void PlaybackHealthInputsProvider::setOutputStatus(AudioOutputStatus status)
{
    edit([&](PlaybackHealthInputs &inputs) { inputs.outputStatus = status; });
}

void PlaybackHealthInputsProvider::setNextTrackCached(bool cached)
{
    edit([&](PlaybackHealthInputs &inputs) { inputs.nextTrackCached = cached; });
}

void PlaybackHealthInputsProvider::setInScheduleGap(bool inGap)
{
    edit([&](PlaybackHealthInputs &inputs) { inputs.inScheduleGap = inGap; });
}

void PlaybackHealthInputsProvider::refreshPlayer(const NowPlayingController &player)
{
    // These are two edits, so one refresh can announce twice, first with the new view beside the
    // old impairment.
    setPlayerView(PlaybackHealthPlayerView::of(player.state().value(), player.buildError()));
    setImpairment(player.impairment().value());
}

void PlaybackHealthInputsProvider::followPlayer(const NowPlayingController &player, QObject *context)
{
    // Either signal rereads both values. The lambda holds plain references, so the context must
    // not outlive this provider or the player.
    const auto refresh = [this, &player] { refreshPlayer(player); };
    QObject::connect(&player.state(), &ValueNotifierBase::changed, context, refresh);
    QObject::connect(&player.impairment(), &ValueNotifierBase::changed, context, refresh);
    refresh();
}

} // namespace qavi
