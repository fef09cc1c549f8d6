#pragma once

#include <QString>

#include <optional>
#include <variant>

namespace qavi {

// The state of a value that is obtained asynchronously: loading (possibly with the previous
// value still shown), data, or an error (with the last good value, if any).
template<typename T>
class AsyncValue {
public:
    struct Loading {
        std::optional<T> previous;
        bool operator==(const Loading &) const = default;
    };
    struct Error {
        QString message;
        std::optional<T> previous;
        bool operator==(const Error &) const = default;
    };

    static AsyncValue loading(std::optional<T> previous = std::nullopt) { return AsyncValue(Loading{std::move(previous)}); }
    static AsyncValue data(T value) { return AsyncValue(std::move(value)); }
    static AsyncValue error(QString message, std::optional<T> previous = std::nullopt)
    {
        return AsyncValue(Error{std::move(message), std::move(previous)});
    }

    bool isLoading() const { return std::holds_alternative<Loading>(m_state); }
    bool hasData() const { return std::holds_alternative<T>(m_state); }
    bool hasError() const { return std::holds_alternative<Error>(m_state); }

    // The data, or the previous value while loading or after an error.
    const T *valueOrPrevious() const
    {
        if (auto *value = std::get_if<T>(&m_state))
            return value;
        if (auto *loading = std::get_if<Loading>(&m_state))
            return loading->previous ? &*loading->previous : nullptr;
        const auto &error = std::get<Error>(m_state);
        return error.previous ? &*error.previous : nullptr;
    }
    QString errorMessage() const { return hasError() ? std::get<Error>(m_state).message : QString(); }

    bool operator==(const AsyncValue &) const = default;

private:
    template<typename S>
    explicit AsyncValue(S state) : m_state(std::move(state)) {}
    std::variant<Loading, T, Error> m_state;
};

} // namespace qavi
