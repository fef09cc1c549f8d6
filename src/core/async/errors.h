#pragma once

#include <stdexcept>

namespace qavi {

// Thrown into an awaiting coroutine when the work it waited for was cancelled or abandoned
// (its producer went away before answering).
class OperationCancelled : public std::runtime_error {
public:
    OperationCancelled() : std::runtime_error("Operation cancelled") {}
    explicit OperationCancelled(const char *what) : std::runtime_error(what) {}
};

// Thrown by withTimeout() when the deadline passes first.
class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("Operation timed out") {}
};

} // namespace qavi
