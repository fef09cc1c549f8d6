#pragma once

// What a device runtime's shutdown reports when steps failed, and what stands in for a start error
// whose own logging failed.

#include <QString>

#include <exception>
#include <stdexcept>
#include <vector>

namespace qavi {

// One failed step of a shutdown: the step's label ("drainReporting", "closeStreams", …) and what it
// threw.
struct DeviceRuntimeOperationFailure {
    QString label;
    std::exception_ptr error;

    // "<label>: <error text>".
    QString toString() const;
};

// Every failed step of one shutdown, in the order they failed. The text is
// "DeviceRuntimeShutdownException(<count> failures)".
class DeviceRuntimeShutdownException : public std::runtime_error {
public:
    explicit DeviceRuntimeShutdownException(std::vector<DeviceRuntimeOperationFailure> failures);

    const std::vector<DeviceRuntimeOperationFailure> &failures() const { return m_failures; }

private:
    std::vector<DeviceRuntimeOperationFailure> m_failures;
};

// The error a failed start is recorded with when logging the original error threw as well.
class DeviceRuntimeStartupLoggingException : public std::runtime_error {
public:
    DeviceRuntimeStartupLoggingException(std::exception_ptr startError, std::exception_ptr loggingError);

    const std::exception_ptr &startError() const { return m_startError; }
    const std::exception_ptr &loggingError() const { return m_loggingError; }

private:
    std::exception_ptr m_startError;
    std::exception_ptr m_loggingError;
};

} // namespace qavi
