#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "core/logging/log_sink.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <optional>
#include <vector>

namespace qavi::test {

namespace detail {
// QCoro::waitFor loses a failure of the awaited task (its loop then never ends): catch it here.
template<typename T>
Task<std::optional<T>> catching(Task<T> task, std::exception_ptr &failure)
{
    try {
        co_return std::optional<T>(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::nullopt;
}
inline Task<bool> catching(Task<> task, std::exception_ptr &failure)
{
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return true;
}
} // namespace detail

// Runs a task to its end on a local event loop (for test bodies, which are not coroutines);
// rethrows what the task threw.
template<typename T>
T await(Task<T> &&task)
{
    std::exception_ptr failure;
    auto result = QCoro::waitFor(detail::catching(std::move(task), failure));
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}
inline void await(Task<> &&task)
{
    std::exception_ptr failure;
    QCoro::waitFor(detail::catching(std::move(task), failure));
    if (failure)
        std::rethrow_exception(failure);
}

// A sink that keeps every record it is given.
class RecordingSink final : public LogSink {
public:
    void add(const LogRecord &record) override { records.push_back(record); }
    std::vector<LogRecord> records;

    bool hasTag(const QString &tag) const
    {
        for (const auto &record : records) {
            if (record.tag == tag)
                return true;
        }
        return false;
    }
};

// Installs a fresh process logger with a recording sink for the lifetime of the fixture.
class InstalledLogger {
public:
    InstalledLogger() : logger(singleDeviceProcessProvenance(), {&sink})
    {
        previous = AppLogger::installed();
        AppLogger::install(&logger);
    }
    ~InstalledLogger() { AppLogger::install(previous); }

    RecordingSink sink;
    AppLogger logger;

private:
    AppLogger *previous = nullptr;
};

} // namespace qavi::test
