#pragma once

#include "core/async/task.h"

#include <QHash>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qavi {

// The names of the platform channels. Nothing else spells them.
namespace channels {
inline constexpr QStringView kKeepAlive = u"co.qavi.music/keepalive";
inline constexpr QStringView kAudioOutput = u"co.qavi.music/audio_output";
inline constexpr QStringView kOsAutostart = u"co.qavi.music/os_autostart";
// The playback host's recovery keys (provisioning of players).
inline constexpr QStringView kRecoveryKey = u"co.qavi.music/recovery_key";
} // namespace channels

// One call on a channel: a method name (matched exactly) and an optional argument, which is a
// map with text keys when the caller follows the channel's contract.
struct MethodCall {
    QString method;
    QVariant arguments;

    // The argument as a map, or none when it is not one.
    std::optional<QVariantMap> argumentMap() const;
    // The boolean under `key` of the argument map, or none when the argument is not a map, the
    // key is missing or its value is not a boolean (no conversions: "true" and 1 are not booleans).
    std::optional<bool> boolArgument(const QString &key) const;
};

// The answer to one call: a value (possibly none), an error, or "not implemented".
class MethodResult {
public:
    enum class Kind { success, error, notImplemented };

    static MethodResult success(QVariant value = {});
    static MethodResult error(QString code, QString message, QVariant details = {});
    static MethodResult notImplemented();

    Kind kind() const { return m_kind; }
    bool isSuccess() const { return m_kind == Kind::success; }
    const QVariant &value() const { return m_value; }
    const QString &errorCode() const { return m_code; }
    const QString &errorMessage() const { return m_message; }
    const QVariant &errorDetails() const { return m_details; }

private:
    MethodResult(Kind kind, QVariant value, QString code, QString message, QVariant details);

    Kind m_kind;
    QVariant m_value;
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// A handler answers every call exactly once by completing its task.
using MethodCallHandler = std::function<Task<MethodResult>(MethodCall call)>;
// Hears what the platform tells of its own accord on a channel (an output added or removed).
using PlatformEventListener = std::function<void(const QString &event)>;

// The in-process registry of the platform channels: the program registers the platform's
// handlers under their channel names, and the application logic reaches the platform only
// through invoke(). Tests register fakes. Everything runs on the main thread.
class MethodChannelRegistry {
public:
    MethodChannelRegistry() = default;
    MethodChannelRegistry(const MethodChannelRegistry &) = delete;
    MethodChannelRegistry &operator=(const MethodChannelRegistry &) = delete;

    // Installs or replaces the handler of `channel`; an empty handler removes it. A handler
    // borrows whatever it captures, which must outlive the registration.
    void setHandler(const QString &channel, MethodCallHandler handler);
    bool hasHandler(const QString &channel) const;

    // Answers the call: with the handler's answer, "not implemented" when the channel has no
    // handler, or an error "handler_failed" when the handler broke its promise not to throw.
    Task<MethodResult> invoke(QString channel, MethodCall call);

    // Listens to the events of `channel` until removed by the returned id.
    std::uint64_t addEventListener(const QString &channel, PlatformEventListener listener);
    void removeEventListener(std::uint64_t id);
    // The platform's side: tells the listeners of `channel`, in the order they were added. A
    // listener may remove itself or another meanwhile.
    void sendEvent(const QString &channel, const QString &event);

private:
    struct EventListener {
        std::uint64_t id;
        QString channel;
        PlatformEventListener callback;
    };
    QHash<QString, MethodCallHandler> m_handlers;
    std::vector<EventListener> m_eventListeners;
    std::uint64_t m_lastEventListener = 0;
};

// The platform answered a call with an error.
class PlatformChannelError : public std::runtime_error {
public:
    PlatformChannelError(QString code, QString message, QVariant details);
    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    const QVariant &details() const { return m_details; }

private:
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// The platform has no handler for the channel or does not know the method.
class MissingPlatformHandler : public std::runtime_error {
public:
    MissingPlatformHandler(const QString &channel, const QString &method);
};

// The application side of one channel: calls that answer a value or throw.
class MethodChannel {
public:
    // Borrows the registry, which outlives the channel.
    MethodChannel(MethodChannelRegistry &registry, QString name);

    const QString &name() const { return m_name; }

    // The success value; throws PlatformChannelError or MissingPlatformHandler.
    Task<QVariant> invokeMethod(QString method, QVariant arguments = {});

private:
    MethodChannelRegistry &m_registry;
    QString m_name;
};

} // namespace qavi
