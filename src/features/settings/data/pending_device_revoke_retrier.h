#pragma once

#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "core/storage/pending_device_revoke.h"

#include <functional>
#include <memory>

namespace qavi {

class PendingDeviceRevokeStore;

// Delivers the revokes that sign-outs could not deliver, each with its own record's token, until
// the service confirms or refuses them, or they grow older than 7 days, or 10 attempts failed. A
// pass runs at start and whenever the app comes back to the foreground, then on a back-off timer
// (30 s, 120 s, 600 s, 3600 s by the fewest attempts) while records remain.
class PendingDeviceRevokeRetrier {
public:
    static constexpr Duration kMaximumAge = std::chrono::seconds(604800);
    static constexpr std::int64_t kMaximumAttempts = 10;
    static constexpr std::array<Duration, 4> kBackOff = {std::chrono::seconds(30), std::chrono::seconds(120),
                                                         std::chrono::seconds(600), std::chrono::seconds(3600)};

    using Sender = std::function<Task<>(PendingDeviceRevoke record)>;

    // Borrows the store, clock and scheduler, which outlive the retrier.
    PendingDeviceRevokeRetrier(PendingDeviceRevokeStore &store, Sender sender, ScopedAppLogger logger,
                               const Clock &clock, Scheduler &scheduler);
    PendingDeviceRevokeRetrier(const PendingDeviceRevokeRetrier &) = delete;
    PendingDeviceRevokeRetrier &operator=(const PendingDeviceRevokeRetrier &) = delete;
    ~PendingDeviceRevokeRetrier();

    // One pass over the queue; callers while a pass runs share it.
    Task<> retryNow();
    // Arms the back-off timer when none is armed and records remain.
    Task<> scheduleRetry();
    // The app came to the foreground (and once at start): a pass, then the timer.
    Task<> onResumed();
    void dispose();

    bool timerArmed() const { return m_timer.isActive(); }

private:
    Task<> pass();
    Task<> attempt(PendingDeviceRevoke record);
    Task<> keep(PendingDeviceRevoke record);
    void warn(const QString &message, std::exception_ptr error = {}) const;

    PendingDeviceRevokeStore &m_store;
    Sender m_sender;
    ScopedAppLogger m_logger;
    const Clock &m_clock;
    Scheduler &m_scheduler;
    Scheduler::Timer m_timer;
    SingleFlight<> m_pass;
    bool m_disposed = false;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
