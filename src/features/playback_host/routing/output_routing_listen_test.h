#pragma once

// The listen test: a two-second sound played on one audio output, so that the user can tell by
// ear which physical output it is before binding a player to it. The output is held for the
// test's length, so no player can be bound to it meanwhile.

#include "core/async/clock.h"
#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "features/playback_host/routing/output_routing_values.h"
#include "features/player/data/audio/audio_route.h"
#include "features/player/data/audio/audio_source.h"

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class AudioEndpointInventory;
struct AudioEndpointOption;
class AudioPlayer;
class OutputRoutingStore;

// The listen-test sound: the application's resource ":/qavi/diagnostics/output-listen-test.wav",
// served from memory.
AudioSource outputListenTestSound();

// One audio player used for exactly one listen test.
class AudioDiagnosticPlayer {
public:
    explicit AudioDiagnosticPlayer(std::unique_ptr<AudioPlayer> player,
                                   std::function<AudioSource()> sound = outputListenTestSound);
    ~AudioDiagnosticPlayer();
    AudioDiagnosticPlayer(const AudioDiagnosticPlayer &) = delete;
    AudioDiagnosticPlayer &operator=(const AudioDiagnosticPlayer &) = delete;

    // Sets the test sound on the activation's output and starts playing without waiting for the
    // end (dispose() collects how the play ended). A second call, or one after dispose(), fails
    // with StateError "diagnostic player cannot be activated again".
    Task<> activateAndPlay(AudioActivation activation);
    // Stops and disposes the player (each even when the other failed), then waits for the play
    // to end; rethrows the first failure of stop, disposal, play, in that order. Acts once.
    Task<> dispose();

    bool isActivated() const { return m_activated; }
    bool isDisposed() const { return m_disposed; }

private:
    std::unique_ptr<AudioPlayer> m_player;
    std::function<AudioSource()> m_sound;
    bool m_activated = false;
    bool m_disposed = false;
    std::optional<SharedTask<>> m_play;
};

class OutputRoutingListenTestService {
public:
    // How long the sound plays, and the longest the output is held.
    static constexpr std::chrono::seconds kListenDuration{2};

    using PlayerFactory = std::function<Task<std::unique_ptr<AudioDiagnosticPlayer>>()>;
    using Wait = std::function<Task<>(Duration)>;

    // Defaults: a GStreamer player per test (stream role "event") and a sleep on the event loop.
    OutputRoutingListenTestService(OutputRoutingStore &store, AudioEndpointInventory &inventory,
                                   PlayerFactory playerFactory = {}, Wait wait = {});

    // Plays the sound on the option's output and completes after it. Fails with StateError
    // "diagnostic endpoint is unavailable" when the option's output is not present, and with the
    // store's refusal when a route, a candidate or another listen test holds the output; a test
    // made for a player may use the output of that player's own route. Whatever happens, the
    // player made for the test is disposed and the hold released; the first failure met is
    // rethrown.
    Task<> listen(AudioEndpointOption option, std::optional<PlaybackHostDeviceId> forDevice = std::nullopt);

private:
    OutputRoutingStore &m_store;
    AudioEndpointInventory &m_inventory;
    PlayerFactory m_playerFactory;
    Wait m_wait;
};

} // namespace qavi
