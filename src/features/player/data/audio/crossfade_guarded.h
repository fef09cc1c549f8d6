#pragma once

// Shared by the crossfade coordinator's source files.

#include "core/async/task.h"
#include "core/logging/app_logger.h"

#include <QString>

namespace qavi::crossfade_detail {

inline const QString kCrossfadeTag = QStringLiteral("player.crossfade");

// Runs a clean-up step and waits; a failure is logged as "<label> failed" and not passed on.
// Takes the logger by value: the caller may be gone when the step ends.
inline Task<> runGuarded(Task<> action, QString label, ScopedAppLogger logger)
{
    try {
        co_await action;
    } catch (...) {
        logger.warn(kCrossfadeTag, label + u" failed", describeException(std::current_exception()));
    }
}

} // namespace qavi::crossfade_detail
