#pragma once

#include "core/async/task.h"

#include <QString>

#include <exception>

namespace qavi {

namespace detail {
// Logs an exception that escaped fire-and-forget work under "app.crash"; cancellation is silent.
void reportEscapedException(const QString &tag, std::exception_ptr error) noexcept;
} // namespace detail

// Starts fire-and-forget work. The task runs to its end on its own; whatever it throws is
// logged with `tag`, never lost and never fatal.
template<typename T>
void spawn(Task<T> task, QString tag)
{
    [](Task<T> work, QString label) -> Task<> {
        try {
            co_await work;
        } catch (...) {
            detail::reportEscapedException(label, std::current_exception());
        }
    }(std::move(task), std::move(tag));
}

} // namespace qavi
