#pragma once

// What the host screens are handed: the presentation port, its snapshots, the list of audio
// outputs, whether this process runs as a playback host, the storage limit of the host's shared
// cache, and one setup controller per setup purpose while a screen holds it. One per process. A
// process that is not a playback host has no port: every member that needs one fails with a
// StateError.

#include "core/async/task.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "features/playback_host/presentation/models/host_setup_state.h"

#include <functional>
#include <map>
#include <memory>

namespace qavi {

class CacheCapacityController;
class HostSetupController;
class Scheduler;

class HostPresentationProviders {
public:
    // Not a playback host: the host-mode flag is false and there is no port.
    explicit HostPresentationProviders(Scheduler &scheduler);
    // The playback host: the host-mode flag is true and every member reads this port, which
    // outlives this object, as does `sharedCapacity` (none: the host offers no storage limit).
    HostPresentationProviders(HostPresentationPort &port, Scheduler &scheduler,
                              CacheCapacityController *sharedCapacity = nullptr);
    ~HostPresentationProviders();

    // Whether this process runs as a playback host.
    bool isHostMode() const { return m_hostMode; }

    // StateError "hostPresentationPortProvider must be overridden on Linux" without a port.
    HostPresentationPort &port() const;

    // The current snapshot at once, then every later one, while `context` lives.
    QMetaObject::Connection watchSnapshots(QObject *context,
                                           std::function<void(const HostPresentationSnapshot &)> onSnapshot) const;

    // The one storage limit of the cache that every player of the host shares; null when there is
    // none to change.
    CacheCapacityController *sharedCacheCapacity() const { return m_sharedCapacity; }

    // A fresh listing of every output; each listing hands out new selection tokens and makes the
    // earlier ones unusable, so a screen that wants a fresh list asks again.
    Task<QList<HostAudioEndpoint>> outputEndpoints() const;

    // The setup controller of `purpose`: the same one while any holder keeps it, disposed when
    // the last holder lets it go, and a new one on the next request.
    std::shared_ptr<HostSetupController> setupController(HostSetupPurpose purpose);
    // Forgets the setup controller of `purpose`, so that the next request builds a new one even
    // while a holder (a page, a task still running) keeps the old one.
    void discardSetupController(HostSetupPurpose purpose);

private:
    HostPresentationPort *m_port = nullptr;
    Scheduler &m_scheduler;
    CacheCapacityController *m_sharedCapacity = nullptr;
    bool m_hostMode = false;
    std::map<HostSetupPurpose, std::weak_ptr<HostSetupController>> m_setupControllers;
};

} // namespace qavi
