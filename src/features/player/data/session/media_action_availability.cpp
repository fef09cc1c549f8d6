/*
 * Works out which system media commands would have an effect now and publishes them to the
 * device's media session. The publisher recomputes the whole set whenever the controller's state
 * or queue changes, when a session is set and on refresh, so no earlier result is kept or merged.
 */
#include "features/player/data/session/media_action_availability.h"

#include "features/player/data/session/now_playing_controller.h"

namespace qavi {

MediaActionAvailability mediaActionAvailabilityOf(const NowPlayingController &controller)
{
    MediaActionAvailability available;
    const auto &state = controller.settled();
    if (controller.isDisposed() || !controller.admissionOpen() || !state)
        return available;
    available.canPlay = state->intent == PlaybackIntent::paused;
    available.canPause = state->intent == PlaybackIntent::playing;
    const auto &order = controller.playOrder();
    qsizetype index = -1;
    for (qsizetype i = 0; i < order.size(); ++i) {
        if (order[i].id == state->track.id) {
            index = i;
            break;
        }
    }
    // A selected track that is not in the play order still allows play or pause, but there is no
    // position to step from.
    if (index < 0)
        return available;
    const bool looping = controller.options().loopMode != VenueLoopMode::off;
    // With three tracks and the loop off, index 2 allows previous but not next, and index 0 the
    // reverse. With the loop on both are allowed, even for a single track.
    available.canGoNext = index + 1 < order.size() || looping;
    available.canGoPrevious = index > 0 || looping;
    return available;
}

MediaActionAvailabilityPublisher::MediaActionAvailabilityPublisher(const NowPlayingController &controller)
    : m_controller(controller)
{
    // The lambda holds this, so the connections are tied to m_context and end with the publisher.
    const auto follow = [this] { refresh(); };
    QObject::connect(&controller.state(), &ValueNotifierBase::changed, &m_context, follow);
    QObject::connect(&controller.queueView(), &ValueNotifierBase::changed, &m_context, follow);
}

MediaActionAvailabilityPublisher::~MediaActionAvailabilityPublisher()
{
    // The session is shared and may live on, so its commands are withdrawn instead of staying on
    // offer.
    if (m_session && !m_session->isDisposed())
        m_session->publishAvailableActions({});
}

void MediaActionAvailabilityPublisher::setSession(std::shared_ptr<DeviceMediaSession> session)
{
    m_session = std::move(session);
    refresh();
}

void MediaActionAvailabilityPublisher::refresh()
{
    if (m_session && !m_session->isDisposed())
        m_session->publishAvailableActions(mediaActionAvailabilityOf(m_controller));
}

} // namespace qavi
