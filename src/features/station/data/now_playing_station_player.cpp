/*
 * Carries the station's player calls over to the now-playing controller and the slot port, without
 * keeping playback state of its own. Changes travel the other way: the notifiers' Qt signals are
 * wrapped as StreamSubscription objects, while transitions come from the controller's own event
 * stream.
 */
#include "features/station/data/now_playing_station_player.h"

#include "features/player/data/session/now_playing_controller.h"

#include <QObject>

namespace qavi {

namespace {
// The notifier is also the context object, so the connection ends with it at the latest. The
// listener gets no value and has to read the new state itself.
StreamSubscription connectChanged(const ValueNotifierBase *notifier, std::function<void()> listener)
{
    auto connection = QObject::connect(notifier, &ValueNotifierBase::changed, notifier, std::move(listener));
    return StreamSubscription([connection] { QObject::disconnect(connection); });
}
} // namespace

Task<> NowPlayingStationPlayer::applyResolvedChannel(PlaybackContext context, bool reseat,
                                                     std::optional<PlaybackSlotAdmission> slotAdmission,
                                                     PlaybackIntent startIntent)
{
    // The call stands in its own statement, so the temporaries made for its arguments are gone
    // before the coroutine suspends.
    auto apply = m_controller->applyResolvedChannel(std::move(context), reseat, std::move(slotAdmission), startIntent);
    co_await std::move(apply);
}

void NowPlayingStationPlayer::pause()
{
    m_controller->pause();
}

Task<PlaybackSlotAdmission> NowPlayingStationPlayer::ensureSlot(QString channelId)
{
    auto request = m_slots->ensureSlot(std::move(channelId));
    co_return co_await std::move(request);
}

void NowPlayingStationPlayer::setShuffle(bool enabled)
{
    m_controller->setShuffle(enabled);
}

void NowPlayingStationPlayer::setLoopAll(bool loopAll)
{
    m_controller->setLoopAll(loopAll);
}

std::optional<NowPlaying> NowPlayingStationPlayer::settled() const
{
    return m_controller->settled();
}

QString NowPlayingStationPlayer::currentChannelId() const
{
    return m_controller->currentChannelId();
}

PlayerPlaybackOptions NowPlayingStationPlayer::options() const
{
    return m_controller->options();
}

StreamSubscription NowPlayingStationPlayer::onStateChanged(std::function<void()> listener)
{
    return connectChanged(&m_controller->state(), std::move(listener));
}

// The listener can run when no option has changed, since each state change calls it, and twice if
// one action changes both notifiers. It should compare options() with what it knew.
StreamSubscription NowPlayingStationPlayer::onOptionsChanged(std::function<void()> listener)
{
    // The controller publishes no event of its own for the play mode: a shuffle change re-publishes
    // the queue view, and a loop change is seen with the next state change.
    auto shared = std::make_shared<std::function<void()>>(std::move(listener));
    // Both connections call the same function object through the shared pointer, so state the
    // listener keeps is not split between two copies.
    auto queue = connectChanged(&m_controller->queueView(), [shared] { (*shared)(); });
    auto state = connectChanged(&m_controller->state(), [shared] { (*shared)(); });
    auto holder = std::make_shared<std::pair<StreamSubscription, StreamSubscription>>(std::move(queue), std::move(state));
    // Cancelling the one returned subscription has to end both connections, so the holder keeps
    // the pair together for as long as this callback exists.
    return StreamSubscription([holder] {
        holder->first.cancel();
        holder->second.cancel();
    });
}

StreamSubscription NowPlayingStationPlayer::onTransition(std::function<void(const PlayerTransitionEvent &)> listener)
{
    return m_controller->transitionEvents().listen(std::move(listener));
}

} // namespace qavi
