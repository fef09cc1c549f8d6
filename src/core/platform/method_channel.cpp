/*
 * Carries calls from the application to the platform's handlers, and events back to listeners,
 * within one process. MethodChannel::invokeMethod() packs the method and argument into a
 * MethodCall, the registry finds the handler by channel name and awaits its task, and the calling
 * side turns the MethodResult into a value or an exception. A channel has at most one handler but
 * may have many listeners, which sendEvent() calls one after another without collecting an answer.
 */
#include "core/platform/method_channel.h"

#include "core/logging/app_logger.h"

#include <algorithm>

namespace qavi {

std::optional<QVariantMap> MethodCall::argumentMap() const
{
    // Compares the stored type itself, because toMap() would turn an unsuitable value into an
    // empty map and convert a QVariantHash; both count as "not a map" here.
    if (arguments.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return arguments.toMap();
}

std::optional<bool> MethodCall::boolArgument(const QString &key) const
{
    const auto map = argumentMap();
    if (!map)
        return std::nullopt;
    const auto it = map->constFind(key);
    // The end check comes first: the iterator of a missing key must not be dereferenced.
    if (it == map->constEnd() || it->typeId() != QMetaType::Bool)
        return std::nullopt;
    return it->toBool();
}

MethodResult::MethodResult(Kind kind, QVariant value, QString code, QString message, QVariant details)
    : m_kind(kind), m_value(std::move(value)), m_code(std::move(code)), m_message(std::move(message)),
      m_details(std::move(details))
{
}

MethodResult MethodResult::success(QVariant value)
{
    return MethodResult(Kind::success, std::move(value), {}, {}, {});
}

MethodResult MethodResult::error(QString code, QString message, QVariant details)
{
    return MethodResult(Kind::error, {}, std::move(code), std::move(message), std::move(details));
}

MethodResult MethodResult::notImplemented()
{
    return MethodResult(Kind::notImplemented, {}, {}, {}, {});
}

void MethodChannelRegistry::setHandler(const QString &channel, MethodCallHandler handler)
{
    // Only non-empty functions are stored, so invoke() can call whatever it finds without testing
    // it.
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

bool MethodChannelRegistry::hasHandler(const QString &channel) const
{
    return m_handlers.contains(channel);
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once it suspends.
Task<MethodResult> MethodChannelRegistry::invoke(QString channel, MethodCall call)
{
    const auto it = m_handlers.constFind(channel);
    if (it == m_handlers.constEnd())
        co_return MethodResult::notImplemented();
    // A copy: the handler may be replaced while this call is in flight.
    const MethodCallHandler handler = *it;
    // Covers both the call and the await, so an exception thrown before the handler has returned
    // its task also becomes an error answer.
    try {
        co_return co_await handler(std::move(call));
    } catch (const std::exception &error) {
        Log::error(QStringLiteral("platform.channel"), QStringLiteral("A platform channel handler failed"),
                   QString::fromUtf8(error.what()));
        co_return MethodResult::error(QStringLiteral("handler_failed"), QString::fromUtf8(error.what()));
    }
}

std::uint64_t MethodChannelRegistry::addEventListener(const QString &channel, PlatformEventListener listener)
{
    // Ids count up from 1 and are not reused after a removal, so an old id cannot remove a later
    // listener. Appending keeps the order that sendEvent() promises.
    m_eventListeners.push_back({++m_lastEventListener, channel, std::move(listener)});
    return m_lastEventListener;
}

void MethodChannelRegistry::removeEventListener(std::uint64_t id)
{
    std::erase_if(m_eventListeners, [id](const EventListener &listener) { return listener.id == id; });
}

void MethodChannelRegistry::sendEvent(const QString &channel, const QString &event)
{
    // Ids are collected before any callback runs, because callbacks may change the vector. With
    // listeners 1, 2 and 3 on the channel, if 1 removes 2 and adds 4, this event reaches 1 and 3
    // but not 4.
    std::vector<std::uint64_t> ids;
    for (const EventListener &listener : m_eventListeners)
        if (listener.channel == channel)
            ids.push_back(listener.id);
    for (const std::uint64_t id : ids) {
        // Looked up again: an earlier listener may have removed it.
        const auto found = std::find_if(m_eventListeners.begin(), m_eventListeners.end(),
                                        [id](const EventListener &listener) { return listener.id == id; });
        if (found == m_eventListeners.end())
            continue;
        // A copy, because a callback that removes itself or adds a listener could destroy or move
        // the stored function while it runs.
        const PlatformEventListener callback = found->callback;
        callback(event);
    }
}

namespace {
std::string platformErrorText(const QString &code, const QString &message)
{
    const QString text = u"PlatformChannelError(" % code % u", " % message % u')';
    return text.toStdString();
}
} // namespace

// The base class is initialized first, so its text is built before code and message are moved into
// the members.
PlatformChannelError::PlatformChannelError(QString code, QString message, QVariant details)
    : std::runtime_error(platformErrorText(code, message)), m_code(std::move(code)), m_message(std::move(message)),
      m_details(std::move(details))
{
}

MissingPlatformHandler::MissingPlatformHandler(const QString &channel, const QString &method)
    : std::runtime_error(QString(u"No implementation found for method " % method % u" on channel " % channel)
                             .toStdString())
{
}

MethodChannel::MethodChannel(MethodChannelRegistry &registry, QString name)
    : m_registry(registry), m_name(std::move(name))
{
}

Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments)
{
    // Copies: the channel object may be gone when the answer arrives.
    const QString channelName = m_name;
    // Taken before the move below empties `method`; the exception at the end still needs the name.
    const QString methodName = method;
    MethodCall call{std::move(method), std::move(arguments)};
    // Built apart from the co_await: GCC 12 may destroy argument temporaries of an awaited call twice.
    auto answer = m_registry.invoke(channelName, std::move(call));
    const auto result = co_await std::move(answer);
    switch (result.kind()) {
    case MethodResult::Kind::success:
        co_return result.value();
    case MethodResult::Kind::error:
        throw PlatformChannelError(result.errorCode(), result.errorMessage(), result.errorDetails());
    case MethodResult::Kind::notImplemented:
        // Leaves the switch for the throw below, so a missing handler and an unknown method end in
        // the same exception.
        break;
    }
    throw MissingPlatformHandler(channelName, methodName);
}

} // namespace qavi
