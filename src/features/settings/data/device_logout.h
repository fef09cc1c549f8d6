#pragma once

#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class DeviceTokenController;
class PendingDeviceRevokeStore;

// Records the revoke of a signing-out device before sending it, so that an interrupted or failed
// call is retried later, and removes the record once the service confirmed it.
class SignOutRevocation {
public:
    static constexpr Duration kCallLimit = std::chrono::seconds(5);

    // Borrows all four, which outlive it.
    SignOutRevocation(PendingDeviceRevokeStore &store, ScopedAppLogger logger, const Clock &clock,
                      Scheduler &scheduler);

    // True when `call` succeeded within 5 s. Without a token nothing is recorded, but the call is
    // still made.
    Task<bool> revoke(std::function<Task<>()> call, QString deviceId, std::optional<QString> token);

private:
    PendingDeviceRevokeStore &m_store;
    ScopedAppLogger m_logger;
    const Clock &m_clock;
    Scheduler &m_scheduler;
};

// The token the controller holds; while it is still being read, waits for it at most `limit`.
Task<std::optional<QString>> settledDeviceToken(DeviceTokenController &tokens, Scheduler &scheduler,
                                                Duration limit);

// Signing out removes this device: playback stops, the service is told to revoke the device,
// everything queued for the service under this pairing is thrown away, and the pairing and token
// are deleted (which returns the app to sign-in). It completes on the device even offline; the
// answer says whether the service confirmed the revoke.
class DeviceLogout {
public:
    static constexpr Duration kSlotReleaseLimit = std::chrono::seconds(3);
    static constexpr Duration kSupportEndLimit = std::chrono::seconds(2);
    static constexpr Duration kDiagnosticsLimit = std::chrono::seconds(5);
    static constexpr Duration kTokenLoadLimit = std::chrono::seconds(5);

    struct Steps {
        // Taken before the first step and dropped once the diagnostics are discarded: keeps the
        // device's services (reached by the halt, the support end and both discards) from ending
        // meanwhile, even when the service refuses the token right after the revoke. None: nothing
        // is held (each of those steps still finds out when what it needs is gone).
        std::function<std::shared_ptr<void>()> holdDevice;
        // The paired device's id, waiting for the record; none without a record. Its failure ends
        // the sign-out before anything happens.
        std::function<Task<std::optional<QString>>()> pairedDeviceId;
        // The device token held now (waiting for a load in progress).
        std::function<Task<std::optional<QString>>()> deviceToken;
        std::function<Task<>()> haltPlaybackAndReleaseSlot;
        // Ends a support session that holds the player while the service still accepts the token.
        std::function<Task<>()> endSupportSession;
        // DeviceService RevokeDevice for this device, with the token still stored.
        std::function<Task<>(QString deviceId)> revokeCall;
        std::function<Task<>(QString deviceId)> clearTelemetryConsent;
        std::function<Task<>()> discardQueuedReports;
        std::function<Task<>()> discardQueuedDiagnostics;
        // Their failures end the sign-out (the controllers restore their previous value).
        std::function<Task<>()> clearPairing;
        std::function<Task<>()> clearToken;
        std::function<void()> scheduleRevokeRetry;
    };

    DeviceLogout(Steps steps, SignOutRevocation &revocation, ScopedAppLogger logger, Scheduler &scheduler);

    // True: the service confirmed the revoke, or there was no device to revoke. False: a pending
    // revoke waits for the retrier, which has been asked to retry. The run keeps its own copies of
    // the steps and parts: it goes on to its end when this object goes meanwhile.
    Task<bool> signOut();

private:
    static Task<bool> run(Steps steps, SignOutRevocation revocation, ScopedAppLogger logger, Scheduler &scheduler);

    Steps m_steps;
    SignOutRevocation &m_revocation;
    ScopedAppLogger m_logger;
    Scheduler &m_scheduler;
};

} // namespace qavi
