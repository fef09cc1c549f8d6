#pragma once

#include "features/playback_host/runtime/host_services.h"
#include "features/playback_host/runtime/playback_host_controller.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qavi {

class DeviceRuntime;
class DeviceRuntimeDescriptor;
class OutputRoutingStore;
class ProcessScope;
class QaviAudioHandler;
class TrackCacheManager;

// Builds the playback host's device runtimes over device scopes: per start attempt one scope of the
// device (its storage namespace, identity, logger and start reason; its own RPC and gateway
// transports with its own token; the host's one cache; its media-session binding; a route adapter
// of its device over the host's routing store for its first engine; its downloads beside the other
// players' download lists) in a container, the provider handles and the output rebind admission
// bound to it, both transports as the runtime's transport ports and the player's transfer
// participant as the runtime's. Each attempt of a device gets the next runtime generation,
// starting at 1. A rejection of the device's token marks its runtime revoked, which stops it.
class DeviceScopeRuntimeFactory {
public:
    struct Inputs {
        // Borrowed; outlives the factory and every runtime it built.
        ProcessScope &process;
        // The host's cache manager, loaded; every runtime uses it and none disposes it.
        std::shared_ptr<TrackCacheManager> cache;
        // The process's media-session handler (borrowed); null: the system sees no runtime.
        QaviAudioHandler *media = nullptr;
        // The host's routing store (borrowed): each runtime plays through a route adapter that
        // follows its device's route there. Null: the process's output (tests without routing).
        OutputRoutingStore *routing = nullptr;
        // The device's own token for a start attempt; none (or empty) fails the attempt.
        std::function<std::optional<QString>(const DeviceRuntimeDescriptor &)> deviceToken;
        // The device the host shows (the manifest's selected one); its runtime's media session is
        // the one the system sees. None: the selection is left as it is.
        std::function<std::optional<QString>()> selectedDevice = {};
    };

    explicit DeviceScopeRuntimeFactory(Inputs inputs);

    // A new runtime of the device, not started. Throws StateError "Device <id> has no credential"
    // when the token source has none for it.
    std::shared_ptr<DeviceRuntime> build(const DeviceRuntimeDescriptor &descriptor, const HostServices &services);
    // The same with the device's token read by the caller (the token source is not asked); an
    // empty token fails the same way.
    std::shared_ptr<DeviceRuntime> build(const DeviceRuntimeDescriptor &descriptor, const HostServices &services,
                                         const QString &deviceToken);
    // The runtime generation of the device's last attempt; 0 before the first.
    qint64 lastGeneration(const QString &deviceId) const;

    // The factory as the roster calls it; shares the factory.
    static DeviceRuntimeFactory forRoster(std::shared_ptr<DeviceScopeRuntimeFactory> factory);

private:
    Inputs m_in;
    std::map<QString, qint64> m_generations;
};

} // namespace qavi
