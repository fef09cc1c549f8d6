#pragma once

#include "features/pairing/domain/login_repository.h"

#include <optional>

namespace qavi {

enum class LoginStatus {
    idle,
    submitting,
    selectingBranch,
    selectingZone,
    namingDevice,
    emptyZones,
    registering,
    success,
    error,
};

// The sign-in screen's state. Nothing of it is persisted.
struct LoginState {
    // The error message of a registration refused because the zone has no free device place.
    static inline const QString kZoneFull = QStringLiteral("zoneFull");

    LoginStatus status = LoginStatus::idle;
    QList<BranchOption> branches;   // only in selectingBranch
    QList<ZoneOption> zones;        // only in selectingZone
    QString selectedZoneId;
    QString deviceName;             // the proposed name
    bool hasMultipleZones = false;
    std::optional<QString> errorMessage;

    bool operator==(const LoginState &) const = default;

    // The state of `status` with every other field empty.
    static LoginState of(LoginStatus status)
    {
        LoginState state;
        state.status = status;
        return state;
    }

    // Keeps every other field; always replaces the error message.
    LoginState copyWith(LoginStatus newStatus, std::optional<QString> newErrorMessage = std::nullopt) const
    {
        LoginState next = *this;
        next.status = newStatus;
        next.errorMessage = std::move(newErrorMessage);
        return next;
    }
};

} // namespace qavi
