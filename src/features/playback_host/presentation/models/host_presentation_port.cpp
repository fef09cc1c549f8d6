#include "features/playback_host/presentation/models/host_presentation_port.h"

namespace qavi {

QMetaObject::Connection HostPresentationPort::watchSnapshots(
    QObject *context, std::function<void(const HostPresentationSnapshot &)> onSnapshot)
{
    onSnapshot(snapshot());
    return connect(this, &HostPresentationPort::changes, context, std::move(onSnapshot));
}

} // namespace qavi
