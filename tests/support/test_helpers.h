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

// Runs a task to its end on a local event loop (for test bodies, which are not coroutines) and
// returns its value or rethrows its failure. (QCoro::waitFor alone never returns when the task
// fails: the failure escapes the coroutine that would have stopped the loop.)
template<typename T>
T await(Task<T> &&task)
{
    std::optional<T> result;
    std::exception_ptr failure;
    QCoro::waitFor(coInvoke([&]() -> Task<> {
        try {
            result.emplace(co_await task);
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}
inline void await(Task<> &&task)
{
    std::exception_ptr failure;
    QCoro::waitFor(coInvoke([&]() -> Task<> {
        try {
            co_await task;
        } catch (...) {
            failure = std::current_exception();
        }
    }));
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
