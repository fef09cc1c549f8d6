#pragma once

// Brings a player back onto its bound output after the output went away or misbehaved. The
// player's own session asks for its route to be recovered; the host waits until the output is
// present again, rebuilds the player's runtime there, checks that the route it rebuilt is still the
// current one, and resumes playback when the player was playing.
//
// One attempt runs per device at a time. Requests that arrive during an attempt are merged: any
// number of them cause exactly one more attempt. Different devices recover independently. There is
// no limit on attempts: a drain goes on while its rebuilt route keeps being overtaken, and every
// new request starts a new drain.

#include "core/async/cancellation.h"
#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "features/playback_host/routing/output_routing_values.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace qavi {

// The old runtime could not be torn down while its device was being rebuilt. Text:
// "RecoveryTeardownFailure(<cause>)".
class RecoveryTeardownFailure : public std::runtime_error {
public:
    explicit RecoveryTeardownFailure(std::exception_ptr cause);
    const std::exception_ptr &cause() const { return m_cause; }

private:
    std::exception_ptr m_cause;
};

// What the recovery does through its owner (the host coordinator).
struct HostOutputRecoveryHooks {
    // The routing store's current route of the device, or none.
    std::function<std::optional<OutputRouteState>(const QString &deviceId)> routeStateFor;
    // Restarts the device on its bound output; the routing generation of the route it verified.
    std::function<Task<RoutingGeneration>(QString deviceId)> rebuild;
    // Resumes playback of the rebuilt device; starts nothing once `abandoned` is cancelled (the
    // device was forgotten while its player waited to start). False when the player could not be
    // started and still waits with its wish (its new route failed before or while it started).
    std::function<Task<bool>(QString deviceId, CancellationToken abandoned)> resume;
    // Shuts a device rebuilt after the recovery was closed down again.
    std::function<Task<>(QString deviceId)> discard;
    // Reports a failed rebuild; true means the output is gone again and the device keeps waiting.
    std::function<bool(const QString &deviceId, std::exception_ptr error)> failed;
    // Reports that the device's output is absent.
    std::function<void(const QString &deviceId)> waiting;
};

class HostOutputRecovery {
public:
    explicit HostOutputRecovery(HostOutputRecoveryHooks hooks);
    ~HostOutputRecovery();
    HostOutputRecovery(const HostOutputRecovery &) = delete;
    HostOutputRecovery &operator=(const HostOutputRecovery &) = delete;

    // Asks for a recovery of the device: starts a drain, or joins the running one. Nothing once
    // closed.
    void request(const QString &deviceId);
    // A drain of the device is running.
    bool isRecovering(const QString &deviceId) const { return m_drains.contains(deviceId); }
    // Marks the device to resume playback after its recovery (ignored once closed).
    void wantResume(const QString &deviceId);
    // The player's wish to play while it waits, whichever way it goes: a pause while the route is
    // lost drops it, a play sets it again.
    void setResumeWanted(const QString &deviceId, bool wanted);
    bool isResumeWanted(const QString &deviceId) const { return m_resumeWanted.contains(deviceId); }
    // The device's last attempt found its output away, before or after the rebuild, so the
    // output's return is what asks for the next one. A device rebuilt while its output went away
    // again has a new runtime that never lost its route, so only this says that it still waits.
    bool awaitsOutput(const QString &deviceId) const { return m_awaitingOutput.contains(deviceId); }

    // Forgets what the device was waiting for: its outstanding request, its wish to resume and its
    // wait for the output. An attempt already running finishes its current step but writes no mark
    // and resumes nothing afterwards; a resume it began starts nothing.
    void forget(const QString &deviceId);

    // Starts no new work from now on; running attempts finish their current step, and a device
    // rebuilt after this is shut down again. Completes when every running drain has ended.
    Task<> close();
    bool isClosed() const { return m_closed; }
    // Failures of work that was still running when the recovery was closed.
    const std::vector<std::exception_ptr> &errorsAfterClose() const { return m_errorsAfterClose; }

private:
    static Task<> drain(std::shared_ptr<bool> alive, HostOutputRecovery *self, QString deviceId);
    Task<> attempt(QString deviceId);
    std::uint64_t forgets(const QString &deviceId) const;

    HostOutputRecoveryHooks m_hooks;
    bool m_closed = false;
    std::set<QString> m_pending;
    std::set<QString> m_resumeWanted;
    std::set<QString> m_awaitingOutput;
    // How often each device was forgotten: an attempt that sees it change while it waits leaves
    // the device as the forget left it.
    std::map<QString, std::uint64_t> m_forgets;
    std::map<QString, SharedTask<>> m_drains;
    // The resume each device's attempt runs now; a forget abandons it.
    std::map<QString, CancellationToken> m_resuming;
    std::vector<std::exception_ptr> m_errorsAfterClose;
    // Drains check it after every wait: the recovery may be gone by then.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
