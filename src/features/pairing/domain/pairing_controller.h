#pragma once

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/pairing/domain/pairing_state.h"

#include <memory>

namespace qavi {

class Clock;
class DeviceTokenController;
class PairedDeviceController;

// Pairing by code: asks the service for a code, polls every 2 s until the code is claimed, and
// then stores the paired-device record first and the device token second (the token is what the
// router and the per-device services follow). The code expires after the service's
// expiresInSeconds (300 s when below 1). Lives as long as the pairing screen: destroying or
// disposing it cancels its timers, and answers that arrive later are dropped without publishing
// or storing anything.
//
// A claim whose record or token cannot be stored publishes `error` (its "New code" starts over)
// instead of staying on `waiting` with no polling left.
class PairingController final : public ValueNotifier<PairingState> {
    Q_OBJECT
public:
    static constexpr Duration kPollInterval = std::chrono::seconds(2);
    static constexpr Duration kFallbackExpiry = std::chrono::seconds(300);

    // Borrows the controllers, scheduler and clock (they outlive it); owns the repository.
    // Starts asking for a code right after the current turn of the event loop.
    PairingController(std::unique_ptr<PairingRepository> repository, PairedDeviceController &pairedDevices,
                      DeviceTokenController &tokens, Scheduler &scheduler, const Clock &clock,
                      QObject *parent = nullptr);
    ~PairingController() override;

    const PairingState &state() const { return value(); }

    // Requests a code and begins waiting; also the "New code" action.
    void start();
    // The screen is gone: nothing more is published or stored. Idempotent.
    void dispose();
    bool isDisposed() const { return m_disposed; }
    // Whether a PollPairing request is in flight.
    bool isPolling() const { return m_polling; }

private:
    static Task<> startFlow(QPointer<PairingController> self);
    static Task<> pollFlow(QPointer<PairingController> self, PairingSession session);
    void cancelTimers();
    void onPollTick(const PairingSession &session);
    void onExpiry();

    // Shared with the calls in flight, which may end after the controller is gone.
    std::shared_ptr<PairingRepository> m_repository;
    PairedDeviceController &m_pairedDevices;
    DeviceTokenController &m_tokens;
    Scheduler &m_scheduler;
    const Clock &m_clock;
    Scheduler::Timer m_pollTimer;
    Scheduler::Timer m_expiryTimer;
    bool m_polling = false;
    bool m_disposed = false;
};

} // namespace qavi
