#pragma once

// The start-up of the program as a playback host: a composition root beside the process scope.
// The process scope is built with the host-mode parts below, so its single-player side stays idle
// and never reads the single player's stored token or pairing; the host's own objects (generation
// files, routing and binding files, setup draft, keyring stores, provisioning, account sessions,
// outputs, the device runtimes and their roster, the coordinator) are built over the process
// scope's clock, scheduler, preferences, channels, HTTP client and the player's process-wide parts.

#include "core/async/task.h"
#include "core/scope/device_token_source.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class AudioEndpointInventory;
class AudioEndpointSource;
class CacheCapacityController;
class DeviceTokenController;
class HostAccountSessions;
class HostCoordinator;
class HostPresentationPort;
class OutputRoutingStore;
class PairedDeviceController;
class ProcessScope;
class QaviAudioHandler;
class Scheduler;
class SecureStore;
class TrackCacheManager;

// What the process scope of a host is built with: a token source that has read no token and the
// single player's token and pairing controllers over a store that keeps nothing, so that nothing
// of the process (its general transport, the router, the single device scope) ever carries or
// shows the single player's pairing.
class HostModeProcessParts {
public:
    HostModeProcessParts();
    ~HostModeProcessParts();
    HostModeProcessParts(const HostModeProcessParts &) = delete;
    HostModeProcessParts &operator=(const HostModeProcessParts &) = delete;

    DeviceTokenSource &deviceTokens() { return m_tokens; }
    // Built on the scheduler that the process scope will use.
    DeviceTokenController &tokenController(Scheduler &scheduler);
    PairedDeviceController &pairedDevices(Scheduler &scheduler);

private:
    struct Stores;
    DeviceTokenValue m_tokens{DeviceTokenState::ready(std::nullopt)};
    std::unique_ptr<Stores> m_stores;
};

class HostBootstrap {
public:
    struct Inputs {
        // Borrowed; outlives the bootstrap. Built with HostModeProcessParts.
        ProcessScope &process;
        // The keyring (borrowed): the installation identity, the players' credentials, the
        // provisioning record and the account's refresh token.
        SecureStore &secure;
        // The process's media-session handler (borrowed); null: the system sees no player.
        QaviAudioHandler *media = nullptr;
        // The outputs; default: the sound server's.
        std::unique_ptr<AudioEndpointSource> endpoints;
        // Asked when the host is asked to exit, with the names of the players still playing; ends
        // the program when the user confirms. None: the exit is not asked about.
        std::function<Task<>(QStringList playing)> confirmExit;
        // The computer's name when no installation identity holds one; default: the host name.
        std::optional<QString> hostName;
    };

    explicit HostBootstrap(Inputs inputs);
    ~HostBootstrap();
    HostBootstrap(const HostBootstrap &) = delete;
    HostBootstrap &operator=(const HostBootstrap &) = delete;

    // Reads what the files hold, builds the coordinator and runs its start-up: the routing
    // restored, the outputs listed, the runtimes of present players started. Runs once.
    Task<> start();
    // Stops the host: output recovery closed, every runtime shut down, the watches and the
    // snapshot stream closed, the shared cache released. Runs once; later calls join it.
    Task<> shutdown();

    // Valid once start() has built it.
    HostCoordinator &coordinator() const;
    // What the host screens act through: forwards to the coordinator and the account sessions.
    HostPresentationPort &port() const;
    AudioEndpointInventory &inventory() const;
    HostAccountSessions &accountSessions() const;
    OutputRoutingStore &routing() const;
    // The host's one cache, shared by every player, and the one storage limit over it that the
    // computer's settings change (stored where the single player keeps its own, so the limit
    // stays the same across the usage modes).
    TrackCacheManager &sharedCache() const;
    CacheCapacityController &sharedCacheCapacity() const;
    // The folder of the host's files ("host" in the data folder).
    QString hostFolder() const;
    const QString &computerName() const;

private:
    struct Parts;
    Task<> run();
    Task<> stop();

    std::unique_ptr<Parts> m_parts;
};

// The computer's name as the host sends it: trimmed and cut to 128 UTF-8 bytes without splitting a
// character.
QString hostComputerName(const QString &name);

} // namespace qavi
