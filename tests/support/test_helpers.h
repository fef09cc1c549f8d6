#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "core/logging/log_sink.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QEvent>
#include <QEventLoop>
#include <QString>

#include <exception>
#include <optional>
#include <vector>

namespace qavi::test {

namespace detail {
struct AwaitState {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
};

template<typename T, typename Result>
Task<> runToEnd(Task<T> task, AwaitState &state, Result &result)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            result.emplace(co_await task);
    } catch (...) {
        state.error = std::current_exception();
    }
    state.done = true;
    state.loop.quit();
}
} // namespace detail

// Runs a task to its end on a local event loop (for test bodies, which are not coroutines) and
// returns its result or rethrows its failure. Unlike QCoro::waitFor, a failing task does not
// leave the loop running forever.
template<typename T>
T await(Task<T> &&task)
{
    detail::AwaitState state;
    std::conditional_t<std::is_void_v<T>, std::optional<bool>, std::optional<T>> result;
    auto runner = detail::runToEnd(std::move(task), state, result);
    if (!state.done)
        state.loop.exec();
    if (state.error)
        std::rethrow_exception(state.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Lets the event loop turn until what the tests left queued has run: calls that a test's end aborted
// wake up from the loop, resume with their cancellation and free their frames; deleteLater()s run.
// Every test program does this before it ends (support/test_main.h), so that nothing is still
// suspended then. A few rounds: each resumed call may queue one more step.
inline void drainEvents()
{
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// What `run` throws, as text, for tables of failures: the message of an E; "other: <message>" for
// any other exception; "<no failure>" when it returns normally.
template<typename E = std::exception, typename Run>
QString failureText(Run &&run)
{
    try {
        std::forward<Run>(run)();
    } catch (const std::exception &error) {
        const QString message = QString::fromUtf8(error.what());
        if constexpr (std::is_same_v<E, std::exception>)
            return message;
        else
            return dynamic_cast<const E *>(&error) ? message : QString(u"other: " + message);
    }
    return QStringLiteral("<no failure>");
}

// The failure text of a task, run to its end.
template<typename E = std::exception, typename T>
QString failureOf(Task<T> &&task)
{
    return failureText<E>([&task] { await(std::move(task)); });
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
