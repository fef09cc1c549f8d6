#include "features/playback_host/presentation/providers/host_presentation_providers.h"

#include "core/platform/platform_identity.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/presentation/host_setup_controller.h"

namespace qavi {

HostPresentationProviders::HostPresentationProviders(Scheduler &scheduler) : m_scheduler(scheduler) {}

HostPresentationProviders::HostPresentationProviders(HostPresentationPort &port, Scheduler &scheduler,
                                                     CacheCapacityController *sharedCapacity)
    : m_port(&port), m_scheduler(scheduler), m_sharedCapacity(sharedCapacity), m_hostMode(true)
{
}

HostPresentationProviders::~HostPresentationProviders() = default;

HostPresentationPort &HostPresentationProviders::port() const
{
    if (!m_port)
        throw StateError(u"hostPresentationPortProvider must be overridden on "
                         + QString::fromLatin1(platform::kPlatformName));
    return *m_port;
}

QMetaObject::Connection HostPresentationProviders::watchSnapshots(
    QObject *context, std::function<void(const HostPresentationSnapshot &)> onSnapshot) const
{
    return port().watchSnapshots(context, std::move(onSnapshot));
}

Task<QList<HostAudioEndpoint>> HostPresentationProviders::outputEndpoints() const
{
    // Inside the task, so that a process without a port sees the failure where it awaits.
    HostPresentationPort &host = port();
    Task<QList<HostAudioEndpoint>> listing = host.listEndpoints();
    co_return co_await std::move(listing);
}

std::shared_ptr<HostSetupController> HostPresentationProviders::setupController(HostSetupPurpose purpose)
{
    HostPresentationPort &host = port();
    if (std::shared_ptr<HostSetupController> held = m_setupControllers[purpose].lock())
        return held;
    // Shared by the screens that hold it; the last one to let go disposes it. It is deleted on a
    // later turn of the loop, as the holder may let go from inside one of its signals.
    std::shared_ptr<HostSetupController> controller(new HostSetupController(host, purpose, m_scheduler),
                                                    [](HostSetupController *gone) {
                                                        gone->dispose();
                                                        gone->deleteLater();
                                                    });
    m_setupControllers[purpose] = controller;
    return controller;
}

void HostPresentationProviders::discardSetupController(HostSetupPurpose purpose)
{
    m_setupControllers.erase(purpose);
}

} // namespace qavi
