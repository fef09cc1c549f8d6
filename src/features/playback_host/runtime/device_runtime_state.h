#pragma once

// What a device runtime is doing. Idle until started; Starting while its services are built;
// Ready once they run; Failed when the start failed (with the error that failed it); Stopping
// while it shuts down; Stopped for good (a retry builds a new runtime).

#include <exception>
#include <variant>

namespace qavi {

struct DeviceRuntimeIdle {
    bool operator==(const DeviceRuntimeIdle &) const = default;
};
struct DeviceRuntimeStarting {
    bool operator==(const DeviceRuntimeStarting &) const = default;
};
struct DeviceRuntimeReady {
    bool operator==(const DeviceRuntimeReady &) const = default;
};
struct DeviceRuntimeFailed {
    std::exception_ptr error;
    bool operator==(const DeviceRuntimeFailed &) const = default;
};
struct DeviceRuntimeStopping {
    bool operator==(const DeviceRuntimeStopping &) const = default;
};
struct DeviceRuntimeStopped {
    bool operator==(const DeviceRuntimeStopped &) const = default;
};

using DeviceRuntimeState = std::variant<DeviceRuntimeIdle, DeviceRuntimeStarting, DeviceRuntimeReady, DeviceRuntimeFailed,
                                        DeviceRuntimeStopping, DeviceRuntimeStopped>;

} // namespace qavi
