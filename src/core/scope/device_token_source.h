#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace qavi {

// What is known about the device token: still loading, could not be read, or read (a token or
// none). An empty token counts as none.
class DeviceTokenState {
public:
    enum class Phase { loading, failed, ready };

    static DeviceTokenState loading() { return DeviceTokenState(Phase::loading, std::nullopt); }
    static DeviceTokenState failed() { return DeviceTokenState(Phase::failed, std::nullopt); }
    static DeviceTokenState ready(std::optional<QString> token) { return DeviceTokenState(Phase::ready, std::move(token)); }

    Phase phase() const { return m_phase; }
    // The token when read and non-empty; none otherwise.
    std::optional<QString> token() const
    {
        if (m_phase == Phase::ready && m_token && !m_token->isEmpty())
            return m_token;
        return std::nullopt;
    }
    bool hasToken() const { return token().has_value(); }

    bool operator==(const DeviceTokenState &) const = default;

private:
    DeviceTokenState(Phase phase, std::optional<QString> token) : m_phase(phase), m_token(std::move(token)) {}

    Phase m_phase;
    std::optional<QString> m_token;
};

// The device token as the router and the device scope follow it. The keychain-backed token
// controller implements it (through a small adapter); start-up and tests use DeviceTokenValue.
class DeviceTokenSource {
public:
    virtual ~DeviceTokenSource() = default;

    virtual DeviceTokenState deviceTokenState() const = 0;

    // Calls `onChange` after every change of the state, for as long as `context` lives.
    virtual QMetaObject::Connection subscribe(QObject *context, std::function<void()> onChange) = 0;
};

// A token state set from outside.
class DeviceTokenValue final : public QObject, public DeviceTokenSource {
    Q_OBJECT
public:
    explicit DeviceTokenValue(DeviceTokenState initial = DeviceTokenState::loading(), QObject *parent = nullptr)
        : QObject(parent), m_state(std::move(initial))
    {
    }

    DeviceTokenState deviceTokenState() const override { return m_state; }
    QMetaObject::Connection subscribe(QObject *context, std::function<void()> onChange) override
    {
        return connect(this, &DeviceTokenValue::changed, context, std::move(onChange));
    }

    // Publishes `state`; changed() only when it differs.
    void set(DeviceTokenState state)
    {
        if (state == m_state)
            return;
        m_state = std::move(state);
        Q_EMIT changed();
    }

Q_SIGNALS:
    void changed();

private:
    DeviceTokenState m_state;
};

} // namespace qavi
