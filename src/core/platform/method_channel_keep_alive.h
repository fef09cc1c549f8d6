#pragma once

#include "core/network/keep_alive_channel.h"
#include "core/platform/method_channel.h"

namespace qavi {

// The app's call of the keep-alive channel through the platform channel registry.
class MethodChannelKeepAlive final : public KeepAliveChannel {
public:
    // Borrows the registry, which outlives it.
    explicit MethodChannelKeepAlive(MethodChannelRegistry &registry)
        : m_channel(registry, QString::fromLatin1(kChannelName))
    {
    }

    Task<> setActive(bool active) override
    {
        // Built before the co_await: GCC 12 may destroy temporaries of a co_await expression twice.
        auto call = m_channel.invokeMethod(QString::fromLatin1(kMethod), QVariantMap{{QStringLiteral("active"), active}});
        co_await std::move(call);
    }

private:
    MethodChannel m_channel;
};

} // namespace qavi
