#pragma once

#include <QString>

#include <stdexcept>

namespace qavi {

// A caller passed an unacceptable argument: `name` is the argument, `message` says why.
class ArgumentError : public std::invalid_argument {
public:
    ArgumentError(QString name, QString message)
        : std::invalid_argument(QString(u"Invalid argument (" + name + u"): " + message).toStdString()),
          m_name(std::move(name)), m_message(std::move(message))
    {
    }
    const QString &name() const { return m_name; }
    const QString &message() const { return m_message; }

private:
    QString m_name;
    QString m_message;
};

// An operation was used in a state that does not allow it.
class StateError : public std::logic_error {
public:
    explicit StateError(const QString &message) : std::logic_error(message.toStdString()) {}
};

} // namespace qavi
