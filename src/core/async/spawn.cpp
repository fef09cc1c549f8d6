/*
 * Sorts an exception that escaped background work by rethrowing it: a cancellation is dropped,
 * anything else becomes one error record.
 */
#include "core/async/spawn.h"

#include "core/async/errors.h"
#include "core/logging/app_logger.h"

namespace qavi::detail {

void reportEscapedException(const QString &tag, std::exception_ptr error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled &) {
        // Cancelled work is not a fault.
    } catch (...) {
        // Building the strings or logging may throw too, and an exception leaving this noexcept
        // function would end the process.
        try {
            Log::error(QStringLiteral("app.crash"), QStringLiteral("Unhandled error in background work: ") + tag,
                       describeException(std::current_exception()));
        } catch (...) {
        }
    }
}

} // namespace qavi::detail
