#pragma once

#include "core/async/single_flight.h"
#include "core/async/task.h"

#include <functional>

namespace qavi {

// The one gate every local playback action of the app passes (play, pause, seek, skip, volume,
// queue jumps, playing a channel, album, station…). While a support session holds the player, the
// venue's staff win: the first local action ends the session as a local override and only then
// runs. Several actions in quick succession (a volume drag, a double tap) share one override.
//
// One gate per device scope. Everything runs on the one event loop.
class SupportLocalActionRunner {
public:
    // True while a support session holds the player (its phase is active or restoring); read at
    // the moment `run` is called.
    using ActivityTest = std::function<bool()>;
    // Ends the session as a local override and reopens admission for future sessions.
    using Preparation = std::function<Task<>()>;
    using Action = std::function<Task<>()>;

    SupportLocalActionRunner(ActivityTest isSupportActive, Preparation prepareLocalOverride);

    // A gate for a device with no support feature: every action runs at once.
    static SupportLocalActionRunner passThrough();

    // Completes when `action` has completed. When the preparation fails, that failure is the
    // result and the action does not run; the action's own failure is the result otherwise.
    Task<> run(Action action);

    // Whether a local override is being prepared right now.
    bool isPreparing() const { return m_preparation.isRunning(); }

private:
    ActivityTest m_isSupportActive;
    Preparation m_prepareLocalOverride;
    // The preparation in flight, joined by every action that sees support holding the player; a
    // finished one (successful or not) is never joined again.
    SingleFlight<> m_preparation;
};

} // namespace qavi
