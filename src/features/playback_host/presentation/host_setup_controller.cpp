/*
 * Drives the setup screens as a state machine: a step and its data live in m_state, and each user
 * action checks its preconditions, calls the port and writes the next state. Actions that change
 * the host run as a Now coroutine inside guarded, which holds the busy flag and turns a thrown
 * failure into an issue. Pairing polls, listen tests and automatic upgrade attempts run beside it
 * with their own flags and timers. Since the controller can be deleted or disposed during an
 * await, continuations test live before touching members. The port must outlive the controller,
 * whose destructor still calls it.
 */
#include "features/playback_host/presentation/host_setup_controller.h"

#include "core/async/spawn.h"
#include "core/logging/app_logger.h"

#include <QStringList>

#include <algorithm>

namespace qavi {

namespace {

const QString kProvisioningTag = QStringLiteral("playback_host.provisioning");
const QString kStartupTag = QStringLiteral("playback_host.startup");

using Self = QPointer<HostSetupController>;

// The controller still exists and was not disposed: a continuation after a port call may go on.
bool live(const Self &self)
{
    // The QPointer becomes null when the object is destroyed, and isDisposed covers the time
    // between dispose and that. Test this after an await before reading any member, because the
    // coroutine frame can outlive the controller.
    return self && !self->isDisposed();
}

// The fixed location of a pairing approval, else the only option, else none.
std::optional<QString> preferredLocationId(const HostAuthorization &authorization)
{
    // A fixed location wins even when several are listed. Without one, a single listed location is
    // taken, while zero or two and more give none, so the user has to choose.
    if (authorization.fixedLocationId)
        return authorization.fixedLocationId;
    if (authorization.locations.size() == 1)
        return authorization.locations.front().locationId;
    return std::nullopt;
}

bool needsRecovery(const HostSurface &surface)
{
    // Both surfaces open the flow on the recovery step. They differ later: a resuming upgrade also
    // starts timed attempts, and recoveryReasonOf has no reason for it.
    return std::holds_alternative<HostSurfaceRecoveryRequired>(surface)
        || std::holds_alternative<HostSurfaceUpgradeResuming>(surface);
}

// The host offers to set aside an unfinished setup: alone when it cannot be finished, else beside
// its recovery.
bool offersSetAside(const HostSurface &surface)
{
    // guarded uses this to let the recovery page explain a failed recovery instead of an issue.
    const auto *required = std::get_if<HostSurfaceRecoveryRequired>(&surface);
    return required && required->leftover;
}

bool hasLocation(const HostAuthorization &authorization, const std::optional<QString> &locationId)
{
    // The lambda dereferences locationId, so it may run only after the presence test on the left
    // of && below has passed. Keep that order.
    const auto named = [&](const HostLocationOption &option) { return option.locationId == *locationId; };
    return locationId && std::any_of(authorization.locations.begin(), authorization.locations.end(), named);
}

std::optional<HostRecoveryReason> recoveryReasonOf(const HostSurface &surface)
{
    if (const auto *required = std::get_if<HostSurfaceRecoveryRequired>(&surface))
        return required->reason;
    return std::nullopt;
}

// What the log says the user asked for when they start a recovery on this surface.
QString recoveryRequestText(const HostSurface &surface)
{
    // The resuming surface is tested first because it carries no reason. With no reason at all,
    // both comparisons below are false and the general text is used.
    if (std::holds_alternative<HostSurfaceUpgradeResuming>(surface))
        return QStringLiteral("the Customer asked for another attempt at the upgrade of the existing player");
    const std::optional<HostRecoveryReason> reason = recoveryReasonOf(surface);
    if (reason == HostRecoveryReason::upgrade)
        return QStringLiteral("the Customer asked to verify the player carried over from an earlier version");
    if (reason == HostRecoveryReason::manifest)
        return QStringLiteral("the Customer asked to rebuild the setup saved on this computer");
    return QStringLiteral("the Customer asked to continue the unfinished setup");
}

} // namespace

HostSetupController::HostSetupController(HostPresentationPort &port, HostSetupPurpose purpose, Scheduler &scheduler,
                                         QObject *parent)
    : QObject(parent), m_port(port), m_scheduler(scheduler), m_purpose(purpose)
{
    m_state = initialState(port.snapshot(), port.currentAuthorization());
    // A host change replaces only the surface; the step stays, so the user is not moved off a page
    // by a background event. The connection is kept so that dispose can cut it.
    m_snapshots = connect(&port, &HostPresentationPort::changes, this, [this](const HostPresentationSnapshot &snapshot) {
        if (m_disposed)
            return;
        update([&](HostSetupState &state) { state.surface = snapshot.surface(); });
    });
    // Automatic attempts start only when the host is already resuming an upgrade as the flow
    // opens. A surface that changes to it later does not start the timer here.
    if (std::holds_alternative<HostSurfaceUpgradeResuming>(m_state.surface))
        scheduleUpgradeAttempt();
}

HostSetupController::~HostSetupController()
{
    // Runs again harmlessly if the owner has already called dispose, since the disposed flag makes
    // the second call return at once.
    dispose();
}

// ---- state ----

HostSetupState HostSetupController::initialState(const HostPresentationSnapshot &snapshot,
                                                 std::optional<HostAuthorization> authorization) const
{
    // Builds a complete fresh state, used at construction and whenever the flow starts over.
    // Anything not set here returns to its default, so a caller that wants to keep something must
    // copy it over afterwards.
    HostSetupState state;
    state.surface = snapshot.surface();
    state.purpose = m_purpose;
    // Only a player added to a configured host goes on with the account already signed in.
    if (m_purpose == HostSetupPurpose::addDevice)
        state.authorization = std::move(authorization);
    // The order is the priority: a needed recovery comes before a signed-in account. For example,
    // adding a player while signed in opens on the location step, but on recovery if the host asks
    // for one, with the authorization still stored.
    if (needsRecovery(state.surface))
        state.step = HostSetupStep::recovery;
    else if (state.authorization)
        state.step = HostSetupStep::location;
    else if (m_purpose != HostSetupPurpose::initial)
        // Adding a player or changing the mode works on the host that is set up: staff sign in to
        // its customer; the first setup's welcome has nothing to offer there.
        state.step = HostSetupStep::authorize;
    else
        state.step = HostSetupStep::welcome;
    state.existingUsageMode = snapshot.usageMode();
    // A changed mode starts from the mode in use, which can be absent. Then nothing is selected,
    // and reviewModeChange does nothing until the user picks one.
    switch (m_purpose) {
    case HostSetupPurpose::initial:
        state.selectedUsageMode = UsageMode::single;
        break;
    case HostSetupPurpose::addDevice:
        state.selectedUsageMode = UsageMode::multi;
        break;
    case HostSetupPurpose::changeMode:
        state.selectedUsageMode = snapshot.usageMode();
        break;
    }
    // This count is what the single-mode checks compare with later; the change subscription does
    // not refresh it.
    state.existingDeviceCount = int(snapshot.devices().size());
    if (state.authorization) {
        state.selectedLocationId = preferredLocationId(*state.authorization);
        state.deviceName = state.authorization->fixedDeviceName.value_or(QString());
    }
    return state;
}

void HostSetupController::setState(HostSetupState next)
{
    // An equal state returns before the signal, so listeners hear of real changes only.
    if (next == m_state)
        return;
    m_state = std::move(next);
    // Without a code there is nothing to ask about; idle means no timer.
    if (!m_state.pairingChallenge)
        m_pollTimer.cancel();
    Q_EMIT stateChanged();
}

void HostSetupController::raise(HostSetupIssue issue)
{
    // Only the issue changes. The step and the busy flag stay, so a transaction may raise an issue
    // and return normally, and guarded will leave that issue in place.
    update([issue](HostSetupState &state) { state.issue = issue; });
}

HostSetupIssue HostSetupController::issueOf(const std::exception_ptr &error)
{
    // Rethrowing is how the stored exception gets its type back. The pointer must not be null, so
    // callers test it first. Exceptions of other types become the unknown issue.
    try {
        std::rethrow_exception(error);
    } catch (const HostPresentationFailure &failure) {
        return hostSetupIssueOf(failure.kind());
    } catch (...) {
        return HostSetupIssue::unknown;
    }
}

Task<> HostSetupController::guarded(std::function<Task<>()> transaction, bool recovering)
{
    // One transaction runs at a time; a second request is dropped without an issue. Code already
    // inside a transaction must therefore call the Now methods directly, because a nested guarded
    // would do nothing.
    if (m_state.busy)
        co_return;
    update([](HostSetupState &state) {
        state.busy = true;
        state.issue.reset();
    });
    // The pointer lives in the coroutine frame, so it can be tested after the await even when the
    // controller itself is gone.
    const Self self(this);
    std::exception_ptr failure;
    try {
        // The call is inside the try because creating the task may throw as well as awaiting it.
        // The callbacks hand their captured values to member coroutines by value, so the work does
        // not depend on the callback's captures.
        Task<> work = transaction();
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!live(self))
        co_return;
    // Refused because an unfinished setup must be recovered first: the host now asks for that
    // recovery, and the flow goes to it at once; its page says what is needed, so no issue repeats
    // it. A failed recovery of an unfinished setup is explained by its page alone: why it failed
    // and what is offered (the recovery again, or only the set-aside), never a banner that says to
    // try again where nothing can be tried again.
    const HostSurface now = m_port.snapshot().surface();
    // Both halves are needed: the failure must say that recovery is required, and the host must
    // now really ask for it. Otherwise the failure is shown as an ordinary issue on the current
    // step.
    const bool heldUp = failure && issueOf(failure) == HostSetupIssue::recoveryRequired
                     && std::holds_alternative<HostSurfaceRecoveryRequired>(now);
    // Holds only for recoveries started by the user through recover, which passes the recovering
    // flag.
    const bool explained = failure && recovering && offersSetAside(now);
    update([&](HostSetupState &state) {
        state.busy = false;
        // Success clears busy and nothing else: the transaction has set its own step, and an issue
        // it raised itself must survive.
        if (!failure)
            return;
        // Tested before heldUp, since both can be true when a recovery is refused with
        // recoveryRequired while a set-aside is offered. The page then explains it, and the issue
        // is cleared.
        if (explained) {
            state.surface = now;
            state.issue.reset();
            return;
        }
        // The issue is set first and removed again only if the flow is moved below. A held-up
        // failure that happens on the recovery step keeps its issue, as there is no move to show
        // for it.
        state.issue = issueOf(failure);
        if (!heldUp)
            return;
        state.surface = now;
        if (state.step != HostSetupStep::recovery) {
            state.step = HostSetupStep::recovery;
            state.heldUp = true;
            state.issue.reset();
        }
    });
}

std::optional<QString> HostSetupController::flowDeviceId() const
{
    // The player this flow has already finished. Passing its id to availableTo and to the listen
    // test lets that player use the output it owns; without a completion there is no such player.
    if (m_state.completion)
        return m_state.completion->deviceId;
    return std::nullopt;
}

// ---- welcome and sign-in ----

void HostSetupController::beginAccountAuthentication()
{
    // Clearing the challenge ends the pairing route. If it stayed, commitNewSetup would send its
    // id with an account setup, and back from the location step would lead to the pairing page.
    update([](HostSetupState &state) {
        state.step = HostSetupStep::authorize;
        state.selectedUsageMode = UsageMode::single;
        state.issue.reset();
        state.pairingChallenge.reset();
    });
}

void HostSetupController::beginMultiDeviceAuthentication()
{
    update([](HostSetupState &state) {
        state.step = HostSetupStep::authorize;
        state.selectedUsageMode = UsageMode::multi;
        state.issue.reset();
        state.pairingChallenge.reset();
    });
}

Task<> HostSetupController::authenticate(QString email, QString password)
{
    // Only the email is trimmed; the password is passed as typed, since its spaces may count. An
    // empty field, or an email of spaces alone, returns without an issue.
    const QString trimmed = email.trimmed();
    if (trimmed.isEmpty() || password.isEmpty() || m_state.busy)
        co_return;
    Task<> run = guarded([this, trimmed, password] { return authenticateNow(trimmed, password); });
    co_await std::move(run);
}

Task<> HostSetupController::authenticateNow(QString email, QString password)
{
    const Self self(this);
    Task<HostAuthorization> call = m_port.authenticate(std::move(email), std::move(password));
    const HostAuthorization authorization = co_await std::move(call);
    if (!live(self))
        co_return;
    update([this, &authorization](HostSetupState &state) {
        // A mode change needs no location, so it goes straight to the mode step.
        state.step = m_purpose == HostSetupPurpose::changeMode ? HostSetupStep::mode : HostSetupStep::location;
        // With several locations and none fixed there is no preference, and an earlier selection
        // is left as it was.
        if (const std::optional<QString> preferred = preferredLocationId(authorization))
            state.selectedLocationId = preferred;
        // Without a fixed name this empties the field, which lets selectLocation fill in the
        // suggestion of the location chosen.
        state.deviceName = authorization.fixedDeviceName.value_or(QString());
        state.authorization = authorization;
    });
}

// ---- pairing ----

Task<> HostSetupController::beginPairing()
{
    // Pairing sets up a player, so the change-mode flow ignores the request. The busy test comes
    // before the mode is set below, so a refused request does not alter the selection.
    if (m_state.busy || m_purpose == HostSetupPurpose::changeMode)
        co_return;
    // A pairing code always sets up one player.
    update([](HostSetupState &state) { state.selectedUsageMode = UsageMode::single; });
    Task<> run = guarded([this] { return beginPairingNow(); });
    co_await std::move(run);
}

Task<> HostSetupController::beginPairingNow()
{
    const Self self(this);
    Task<HostPairingChallenge> call = m_port.beginPairing();
    const HostPairingChallenge challenge = co_await std::move(call);
    if (!live(self))
        co_return;
    // The challenge is stored before the timer starts because pollPairing gives up without one.
    // The on-site confirmation is reset since it applied to the previous code.
    update([&challenge](HostSetupState &state) {
        state.step = HostSetupStep::pairing;
        state.pairingChallenge = challenge;
        state.pairingOnsiteConfirmed = false;
    });
    m_pollTimer = m_scheduler.periodic(kPairingPollInterval, [this] { pollTick(); });
}

void HostSetupController::pollTick()
{
    spawn(pollPairing(), kProvisioningTag);
}

Task<> HostSetupController::pollPairing()
{
    // Polling does not use guarded, so waiting for approval does not mark the flow busy. Ticks
    // that fall into a running transaction are skipped, and a later tick asks again.
    if (!m_state.pairingChallenge || m_state.busy || m_disposed)
        co_return;
    // Copied because the state can change during the await; the copy is both the question asked
    // and the means to recognise an outdated answer.
    const QString challengeId = m_state.pairingChallenge->challengeId;
    const Self self(this);
    std::optional<HostPairingPollResult> result;
    std::exception_ptr failure;
    try {
        Task<HostPairingPollResult> call = m_port.pollPairing(challengeId);
        result.emplace(co_await std::move(call));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!live(self))
        co_return;
    // An answer for a code that has been replaced meanwhile says nothing about the current one.
    if (!m_state.pairingChallenge || m_state.pairingChallenge->challengeId != challengeId)
        co_return;
    if (failure) {
        // The timer keeps running: the next tick asks again.
        raise(issueOf(failure));
        co_return;
    }
    switch (result->state) {
    case HostPairingPollState::waiting:
        co_return;
    case HostPairingPollState::expired:
        // The code stays in the state, so stopping the timer here is what ends the questions about
        // it.
        m_pollTimer.cancel();
        raise(HostSetupIssue::pairingExpired);
        co_return;
    case HostPairingPollState::approved:
        break;
    }
    // An approval without its data cannot be used. The timer is still running at this point, so
    // the next tick asks again.
    if (!result->approval) {
        raise(HostSetupIssue::unknown);
        co_return;
    }
    m_pollTimer.cancel();
    const HostPairingApproval approval = *result->approval;
    // The step stays on pairing: someone must confirm being on site and then call continuePairing.
    // A location or name that the approval does not fix leaves the present value alone.
    update([&approval](HostSetupState &state) {
        state.authorization = approval.authorization;
        if (approval.fixedLocationId)
            state.selectedLocationId = approval.fixedLocationId;
        if (approval.fixedDeviceName)
            state.deviceName = *approval.fixedDeviceName;
        state.issue.reset();
    });
}

void HostSetupController::confirmPairingOnsite(bool confirmed)
{
    // There is nothing to confirm before the approval has brought an authorization. The
    // confirmation can also be withdrawn by passing false, which blocks continuePairing again.
    if (!m_state.authorization || !m_state.pairingChallenge)
        return;
    update([confirmed](HostSetupState &state) {
        state.pairingOnsiteConfirmed = confirmed;
        state.issue.reset();
    });
}

void HostSetupController::continuePairing()
{
    if (!m_state.authorization || !m_state.pairingOnsiteConfirmed)
        return;
    update([](HostSetupState &state) {
        state.step = HostSetupStep::location;
        state.issue.reset();
    });
}

// ---- location ----

void HostSetupController::selectLocation(const QString &locationId)
{
    if (!m_state.authorization)
        return;
    // The id is looked up in the authorization, so one that the account does not offer changes
    // nothing.
    const std::optional<HostLocationOption> option = m_state.authorization->location(locationId);
    if (!option)
        return;
    update([&option](HostSetupState &state) {
        state.selectedLocationId = option->locationId;
        // A suggestion fills only an empty name. If the first location filled in "Lobby", choosing
        // a second one that suggests "Bar" keeps "Lobby".
        if (state.deviceName.isEmpty())
            state.deviceName = option->suggestedDeviceName.value_or(QString());
        state.issue.reset();
    });
}

Task<> HostSetupController::continueLocation(QString typedName)
{
    // The checks run from mode to location, name and quota, and the first that fails sets the
    // issue. They need no port call that waits, so they come before the busy flag is taken.
    if (!m_state.selectedUsageMode) {
        raise(HostSetupIssue::selectUsageMode);
        co_return;
    }
    const std::optional<HostLocationOption> location = m_state.selectedLocation();
    if (!location) {
        raise(HostSetupIssue::selectLocation);
        co_return;
    }
    QString name;
    // A name fixed by the authorization beats everything. A single player is named after the
    // computer, and what was typed counts only in multi mode, where spaces alone are treated as
    // empty.
    if (m_state.authorization->fixedDeviceName)
        name = *m_state.authorization->fixedDeviceName;
    else if (*m_state.selectedUsageMode == UsageMode::single)
        name = u"QAVI Player (" + m_port.snapshot().computerName() + u')';
    else
        name = typedName.trimmed();
    if (name.isEmpty()) {
        raise(HostSetupIssue::enterDeviceName);
        co_return;
    }
    // With 3 players allowed, 2 registered may continue and 3 may not.
    if (location->registeredCount >= location->allowedCount) {
        raise(HostSetupIssue::quotaExceeded);
        co_return;
    }
    Task<> run = guarded([this, name] { return continueLocationNow(name); });
    co_await std::move(run);
}

Task<> HostSetupController::continueLocationNow(QString deviceName)
{
    const Self self(this);
    Task<QList<HostAudioEndpoint>> call = m_port.listEndpoints();
    const QList<HostAudioEndpoint> outputs = co_await std::move(call);
    if (!live(self))
        co_return;
    // In multi mode the user picks the output, so the flow stops at that step. The old selection
    // and test results are dropped because they belong to an earlier list.
    if (m_state.selectedUsageMode == UsageMode::multi) {
        update([&](HostSetupState &state) {
            state.step = HostSetupStep::output;
            state.deviceName = deviceName;
            state.endpoints = outputs;
            state.selectedEndpointId.reset();
            state.listenTestPassed = false;
            state.listenTestAcknowledged = false;
        });
        co_return;
    }
    // One player plays on the system's default output; it is taken only when it is unambiguous
    // and free, so that a registration never lands on an output another player already uses.
    int defaults = 0;
    QStringList owners;
    QList<HostAudioEndpoint> candidates;
    for (const HostAudioEndpoint &output : outputs) {
        // Outputs that are not a system default are skipped. The count and the owners are gathered
        // for the log alone; the decision below rests on the candidates. With two defaults of
        // which one is available, that one is used; with one default that is taken, setup stops.
        if (!output.isSystemDefault)
            continue;
        ++defaults;
        if (output.ownerDeviceId)
            owners.append(*output.ownerDeviceId);
        // No device id is given because the new player does not exist yet and so owns no output.
        if (output.availableTo(std::nullopt))
            candidates.append(output);
    }
    if (candidates.size() != 1) {
        Log::warn(kProvisioningTag, u"setup stopped before registering: " + QString::number(defaults)
                                        + u" system default output(s), " + QString::number(candidates.size())
                                        + u" free, owners " + owners.join(u", "));
        raise(HostSetupIssue::outputUnavailable);
        co_return;
    }
    const HostAudioEndpoint output = candidates.front();
    // Stored before the commit because commitNewSetup reads the name from the state. No listen
    // test was made on this route, so the request goes out with the acknowledgement false.
    update([&](HostSetupState &state) {
        state.deviceName = deviceName;
        state.endpoints = outputs;
        state.selectedEndpointId = output.selectionToken;
        state.listenTestPassed = false;
        state.listenTestAcknowledged = false;
        state.issue.reset();
    });
    // Runs inside the guarded call that continueLocation started. Going through commitSetup would
    // meet the busy flag and do nothing. A thrown failure passes up to that guarded.
    Task<> commit = commitNewSetup(output);
    co_await std::move(commit);
}

// ---- mode ----

void HostSetupController::selectUsageMode(UsageMode mode)
{
    // With 0 or 2 players a change to single mode is refused and the earlier choice stays. The
    // other flows set the mode freely.
    if (m_purpose == HostSetupPurpose::changeMode && mode == UsageMode::single && m_state.existingDeviceCount != 1) {
        raise(HostSetupIssue::singleRequiresOneDevice);
        return;
    }
    update([mode](HostSetupState &state) {
        state.selectedUsageMode = mode;
        state.issue.reset();
    });
}

void HostSetupController::reviewModeChange()
{
    if (!m_state.selectedUsageMode)
        return;
    update([](HostSetupState &state) {
        state.step = HostSetupStep::review;
        state.issue.reset();
    });
}

Task<> HostSetupController::commitModeChange()
{
    if (!m_state.authorization || !m_state.selectedUsageMode)
        co_return;
    const UsageMode mode = *m_state.selectedUsageMode;
    // Checked again because the selection can come from initialState, which copies the host's mode
    // without passing through selectUsageMode.
    if (mode == UsageMode::single && m_state.existingDeviceCount != 1) {
        raise(HostSetupIssue::singleRequiresOneDevice);
        co_return;
    }
    const QString authorizationId = m_state.authorization->authorizationId;
    Task<> run = guarded([this, authorizationId, mode] { return commitModeChangeNow(authorizationId, mode); });
    co_await std::move(run);
}

Task<> HostSetupController::commitModeChangeNow(QString authorizationId, UsageMode mode)
{
    const Self self(this);
    // The step becomes complete only after the change and the ending of the session have both
    // returned. An exception from either skips the rest and reaches guarded.
    Task<> change = m_port.changeUsageMode(std::move(authorizationId), mode);
    co_await std::move(change);
    if (!live(self))
        co_return;
    Task<> forget = m_port.cancelSetupSession();
    co_await std::move(forget);
    if (!live(self))
        co_return;
    update([](HostSetupState &state) { state.step = HostSetupStep::complete; });
}

// ---- output ----

void HostSetupController::selectEndpoint(const QString &selectionToken)
{
    // A token that is unknown or taken clears the selection instead of keeping the old one. Any
    // choice, even of the same output, discards the test, which must be repeated for it.
    const std::optional<QString> deviceId = flowDeviceId();
    std::optional<QString> found;
    for (const HostAudioEndpoint &output : m_state.endpoints) {
        if (output.selectionToken == selectionToken && output.availableTo(deviceId)) {
            found = output.selectionToken;
            break;
        }
    }
    update([&found](HostSetupState &state) {
        state.selectedEndpointId = found;
        state.listenTestPassed = false;
        state.listenTestAcknowledged = false;
        state.issue.reset();
    });
}

Task<> HostSetupController::runListenTest()
{
    const std::optional<HostAudioEndpoint> output = m_state.selectedEndpoint();
    // Refuses a missing or taken output and a second test while one plays. The test has its own
    // flag and does not take busy. The output is a copy, so it stays valid when the state changes
    // during the await.
    if (!output || !output->availableTo(flowDeviceId()) || m_state.testingOutput) {
        raise(HostSetupIssue::outputUnavailable);
        co_return;
    }
    update([](HostSetupState &state) {
        state.testingOutput = true;
        state.listenTestPassed = false;
        state.listenTestAcknowledged = false;
        state.issue.reset();
    });
    const Self self(this);
    std::exception_ptr failure;
    try {
        // A player that recovery finished may be tested on its own output, as the step offers it.
        Task<> play = m_port.playListenTest(output->selectionToken, kListenTestDuration, flowDeviceId());
        co_await std::move(play);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!live(self))
        co_return;
    const QString token = output->selectionToken;
    update([&](HostSetupState &state) {
        // The output choice is locked while the test plays; the flag is cleared whatever happened,
        // so that a screen never stays locked.
        state.testingOutput = false;
        // The result counts only for the output still selected. If A was tested and the selection
        // is no longer A when the sound ends, nothing has passed.
        state.listenTestPassed = !failure && state.selectedEndpointId == token;
        if (failure)
            state.issue = issueOf(failure);
    });
}

void HostSetupController::acknowledgeListenTest(bool acknowledged)
{
    // Hearing the sound can be confirmed only after a test that passed; otherwise the call is
    // ignored.
    if (!m_state.listenTestPassed)
        return;
    update([acknowledged](HostSetupState &state) {
        state.listenTestAcknowledged = acknowledged;
        state.issue.reset();
    });
}

void HostSetupController::reviewSetup()
{
    // A passed listen test is not required here. commitNewSetup sends the acknowledgement as it
    // stands.
    if (!m_state.selectedEndpoint() || m_state.testingOutput)
        return;
    update([](HostSetupState &state) {
        state.step = HostSetupStep::review;
        state.issue.reset();
    });
}

Task<> HostSetupController::commitSetup()
{
    const std::optional<HostAudioEndpoint> output = m_state.selectedEndpoint();
    if (!output)
        co_return;
    // A completion means that recovery has already registered the player. Registering again would
    // set up a second one, so only a flow without it takes this branch.
    if (!m_state.completion) {
        Task<> run = guarded([this, output] { return commitNewSetup(*output); });
        co_await std::move(run);
        co_return;
    }
    // A player finished by recovery keeps its registration; only its output is bound again.
    const QString deviceId = m_state.completion->deviceId;
    const QString token = output->selectionToken;
    // Unless it already plays on the output chosen: the recovery bound and started it there, so
    // there is nothing to bind, and a move onto the output it plays on would be refused.
    const HostDeviceView *row = m_port.snapshot().device(deviceId);
    // All three conditions must hold. A player that owns the output but is not running still goes
    // through the rebind below.
    if (!m_state.busy && output->ownerDeviceId == deviceId && row
        && std::holds_alternative<DeviceRuntimeRunningView>(row->runtime)) {
        update([](HostSetupState &state) {
            state.step = HostSetupStep::complete;
            state.issue.reset();
        });
        co_return;
    }
    Task<> run = guarded([this, deviceId, token] { return rebindRecovered(deviceId, token); });
    co_await std::move(run);
}

Task<> HostSetupController::commitNewSetup(HostAudioEndpoint output)
{
    // Reached from commitSetup and from continueLocationNow, in both cases inside guarded. The
    // whole request is assembled before the await, so later state changes cannot mix into it.
    const std::optional<HostLocationOption> location = m_state.selectedLocation();
    if (!m_state.authorization || !m_state.selectedUsageMode || !location)
        co_return;
    HostSetupCommitRequest request;
    request.authorizationId = m_state.authorization->authorizationId;
    // The id is sent only while a code is in the state, which marks the setup as a paired one.
    if (m_state.pairingChallenge)
        request.pairingChallengeId = m_state.pairingChallenge->challengeId;
    request.usageMode = *m_state.selectedUsageMode;
    request.location = *location;
    request.deviceName = m_state.deviceName;
    request.selectionToken = output.selectionToken;
    request.listenTestAcknowledged = m_state.listenTestAcknowledged;
    const Self self(this);
    Task<HostSetupCompletion> call = m_port.commitSetup(std::move(request));
    const HostSetupCompletion completion = co_await std::move(call);
    if (!live(self))
        co_return;
    update([&completion](HostSetupState &state) {
        state.step = HostSetupStep::complete;
        state.completion = completion;
        state.issue.reset();
    });
}

Task<> HostSetupController::rebindRecovered(QString deviceId, QString selectionToken)
{
    const Self self(this);
    Task<> call = m_port.rebindOutput(std::move(deviceId), std::move(selectionToken));
    co_await std::move(call);
    if (!live(self))
        co_return;
    // The completion from the recovery is kept, since the player and its registration are the same
    // as before.
    update([](HostSetupState &state) {
        state.step = HostSetupStep::complete;
        state.issue.reset();
    });
}

// ---- recovery ----

Task<> HostSetupController::recover()
{
    Log::info(kStartupTag, recoveryRequestText(m_port.snapshot().surface()));
    // The true flag tells guarded that a recovery is running, so a failure may be explained by the
    // page instead of an issue.
    Task<> run = guarded([this] { return recoverNow(); }, true);
    co_await std::move(run);
}

Task<> HostSetupController::recoverNow()
{
    // Read before the call, because a successful recovery can change the surface that decides
    // which step follows. A required recovery with the upgrade reason does get the output step; a
    // resuming upgrade and a manifest rebuild do not.
    const HostSurface surface = m_port.snapshot().surface();
    const bool needsNoOutputStep = std::holds_alternative<HostSurfaceUpgradeResuming>(surface)
                                || recoveryReasonOf(surface) == HostRecoveryReason::manifest;
    const Self self(this);
    std::optional<HostSetupCompletion> completion;
    std::exception_ptr failure;
    try {
        Task<HostSetupCompletion> call = m_port.recoverProvisioning();
        completion.emplace(co_await std::move(call));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!live(self))
        co_return;
    if (failure) {
        // The host turned out to hold nothing to recover: the flow starts again, without an issue.
        const HostPresentationSnapshot now = m_port.snapshot();
        // Returning normally makes both callers treat this as success: guarded adds no issue, and
        // resumeLegacyUpgrade stops its attempts.
        if (std::holds_alternative<HostSurfaceUnconfigured>(now.surface())) {
            setState(initialState(now, std::nullopt));
            co_return;
        }
        // Other failures go to the caller, which either shows them or counts them as a failed
        // attempt.
        std::rethrow_exception(failure);
    }
    if (needsNoOutputStep) {
        const std::optional<UsageMode> usageMode = m_port.snapshot().usageMode();
        update([&](HostSetupState &state) {
            state.step = HostSetupStep::complete;
            state.completion = completion;
            state.deviceName = completion->deviceName;
            // The mode is read after the recovery; if the host has none, the earlier selection is
            // kept.
            if (usageMode)
                state.selectedUsageMode = usageMode;
            state.issue.reset();
            state.legacyUpgradeStalled = false;
            state.upgradeFinished = true;
            state.heldUp = false;
        });
        co_return;
    }
    // Listed after the recovery, so the list can show the recovered player as an owner. With the
    // completion stored below, flowDeviceId then lets the user keep that output.
    Task<QList<HostAudioEndpoint>> call = m_port.listEndpoints();
    const QList<HostAudioEndpoint> outputs = co_await std::move(call);
    if (!live(self))
        co_return;
    update([&](HostSetupState &state) {
        state.step = HostSetupStep::output;
        state.completion = completion;
        state.deviceName = completion->deviceName;
        state.endpoints = outputs;
        state.selectedEndpointId.reset();
        state.listenTestPassed = false;
        state.listenTestAcknowledged = false;
        state.issue.reset();
        state.legacyUpgradeStalled = false;
        state.heldUp = false;
    });
}

Task<HostSetupCancelExit> HostSetupController::setAsideUnfinishedSetup()
{
    if (m_state.busy)
        co_return HostSetupCancelExit::stay;
    const auto *required = std::get_if<HostSurfaceRecoveryRequired>(&m_state.surface);
    // The retry mark changes only the log text; the set-aside itself is the same either way.
    if (required && required->leftover && required->leftover->retry)
        Log::info(kStartupTag, QStringLiteral("the Customer asked to set aside the unfinished setup, although its "
                                              "recovery may still finish it"));
    else
        Log::info(kStartupTag, QStringLiteral("the Customer asked to set aside the unfinished setup, which cannot be "
                                              "finished"));
    const Self self(this);
    Task<> run = guarded([this] { return setAsideNow(); });
    co_await std::move(run);
    // guarded returns no result, so success is read from the state: no issue, and the flow has
    // left the recovery step.
    if (!live(self) || m_state.issue || m_state.step == HostSetupStep::recovery)
        co_return HostSetupCancelExit::stay;
    // When a first setup falls back to the welcome but the host already has players, there is no
    // need for a welcome and the caller is told to leave setup.
    if (m_purpose == HostSetupPurpose::initial && m_state.step == HostSetupStep::welcome
        && !m_port.snapshot().devices().isEmpty())
        co_return HostSetupCancelExit::leaveSetup;
    co_return HostSetupCancelExit::stay;
}

Task<> HostSetupController::setAsideNow()
{
    const Self self(this);
    Task<> call = m_port.setAsideUnfinishedSetup();
    co_await std::move(call);
    if (!live(self))
        co_return;
    setState(stateAfterSetAside());
}

HostSetupState HostSetupController::stateAfterSetAside() const
{
    // The flow starts again as it would have without the unfinished setup,
    const std::optional<HostAuthorization> account = m_port.currentAuthorization();
    // For a mode change, another account or a host that still needs recovery, this fresh state is
    // the answer. initialState drops the account in the first setup, so it is put back below when
    // the flow may go on.
    HostSetupState next = initialState(m_port.snapshot(), account);
    // unless that setup held it up on its way to a player of the account still signed in: it then
    // goes on choosing where that player goes, with the name it had.
    const bool sameAccount = m_state.authorization && account
                          && account->authorizationId == m_state.authorization->authorizationId;
    if (next.step == HostSetupStep::recovery || !sameAccount || m_purpose == HostSetupPurpose::changeMode)
        return next;
    next.authorization = account;
    next.step = HostSetupStep::location;
    next.selectedUsageMode = m_state.selectedUsageMode;
    // The chosen location is kept only if the account still offers it; otherwise the usual
    // preference applies, which may be none.
    next.selectedLocationId = hasLocation(*account, m_state.selectedLocationId) ? m_state.selectedLocationId
                                                                                : preferredLocationId(*account);
    next.deviceName = m_state.deviceName;
    return next;
}

Duration HostSetupController::upgradeDelay() const
{
    // Doubles once for each attempt made: with a first delay F, 0 attempts give F, 1 gives 2F and
    // 2 give 4F. The loop stops once the longest delay is reached, so the value cannot keep
    // growing, and min trims the last doubling.
    Duration delay = kFirstUpgradeDelay;
    for (int made = 0; made < m_upgradeAttempts && delay < kLongestUpgradeDelay; ++made)
        delay *= 2;
    return std::min<Duration>(delay, kLongestUpgradeDelay);
}

void HostSetupController::scheduleUpgradeAttempt()
{
    m_upgradeTimer = m_scheduler.singleShot(upgradeDelay(), [this] { spawn(resumeLegacyUpgrade(), kStartupTag); });
}

Task<> HostSetupController::resumeLegacyUpgrade()
{
    if (m_disposed)
        co_return;
    // The flow has moved on, for instance because the user's own recovery finished, so no further
    // attempt is wanted.
    if (m_state.step != HostSetupStep::recovery) {
        m_upgradeTimer.cancel();
        co_return;
    }
    if (m_state.busy) {
        // The user's own attempt is running; this one waits as long again.
        scheduleUpgradeAttempt();
        co_return;
    }
    // Counted before the work starts, so the delay computed after a failure already includes this
    // attempt: the wait after the first failure is twice the first delay.
    const int attempt = ++m_upgradeAttempts;
    Log::info(kStartupTag, u"resuming the upgrade of the existing player (attempt " + QString::number(attempt)
                               + u" of " + QString::number(kUpgradeAttempts) + u')');
    // Busy is handled here instead of by guarded, which would turn the failure into an issue. An
    // automatic attempt has to see the failure itself to decide between another try and giving up.
    update([](HostSetupState &state) {
        state.busy = true;
        state.issue.reset();
    });
    const Self self(this);
    std::exception_ptr failure;
    try {
        Task<> work = recoverNow();
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!live(self))
        co_return;
    if (!failure) {
        update([](HostSetupState &state) { state.busy = false; });
        m_upgradeTimer.cancel();
        Log::info(kStartupTag, u"the upgrade of the existing player finished after " + QString::number(attempt)
                                   + u" attempt(s)");
        co_return;
    }
    // Another attempt follows while the count is below the limit. The attempt that reaches the
    // limit falls through, leaves no timer and marks the upgrade as stalled.
    if (attempt < kUpgradeAttempts) {
        update([](HostSetupState &state) { state.busy = false; });
        const auto next = std::chrono::duration_cast<std::chrono::seconds>(upgradeDelay());
        Log::warn(kStartupTag, u"upgrade attempt " + QString::number(attempt) + u" did not finish; trying again in "
                                   + QString::number(next.count()) + u's',
                  describeException(failure));
        scheduleUpgradeAttempt();
        co_return;
    }
    Log::warn(kStartupTag, u"gave up resuming the upgrade after " + QString::number(attempt)
                               + u" attempts; the Customer is now asked to start the next one",
              describeException(failure));
    m_upgradeTimer.cancel();
    update([](HostSetupState &state) {
        state.busy = false;
        state.legacyUpgradeStalled = true;
    });
}

// ---- leaving ----

void HostSetupController::back()
{
    update([this](HostSetupState &state) {
        // Back changes the step and clears the issue; entered data stays. A player finished by
        // recovery has no location step behind it, so output returns to recovery, and location
        // returns to whichever sign-in was used.
        switch (state.step) {
        case HostSetupStep::review:
            state.step = m_purpose == HostSetupPurpose::changeMode ? HostSetupStep::mode : HostSetupStep::output;
            break;
        case HostSetupStep::output:
            state.step = state.completion ? HostSetupStep::recovery : HostSetupStep::location;
            break;
        case HostSetupStep::location:
            state.step = state.pairingChallenge ? HostSetupStep::pairing : HostSetupStep::authorize;
            break;
        case HostSetupStep::pairing:
            state.step = HostSetupStep::welcome;
            break;
        case HostSetupStep::authorize:
            // Only the first setup has a welcome; the other flows start at the sign-in.
            if (m_purpose == HostSetupPurpose::initial)
                state.step = HostSetupStep::welcome;
            break;
        case HostSetupStep::mode:
            // The change-mode flow reaches the mode step from the sign-in.
            state.step = HostSetupStep::authorize;
            break;
        case HostSetupStep::welcome:
        case HostSetupStep::recovery:
        case HostSetupStep::complete:
            break;
        }
        state.issue.reset();
    });
}

Task<HostSetupCancelExit> HostSetupController::cancel()
{
    const Self self(this);
    // A failure to end the session is only logged, so it cannot keep the user from leaving.
    try {
        Task<> forget = m_port.cancelSetupSession();
        co_await std::move(forget);
    } catch (...) {
        Log::warn(kProvisioningTag, QStringLiteral("Could not forget the pairing sessions of the setup"),
                  describeException(std::current_exception()));
    }
    if (!live(self))
        co_return HostSetupCancelExit::stay;
    if (m_purpose != HostSetupPurpose::initial)
        co_return HostSetupCancelExit::leaveSetup;
    const HostPresentationSnapshot snapshot = m_port.snapshot();
    const std::optional<HostRecoveryReason> reason = recoveryReasonOf(m_state.surface);
    // An unfinished setup may be left for later in these two cases. initialState would choose
    // recovery again because the surface still asks for it, so the step is set to welcome by hand.
    if (m_state.step == HostSetupStep::recovery
        && (reason == HostRecoveryReason::routing || reason == HostRecoveryReason::provisioning)) {
        // The players that are set up go on without the unfinished one.
        if (!snapshot.devices().isEmpty())
            co_return HostSetupCancelExit::leaveSetup;
        HostSetupState fresh = initialState(snapshot, std::nullopt);
        fresh.step = HostSetupStep::welcome;
        fresh.issue.reset();
        setState(std::move(fresh));
        co_return HostSetupCancelExit::stay;
    }
    HostSetupState fresh = initialState(snapshot, std::nullopt);
    // Carried over because a fresh state would forget that the automatic attempts were given up,
    // while no timer is left to resume them.
    fresh.legacyUpgradeStalled = m_state.legacyUpgradeStalled;
    setState(std::move(fresh));
    co_return HostSetupCancelExit::stay;
}

Task<> HostSetupController::finishSetupSession()
{
    try {
        // No member is touched after the await, so this needs no liveness test.
        Task<> forget = m_port.cancelSetupSession();
        co_await std::move(forget);
    } catch (...) {
        Log::warn(kProvisioningTag, QStringLiteral("Could not forget the pairing sessions of the setup"),
                  describeException(std::current_exception()));
    }
}

void HostSetupController::dispose()
{
    if (m_disposed)
        return;
    // Set first, so continuations that wake from now on stop at live. The session is ended by a
    // spawned task because a destructor cannot await.
    m_disposed = true;
    disconnect(m_snapshots);
    m_pollTimer.cancel();
    m_upgradeTimer.cancel();
    spawn(m_port.cancelSetupSession(), kProvisioningTag);
}

} // namespace qavi
