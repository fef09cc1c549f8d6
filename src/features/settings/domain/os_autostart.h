#pragma once

#include "core/async/task.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace qavi {

enum class OsAutostartStatus { enabled, requiresApproval, disabled };

// Why launch at login cannot be offered: the desktop's autostart folder cannot be written, or the
// platform has no way at all.
enum class OsAutostartUnavailableReason { autostartFolderUnwritable, mobileHost };

struct OsAutostartCapability {
    std::optional<OsAutostartUnavailableReason> reason;
    bool operator==(const OsAutostartCapability &) const = default;
};

struct OsAutostartState {
    OsAutostartCapability capability;
    OsAutostartStatus status = OsAutostartStatus::disabled;

    OsAutostartState withStatus(OsAutostartStatus newStatus) const { return {capability, newStatus}; }
    bool operator==(const OsAutostartState &) const = default;
};

// The system refused to change the registration.
class OsAutostartFailure : public std::runtime_error {
public:
    OsAutostartFailure(bool attempted, QString cause);
    bool attempted() const { return m_attempted; }
    const QString &cause() const { return m_cause; }

private:
    bool m_attempted;
    QString m_cause;
};

// The platform's launch-at-login registration.
class OsAutostartGateway {
public:
    virtual ~OsAutostartGateway() = default;
    virtual Task<OsAutostartCapability> capability() = 0;
    virtual Task<OsAutostartStatus> status() = 0;
    // Fails with OsAutostartFailure when the system refuses.
    virtual Task<> setEnabled(bool enabled) = 0;
    // Opens the desktop's startup settings; true when it could.
    virtual Task<bool> openSystemLoginItems() = 0;
};

} // namespace qavi
