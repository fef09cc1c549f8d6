#pragma once

#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/pairing/domain/login_repository.h"
#include "features/pairing/domain/login_state.h"

#include <QPointer>

#include <memory>

namespace qavi {

class Clock;
class DeviceTokenController;
class OnboardingSession;
class PairedDeviceController;

// Staff sign-in and zone choice: signs in with a customer account, offers the branches and zones
// of the customer, proposes the player's name and registers it. On success it stores the
// paired-device record, forgets the staff access token, then stores the device token (which the
// router follows away from sign-in). The access token lives only in the onboarding session and
// is cleared when the attempt fails, is reset, or the controller is disposed. Lives as long as
// the sign-in screen; answers that arrive after disposal are dropped without publishing or storing.
class LoginController final : public ValueNotifier<LoginState> {
    Q_OBJECT
public:
    // Borrows the session, controllers and clock (they outlive it); owns the repository.
    LoginController(std::unique_ptr<DeviceLoginRepository> repository, OnboardingSession &session,
                    PairedDeviceController &pairedDevices, DeviceTokenController &tokens, const Clock &clock,
                    QObject *parent = nullptr);
    ~LoginController() override;

    const LoginState &state() const { return value(); }

    // The screen passes the e-mail trimmed and the password exactly as typed.
    void submit(const QString &email, const QString &password);
    void selectBranch(const QString &branchId);
    // An empty id is ignored.
    void selectZone(const QString &zoneId);
    // Registers the player under the trimmed name when it and the chosen zone are non-empty.
    void confirmName(const QString &name);
    // Back to the branch or zone choice, by the same rules as after sign-in.
    void back();
    // Forgets the sign-in and returns to the empty form.
    void reset();
    // The screen is gone: the access token is forgotten and nothing more is published or stored.
    void dispose();
    bool isDisposed() const { return m_disposed; }

private:
    static Task<> submitFlow(QPointer<LoginController> self, QString email, QString password);
    static Task<> registerFlow(QPointer<LoginController> self, QString zoneId, QString name);
    void routeIntoSelection();
    void enterZoneStep(const QString &branchId);
    void fail(const QString &message);

    // Shared with the calls in flight, which may end after the controller is gone.
    std::shared_ptr<DeviceLoginRepository> m_repository;
    OnboardingSession &m_session;
    PairedDeviceController &m_pairedDevices;
    DeviceTokenController &m_tokens;
    const Clock &m_clock;
    QList<ZoneOption> m_zones;
    QList<BranchOption> m_branches;
    bool m_disposed = false;
};

} // namespace qavi
