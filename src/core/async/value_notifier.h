#pragma once

#include <QObject>

#include <utility>

namespace qavi {

// Signal half of ValueNotifier (templates cannot declare signals).
class ValueNotifierBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void changed();
};

// Published state: owns a value and emits changed() only when a new value differs from it.
template<typename T>
class ValueNotifier : public ValueNotifierBase {
public:
    explicit ValueNotifier(T initial = T{}, QObject *parent = nullptr)
        : ValueNotifierBase(parent), m_value(std::move(initial))
    {
    }

    const T &value() const { return m_value; }

    // Returns whether the value changed (and changed() was emitted).
    bool set(T value)
    {
        if (value == m_value)
            return false;
        m_value = std::move(value);
        Q_EMIT changed();
        return true;
    }

private:
    T m_value;
};

} // namespace qavi
