/*
 * Leads a staff member from sign-in through the choice of branch and zone to a registered device,
 * publishing each step as a LoginState. submit() loads branches and zones once; the selection
 * steps and back() then work on those stored lists without a call, and confirmName() starts the
 * registration. The onboarding session carries the staff token from login until the pairing record
 * is saved, and failure, reset and disposal clear it too. Both flows are coroutines that recheck
 * the controller after each await.
 */
#include "features/pairing/domain/login_controller.h"

#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/network/connect_error.h"
#include "core/network/onboarding_session.h"
#include "core/platform/platform_identity.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"

#include <algorithm>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("pairing.login");

} // namespace

LoginController::LoginController(std::unique_ptr<DeviceLoginRepository> repository, OnboardingSession &session,
                                 PairedDeviceController &pairedDevices, DeviceTokenController &tokens,
                                 const Clock &clock, QObject *parent)
    : ValueNotifier(LoginState{}, parent), m_repository(std::move(repository)), m_session(session),
      m_pairedDevices(pairedDevices), m_tokens(tokens), m_clock(clock)
{
}

LoginController::~LoginController()
{
    dispose();
}

// Runs once. The destructor calls it again after an explicit dispose(), and the early return keeps
// that second call from clearing a session that has since been given a new token.
void LoginController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_session.clear();
}

void LoginController::submit(const QString &email, const QString &password)
{
    if (m_disposed)
        return;
    spawn(submitFlow(QPointer<LoginController>(this), email, password), kTag);
}

Task<> LoginController::submitFlow(QPointer<LoginController> self, QString email, QString password)
{
    // A copy of the shared pointer keeps the repository alive across the awaits, even if the
    // controller is destroyed during one of them.
    const auto repository = self->m_repository;
    self->set(LoginState::of(LoginStatus::submitting));
    try {
        auto signIn = repository->login(email, password);
        const LoginResult login = co_await std::move(signIn);
        // The controller may be gone or disposed by now. Stopping here also keeps the token out of
        // a session that dispose() has already cleared.
        if (!self || self->m_disposed)
            co_return;
        // From here on the calls below carry the staff token.
        self->m_session.setAccessToken(login.accessToken);

        auto branchList = repository->listBranches(login.customerId);
        const QList<BranchOption> branches = co_await std::move(branchList);
        if (!self || self->m_disposed)
            co_return;
        auto zoneList = repository->listZones(login.customerId);
        QList<ZoneOption> zones = co_await std::move(zoneList);
        if (!self || self->m_disposed)
            co_return;
        self->m_zones = zones;

        // Without a zone there is nothing to register the device in, so the sign-in ends here and
        // the staff token is dropped.
        if (zones.isEmpty()) {
            self->m_session.clear();
            self->set(LoginState::of(LoginStatus::emptyZones));
            co_return;
        }
        // Offers only branches that lead somewhere. With branches A, B and C and zones in A and C
        // alone, B is left out.
        QList<BranchOption> offered;
        for (const auto &branch : branches) {
            const bool hasZone = std::any_of(zones.cbegin(), zones.cend(),
                                             [&branch](const ZoneOption &zone) { return zone.branchId == branch.id; });
            if (hasZone)
                offered << branch;
        }
        self->m_branches = offered;
        self->routeIntoSelection();
    } catch (const std::exception &error) {
        if (!self || self->m_disposed)
            co_return;
        Log::warn(kTag, QStringLiteral("Staff sign-in failed"), QString::fromUtf8(error.what()));
        self->fail(QString::fromUtf8(error.what()));
    }
}

// Skips the branch question when there is no real choice. Two or more branches are shown, a single
// one is taken as chosen, and with none, as when no zone matches a listed branch, the empty id
// means no filter.
void LoginController::routeIntoSelection()
{
    if (m_branches.size() >= 2) {
        LoginState next = LoginState::of(LoginStatus::selectingBranch);
        next.branches = m_branches;
        set(next);
        return;
    }
    enterZoneStep(m_branches.isEmpty() ? QString() : m_branches.first().id);
}

// Narrows the stored zones to the branch, or keeps them all for an empty id. A single match goes
// straight to naming: with three zones of which one is in the chosen branch, the zone list is
// never shown.
void LoginController::enterZoneStep(const QString &branchId)
{
    QList<ZoneOption> candidates;
    for (const auto &zone : m_zones) {
        if (branchId.isEmpty() || zone.branchId == branchId)
            candidates << zone;
    }
    if (candidates.size() == 1) {
        selectZone(candidates.first().id);
        return;
    }
    LoginState next = LoginState::of(LoginStatus::selectingZone);
    next.zones = candidates;
    set(next);
}

void LoginController::selectBranch(const QString &branchId)
{
    if (m_disposed)
        return;
    enterZoneStep(branchId);
}

void LoginController::selectZone(const QString &zoneId)
{
    if (m_disposed || zoneId.isEmpty())
        return;
    // Starts from a fresh state, so an error or list from an earlier step is not carried along.
    // The client name is only a first suggestion for the form.
    LoginState next = LoginState::of(LoginStatus::namingDevice);
    next.selectedZoneId = zoneId;
    next.deviceName = QString::fromLatin1(platform::kClientName);
    // Counted over every zone of the customer, not only the chosen branch's.
    next.hasMultipleZones = m_zones.size() > 1;
    set(next);
}

// Repeats the routing over the stored lists and keeps the session, so no new sign-in is needed.
// With one branch and one zone it arrives at the naming step again.
void LoginController::back()
{
    if (m_disposed)
        return;
    routeIntoSelection();
}

void LoginController::reset()
{
    if (m_disposed)
        return;
    m_session.clear();
    m_zones.clear();
    m_branches.clear();
    set(LoginState{});
}

// The zone comes from the state that selectZone() published, so a call before a zone is chosen
// does nothing. The name is sent without surrounding spaces, and one made of spaces alone is
// refused.
void LoginController::confirmName(const QString &name)
{
    const QString trimmed = name.trimmed();
    const QString zoneId = state().selectedZoneId;
    if (m_disposed || trimmed.isEmpty() || zoneId.isEmpty())
        return;
    spawn(registerFlow(QPointer<LoginController>(this), zoneId, trimmed), kTag);
}

Task<> LoginController::registerFlow(QPointer<LoginController> self, QString zoneId, QString name)
{
    const auto repository = self->m_repository;
    // Copies the state instead of starting a new one, so the chosen zone is still there if the
    // form has to come back.
    self->set(self->state().copyWith(LoginStatus::registering));
    try {
        auto registration = repository->registerDevice(QString::fromLatin1(platform::kAppVersion), name,
                                                               QString::fromLatin1(platform::kPlatformId), zoneId);
        const PairedDevice device = co_await std::move(registration);
        if (!self || self->m_disposed)
            co_return;
        // The pairing record is stored before the token, so whatever reacts to the new token can
        // already find the device it belongs to.
        auto record = self->m_pairedDevices.save(device.toInfo(self->m_clock.utcNow()));
        co_await std::move(record);
        if (!self || self->m_disposed)
            co_return;
        // The transport prefers the staff token while a sign-in is under way. Clearing it before
        // the device token is saved lets calls made from then on use the device's own credential.
        self->m_session.clear();
        auto token = self->m_tokens.save(device.deviceToken);
        co_await std::move(token);
        if (!self || self->m_disposed)
            co_return;
        self->set(self->state().copyWith(LoginStatus::success));
    } catch (const ConnectError &error) {
        if (!self || self->m_disposed)
            co_return;
        // Only this code keeps the sign-in open. Other errors go through fail(), after which the
        // user has to sign in again.
        if (error.code() == ConnectCode::resourceExhausted) {
            // The zone is full: back to the name form; the sign-in and the choices stay, so
            // another zone can be chosen without signing in again.
            self->set(self->state().copyWith(LoginStatus::namingDevice, LoginState::kZoneFull));
            co_return;
        }
        Log::warn(kTag, QStringLiteral("Registering the device failed"), QString::fromUtf8(error.what()));
        self->fail(QString::fromUtf8(error.what()));
    } catch (const std::exception &error) {
        if (!self || self->m_disposed)
            co_return;
        Log::warn(kTag, QStringLiteral("Registering the device failed"), QString::fromUtf8(error.what()));
        self->fail(QString::fromUtf8(error.what()));
    }
}

// Clears the session before publishing, so listeners that react to the error state no longer find
// a staff token.
void LoginController::fail(const QString &message)
{
    m_session.clear();
    LoginState next = LoginState::of(LoginStatus::error);
    next.errorMessage = message;
    set(next);
}

} // namespace qavi
