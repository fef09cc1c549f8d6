/*
 * Hands a watcher the current snapshot and then the later ones, and turns a failed output listing
 * into none.
 */
#include "features/playback_host/presentation/models/host_presentation_port.h"

namespace qavi {

QMetaObject::Connection HostPresentationPort::watchSnapshots(
    QObject *context, std::function<void(const HostPresentationSnapshot &)> onSnapshot)
{
    onSnapshot(snapshot());
    // The function is moved away here, so the direct call has to come first.
    return connect(this, &HostPresentationPort::changes, context, std::move(onSnapshot));
}

Task<std::optional<QList<HostAudioEndpoint>>> listEndpointsOrNone(HostPresentationPort &port)
{
    std::optional<QList<HostAudioEndpoint>> listed;
    try {
        Task<QList<HostAudioEndpoint>> listing = port.listEndpoints();
        listed = co_await std::move(listing);
    } catch (...) {
        // None means failure; a successful listing without outputs gives an empty list.
        listed.reset();
    }
    co_return listed;
}

} // namespace qavi
