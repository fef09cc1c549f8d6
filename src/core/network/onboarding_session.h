#pragma once

#include "core/async/value_notifier.h"

#include <QString>

#include <optional>

namespace qavi {

// The staff access token of a sign-in in progress, in memory only (never persisted). The sign-in
// flow sets it from the login answer and clears it when the staff flow ends. Lives for the process.
class OnboardingSession final : public ValueNotifier<std::optional<QString>> {
public:
    explicit OnboardingSession(QObject *parent = nullptr) : ValueNotifier(std::nullopt, parent) {}

    const std::optional<QString> &accessToken() const { return value(); }
    void setAccessToken(QString token) { set(std::move(token)); }
    void clear() { set(std::nullopt); }
};

} // namespace qavi
