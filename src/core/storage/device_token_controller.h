#pragma once

#include "core/storage/device_token_store.h"
#include "core/storage/stored_value_controller.h"

namespace qavi {

// The device token as the rest of the player sees it: loading, data (a token or none) or error,
// with save, clear and clear-if-current. A change from a token to none means the device was
// unpaired or its credential rejected; from none to a token, that it was paired.
// Lives for the whole process; writes go through its own chain (see StoredValueController).
class DeviceTokenController : public StoredValueController<QString> {
    Q_OBJECT
public:
    // Reads the token from `store` (loading until it arrives) and again whenever the store is
    // replaced.
    DeviceTokenController(DeviceTokenStore &store, Scheduler &scheduler, QObject *parent = nullptr);

    // The token held in the current state; none while loading or in error.
    std::optional<QString> currentToken() const { return current(); }

    // Clears the token only when no write is in flight and the current token equals `token`;
    // otherwise does nothing. The answer to a rejected device credential: a late rejection of an
    // old token never erases a newer one. Throws the failure of the clear it started.
    Task<> clearIfCurrent(QString token);

protected:
    struct Seeded {};
    DeviceTokenController(Seeded, DeviceTokenStore &store, Scheduler &scheduler, QObject *parent);
};

// The controller built by start-up from the token it read first: data at once (no loading phase),
// no second read. When that first read failed, it starts in error and reads again with back-off.
class SeededDeviceTokenController final : public DeviceTokenController {
    Q_OBJECT
public:
    SeededDeviceTokenController(DeviceTokenStore &store, Scheduler &scheduler, SeedToken seed,
                                QObject *parent = nullptr);
};

} // namespace qavi
