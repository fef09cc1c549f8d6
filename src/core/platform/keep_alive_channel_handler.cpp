#include "core/platform/keep_alive_channel_handler.h"

#include "core/utils/argument_error.h"

namespace qavi {

KeepAliveChannelHandler::KeepAliveChannelHandler(Inhibitor inhibitor) : m_inhibitor(std::move(inhibitor))
{
    if (!m_inhibitor)
        throw ArgumentError(QStringLiteral("inhibitor"), QStringLiteral("must not be empty"));
}

Task<MethodResult> KeepAliveChannelHandler::handle(MethodCall call)
{
    if (call.method != kSetActive)
        co_return MethodResult::notImplemented();
    const bool active = call.boolArgument(QStringLiteral("active")).value_or(false);
    // A copy, so that the call completes even if the handler is replaced meanwhile.
    const Inhibitor inhibitor = m_inhibitor;
    try {
        co_await inhibitor(active);
    } catch (const std::exception &error) {
        // The application side logs this and carries on without the lock.
        co_return MethodResult::error(QStringLiteral("inhibit_failed"), QString::fromUtf8(error.what()));
    }
    co_return MethodResult::success();
}

} // namespace qavi
