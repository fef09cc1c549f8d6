/*
 * Forwards the wanted activity to the channel and turns an exception from it into a warning, so
 * awaiting callers continue normally.
 */
#include "core/network/pairing_keepalive.h"

#include "core/logging/app_logger.h"

namespace qavi {

Task<> PairingKeepalive::setActive(bool active)
{
    std::exception_ptr failure;
    try {
        co_await m_channel.setActive(active);
    } catch (...) {
        // Keeps the exception alive beyond the handler, for describeException() below.
        failure = std::current_exception();
    }
    if (failure) {
        Log::warn(QStringLiteral("pairing.keepalive"),
                  QStringLiteral("keepalive setActive(%1) failed (continuing without it)")
                      .arg(active ? QStringLiteral("true") : QStringLiteral("false")),
                  describeException(failure));
    }
}

} // namespace qavi
