#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "core/logging/log_sink.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QString>

#include <exception>
#include <optional>
#include <type_traits>
#include <vector>

namespace qavi::test {

// Runs a task to its end on a local event loop (for test bodies, which are not coroutines) and
// returns its value or rethrows its failure. (QCoro::waitFor never returns when the task fails.)
template<typename T>
T await(Task<T> &&task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    [](Task<T> work, QEventLoop &loop, bool &done, std::exception_ptr &error, auto &value) -> Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await work;
                value.emplace(true);
            } else {
                value.emplace(co_await work);
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    }(std::move(task), loop, done, error, value);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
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
