#pragma once

#include "app/scope/player_process_services.h"
#include "core/async/task.h"
#include "core/router/presentation/page_factory.h"
#include "core/storage/device_token_store.h"
#include "core/storage/paired_device_store.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class DeviceTokenSource;
class ProcessScope;
class SecureStore;
struct AppScreens;

// The start-up steps whose objects other parts of the player provide. Each has a default that
// does nothing (or reads nothing), so the order of the steps stays fixed while they are wired in.
struct StartupSeams {
    // Creates and opens the content key vault. A failure is logged and start-up goes on.
    std::function<Task<>()> initializeContentKeyVault;
    // Starts the system media-session service with the app's handler.
    std::function<Task<>()> startMediaSession;
    // Prepares the audio session for music.
    std::function<Task<>()> configureAudioSession;
    // Binds the media session to the device and selects it.
    std::function<Task<>(QString deviceId)> bindMediaSession;
    // The device token stored in secure storage, or none; an unreadable keychain is a seed with
    // its read error (the token controller reads it again later), never "unpaired".
    std::function<Task<SeedToken>()> readSeedToken;
    // Reads the paired-device record for the logging of this device (the reporting feature's
    // readSeedPairedDevice). A failure counts as none.
    std::function<Task<std::optional<PairedDeviceInfo>>()> readSeedPairedDevice;
    // The paired-device controller of the process; default: the process scope's own.
    std::function<std::unique_ptr<PairedDeviceController>()> makePairedDeviceController;
    // The pages of the router, built for the process scope; default: placeholders.
    std::function<PageFactory(ProcessScope &process)> makePages;
    // The pages and the shell's parts of the paired device; when given, used instead of makePages.
    std::function<AppScreens(ProcessScope &process)> makeScreens;
    // The keychain that keeps the revokes sign-outs could not deliver; default: none beyond the run.
    SecureStore *secureStore = nullptr;
    // The device token as the app follows it, seeded with what was read; default: a value that
    // holds the seed.
    std::function<std::unique_ptr<DeviceTokenSource>(SeedToken seed)> makeDeviceTokenSource;
    // What the player's process-wide parts take from start-up (the vault it opened, the media
    // session it bound); default: the process scope builds its own.
    std::function<PlayerProcessOptions()> playerProcessOptions;
};


} // namespace qavi
