/*
 * Builds the device token's state in one of two ways: the plain constructor starts a read of the
 * store, while the seeded one begins from a token or read error obtained earlier.
 */
#include "core/storage/device_token_controller.h"

namespace qavi {

namespace {
const QString kLogTag = QStringLiteral("app.credentials");
const QString kWhat = QStringLiteral("device token");
} // namespace

DeviceTokenController::DeviceTokenController(DeviceTokenStore &store, Scheduler &scheduler, QObject *parent)
    : StoredValueController<QString>(store, scheduler, kLogTag, kWhat, parent)
{
    startHydrating();
}

// Starts nothing itself; the derived constructor must choose the starting state.
DeviceTokenController::DeviceTokenController(Seeded, DeviceTokenStore &store, Scheduler &scheduler, QObject *parent)
    : StoredValueController<QString>(store, scheduler, kLogTag, kWhat, parent)
{
}

Task<> DeviceTokenController::clearIfCurrent(QString token)
{
    // With "A" current and a write of "B" under way, a rejection of "A" clears nothing.
    if (writeInFlight())
        co_return;
    if (currentToken() != token)
        co_return;
    co_await clear();
}

SeededDeviceTokenController::SeededDeviceTokenController(DeviceTokenStore &store, Scheduler &scheduler, SeedToken seed,
                                                         QObject *parent)
    : DeviceTokenController(Seeded{}, store, scheduler, parent)
{
    if (seed.readError)
        startUnreadable(*seed.readError);
    else
        startSeeded(std::move(seed.token));
}

} // namespace qavi
