/*
 * Builds the failure's what() text from the attempted state and the cause, before the cause is
 * moved into its member.
 */
#include "features/settings/domain/os_autostart.h"

namespace qavi {

OsAutostartFailure::OsAutostartFailure(bool attempted, QString cause)
    : std::runtime_error(QStringLiteral("OsAutostartFailure(attempted: %1, cause: %2)")
                             .arg(attempted ? QStringLiteral("true") : QStringLiteral("false"), cause)
                             .toStdString()),
      m_attempted(attempted), m_cause(std::move(cause))
{
}

} // namespace qavi
