/*
 * Builds the texts under which failed shutdown steps and failed starts are reported, and keeps the
 * original exceptions beside them.
 */
#include "features/playback_host/runtime/device_runtime_failures.h"

#include "core/logging/app_logger.h"

namespace qavi {

QString DeviceRuntimeOperationFailure::toString() const
{
    return label + u": " + describeException(error);
}

// The base class is initialized before the members, so the count is read before the list is moved.
// Three failures give "DeviceRuntimeShutdownException(3 failures)".
DeviceRuntimeShutdownException::DeviceRuntimeShutdownException(std::vector<DeviceRuntimeOperationFailure> failures)
    : std::runtime_error("DeviceRuntimeShutdownException(" + std::to_string(failures.size()) + " failures)"),
      m_failures(std::move(failures))
{
}

// The text names the start error alone; the logging error is reachable through its accessor.
DeviceRuntimeStartupLoggingException::DeviceRuntimeStartupLoggingException(std::exception_ptr startError,
                                                                           std::exception_ptr loggingError)
    : std::runtime_error("Device runtime start failed and its failure could not be logged: "
                         + describeException(startError).toStdString()),
      m_startError(std::move(startError)), m_loggingError(std::move(loggingError))
{
}

} // namespace qavi
