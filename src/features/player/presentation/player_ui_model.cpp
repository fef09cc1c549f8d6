/*
 * Turns the screens' requests into actions sent through the gate, and merges the change signals of
 * the controller and its queue into one. Readers get values straight from the controller and the
 * volume, so there is no copy to go stale. The one piece of state held here is the reloading flag,
 * which makes phase report loading while a retry runs. Each gated action ends with a changed
 * signal if the model still exists.
 */
#include "features/player/presentation/player_ui_model.h"

#include "core/async/spawn.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/volume/volume_controller.h"
#include "features/player/presentation/player_ui_rules.h"

#include <QPointer>

namespace qavi {

PlayerUiModel::PlayerUiModel(NowPlayingController &nowPlaying, SupportLocalActionRunner &gate,
                             VolumeController &volume, QObject *parent)
    : QObject(parent), m_nowPlaying(nowPlaying), m_gate(gate), m_volume(volume)
{
    connect(&m_nowPlaying.state(), &ValueNotifierBase::changed, this, &PlayerUiModel::changed);
    connect(&m_nowPlaying.queueView(), &ValueNotifierBase::changed, this, &PlayerUiModel::changed);
    connect(&m_volume, &ValueNotifierBase::changed, this, &PlayerUiModel::volumeChanged);
}

// The order of the tests sets the priority: a settled state wins even during a reload, and an
// error counts only when no reload is running. During a retry the old error may still be stored,
// and the flag keeps it from showing.
PlayerUiModel::Phase PlayerUiModel::phase() const
{
    if (m_nowPlaying.settled())
        return Phase::settled;
    if (!m_reloading && m_nowPlaying.buildError())
        return Phase::failed;
    return Phase::loading;
}

const std::optional<NowPlaying> &PlayerUiModel::settled() const
{
    return m_nowPlaying.settled();
}

const PlayerQueueView &PlayerUiModel::queue() const
{
    return m_nowPlaying.queueView().value();
}

PlayerPlaybackOptions PlayerUiModel::options() const
{
    return m_nowPlaying.options();
}

PlayerVolume PlayerUiModel::volume() const
{
    return m_volume.value();
}

bool PlayerUiModel::isAudible() const
{
    return settled() && settled()->isAudible;
}

bool PlayerUiModel::isReady() const
{
    // The optional is tested first, so callers may dereference settled() after this returns true.
    return settled() && settled()->processing == PlaybackProcessingState::ready;
}

// The one path for playback and volume actions. It returns without waiting, and what is used only
// to name the spawned task.
void PlayerUiModel::runGated(Action action, const char *what)
{
    // The action may run after a local override was prepared; by then the screens (and this
    // model) may be gone with the device scope, and the action is dropped.
    QPointer<PlayerUiModel> self(this);
    SupportLocalActionRunner::Action gated = [self, action = std::move(action)]() -> Task<> {
        if (self) {
            action(self->m_nowPlaying, self->m_volume);
            // Shuffle and loop mode are read, not published: the screens look again.
            if (self)
                Q_EMIT self->changed();
        }
        co_return;
    };
    spawn(m_gate.run(std::move(gated)), QStringLiteral("player.ui.") + QLatin1String(what));
}

void PlayerUiModel::togglePlay()
{
    runGated([](NowPlayingController &c, VolumeController &) { c.togglePlay(); }, "togglePlay");
}

void PlayerUiModel::next()
{
    runGated([](NowPlayingController &c, VolumeController &) { c.next(); }, "next");
}

void PlayerUiModel::previous()
{
    runGated([](NowPlayingController &c, VolumeController &) { c.previous(); }, "previous");
}

// The target is fixed before the gate runs, from the duration known now. For a track of 200 s, a
// fraction of 0.25 gives 50 000 ms.
void PlayerUiModel::seekToFraction(double fraction)
{
    if (!isReady())
        return;
    const Duration target = seekTargetFor(settled()->duration(), fraction);
    runGated([target](NowPlayingController &c, VolumeController &) { c.seek(target); }, "seek");
}

void PlayerUiModel::jumpToTrack(const QString &trackId)
{
    // The id is captured by value: the action may run after this call returns, when the caller's
    // string may no longer exist.
    runGated([trackId](NowPlayingController &c, VolumeController &) { c.jumpToTrack(trackId); }, "jumpToTrack");
}

void PlayerUiModel::toggleShuffle()
{
    runGated([](NowPlayingController &c, VolumeController &) { c.toggleShuffle(); }, "toggleShuffle");
}

void PlayerUiModel::toggleLoopMode()
{
    runGated([](NowPlayingController &c, VolumeController &) { c.toggleLoopMode(); }, "toggleLoopMode");
}

void PlayerUiModel::toggleMute()
{
    runGated([](NowPlayingController &, VolumeController &v) { v.toggleMute(); }, "toggleMute");
}

void PlayerUiModel::setVolumeLevel(double level)
{
    runGated([level](NowPlayingController &, VolumeController &v) { v.setLevel(level, false); }, "setVolume");
}

void PlayerUiModel::commitVolume()
{
    runGated([](NowPlayingController &, VolumeController &v) { v.commitLevel(); }, "commitVolume");
}

// A second call during a reload is ignored. The flag is set before changed is emitted, so that
// listeners asking for the phase already see loading.
void PlayerUiModel::retryLoad()
{
    if (m_reloading)
        return;
    m_reloading = true;
    Q_EMIT changed();
    QPointer<PlayerUiModel> self(this);
    auto reload = [](QPointer<PlayerUiModel> model, Task<> work) -> Task<> {
        try {
            co_await work;
        } catch (...) {
            // The controller keeps the failure; the bar shows it again below.
        }
        // Reached after success and failure alike, since the catch swallows the exception. The
        // flag is cleared before the signal, otherwise listeners would still read loading.
        if (model) {
            model->m_reloading = false;
            Q_EMIT model->changed();
        }
    };
    spawn(reload(self, m_nowPlaying.reloadSelection()), QStringLiteral("player.ui.reload"));
}

// Changes nothing itself; it makes listeners ask for the phase again, which then finds the
// controller's error if there is one.
void PlayerUiModel::noteBuildEnded()
{
    Q_EMIT changed();
}

} // namespace qavi
