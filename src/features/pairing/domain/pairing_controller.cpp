/*
 * Runs pairing by code as two coroutines driven by timers. start() launches startFlow, which
 * publishes the code it gets and arms a repeating poll timer and a one-shot expiry timer; a tick
 * launches pollFlow, which stores the claimed device and publishes the result. The flows are
 * static and hold a QPointer because the controller can be destroyed while they wait, so after a
 * co_await they test the pointer and m_disposed before touching state. m_polling, shared by tick
 * and flow, keeps one poll in flight at a time.
 */
#include "features/pairing/domain/pairing_controller.h"

#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/platform/platform_identity.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"

#include <QPointer>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("pairing");

} // namespace

PairingController::PairingController(std::unique_ptr<PairingRepository> repository,
                                     PairedDeviceController &pairedDevices, DeviceTokenController &tokens,
                                     Scheduler &scheduler, const Clock &clock, QObject *parent)
    : ValueNotifier(PairingState{}, parent), m_repository(std::move(repository)), m_pairedDevices(pairedDevices),
      m_tokens(tokens), m_scheduler(scheduler), m_clock(clock)
{
    // Queued, so the request starts from the event loop once construction is over; Qt drops the
    // call if the object is destroyed first.
    QMetaObject::invokeMethod(this, &PairingController::start, Qt::QueuedConnection);
}

PairingController::~PairingController()
{
    dispose();
}

void PairingController::dispose()
{
    // Cancelling the timers only prevents new work; a flow that is already suspended sees this
    // flag when it resumes and ends.
    m_disposed = true;
    cancelTimers();
}

void PairingController::cancelTimers()
{
    m_pollTimer.cancel();
    m_expiryTimer.cancel();
}

void PairingController::start()
{
    // The previous code's timers must go before the new request, or their ticks would keep polling
    // the old session meanwhile.
    cancelTimers();
    if (m_disposed)
        return;
    spawn(startFlow(QPointer<PairingController>(this)), kTag);
}

Task<> PairingController::startFlow(QPointer<PairingController> self)
{
    const auto repository = self->m_repository;
    self->set(PairingState{});
    try {
        const QString version = QString::fromLatin1(platform::kAppVersion);
        const QString platformId = QString::fromLatin1(platform::kPlatformId);
        auto request = repository->startPairing(version, platformId);
        PairingSession session = co_await std::move(request);
        if (!self || self->m_disposed)
            co_return;
        self->set(self->state().copyWith(PairingStatus::waiting, session));
        PairingController *me = self.data();
        // The session is captured by value, so ticks ask about the code these timers were armed
        // for, whatever the state holds later.
        me->m_pollTimer = me->m_scheduler.periodic(kPollInterval, [me, session] { me->onPollTick(session); });
        // A lifetime of 0 or less gives the 300 s fallback, while 90 gives 90 s, or about 45
        // ticks.
        const Duration expiry = session.expiresInSeconds < 1 ? kFallbackExpiry
                                                             : Duration(std::chrono::seconds(session.expiresInSeconds));
        me->m_expiryTimer = me->m_scheduler.singleShot(expiry, [me] { me->onExpiry(); });
    } catch (const std::exception &error) {
        if (!self || self->m_disposed)
            co_return;
        Log::warn(kTag, QStringLiteral("Requesting a pairing code failed"), QString::fromUtf8(error.what()));
        self->set(self->state().copyWith(PairingStatus::error, std::nullopt, QString::fromUtf8(error.what())));
    }
}

void PairingController::onPollTick(const PairingSession &session)
{
    // A tick that finds a request in flight is skipped, not queued.
    if (m_polling || m_disposed)
        return;
    // Stays set while the device is being stored too; pollFlow clears it on each path where the
    // controller still exists.
    m_polling = true;
    spawn(pollFlow(QPointer<PairingController>(this), session), kTag);
}

Task<> PairingController::pollFlow(QPointer<PairingController> self, PairingSession session)
{
    const auto repository = self->m_repository;
    std::optional<PairedDevice> device;
    try {
        auto poll = repository->pollPairing(session.pairingSessionId);
        device = co_await std::move(poll);
    } catch (const std::exception &) {
        // Ignored: the next tick asks again until the code expires. (The failure is not logged:
        // a poll fails every 2 s while the connection is down.)
    }
    if (!self)
        co_return;
    // A failed poll and a code not claimed yet both leave `device` empty and end here.
    if (self->m_disposed || !device) {
        self->m_polling = false;
        co_return;
    }

    // Claimed: however the controller stands now (expired, a new code asked for), the pairing
    // completes.
    self->cancelTimers();
    try {
        auto record = self->m_pairedDevices.save(device->toInfo(self->m_clock.utcNow()));
        co_await std::move(record);
        if (!self)
            co_return;
        if (self->m_disposed) {
            self->m_polling = false;
            co_return;
        }
        // Reached only once the record is stored: if that save throws, the token is not written.
        auto token = self->m_tokens.save(device->deviceToken);
        co_await std::move(token);
        if (!self)
            co_return;
        self->m_polling = false;
        if (self->m_disposed)
            co_return;
        self->set(self->state().copyWith(PairingStatus::claimed));
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        self->m_polling = false;
        if (self->m_disposed)
            co_return;
        // The code is spent: say so and let "New code" start over, rather than wait forever.
        Log::warn(kTag, QStringLiteral("Storing the pairing failed"), QString::fromUtf8(error.what()));
        self->set(self->state().copyWith(PairingStatus::error, std::nullopt, QString::fromUtf8(error.what())));
    }
}

void PairingController::onExpiry()
{
    cancelTimers();
    // Only a waiting code can expire, so claimed or error is not overwritten. A poll already in
    // flight goes on and may still publish claimed afterwards.
    if (m_disposed || state().status != PairingStatus::waiting)
        return;
    set(state().copyWith(PairingStatus::expired));
}

} // namespace qavi
