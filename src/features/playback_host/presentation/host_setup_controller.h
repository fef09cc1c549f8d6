#pragma once

// Drives one setup flow of the playback host: the first setup of this computer, adding a player,
// changing the usage mode, and finishing a setup that was interrupted or damaged, including the
// automatic completion of the upgrade of a player carried over from the earlier single-player
// version. The setup screen renders `state()` and calls the operations; the controller reaches the
// host only through the presentation port and never navigates.
//
// Every operation completes normally: a failure becomes the state's issue, which the screen shows
// in its banner. A failure because the host must first recover an unfinished setup moves the flow
// to the recovery step instead, whose page says what is needed. `busy` is the only exclusion
// between guarded transactions (a guarded call made while busy is dropped); the pairing poll and
// the listen test run beside it. Results that arrive after dispose() are dropped.

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "features/playback_host/presentation/models/host_setup_state.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <exception>
#include <functional>

namespace qavi {

class HostSetupController : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kPairingPollInterval{2};
    static constexpr std::chrono::seconds kListenTestDuration{2};
    static constexpr int kUpgradeAttempts = 8;
    static constexpr std::chrono::seconds kFirstUpgradeDelay{15};
    static constexpr std::chrono::seconds kLongestUpgradeDelay{240};

    // Borrows the port and the scheduler, which outlive it. Builds the initial state from the
    // port's snapshot, follows its later snapshots, and schedules the first automatic upgrade
    // attempt when the host is resuming an upgrade.
    HostSetupController(HostPresentationPort &port, HostSetupPurpose purpose, Scheduler &scheduler,
                        QObject *parent = nullptr);
    ~HostSetupController() override;

    const HostSetupState &state() const { return m_state; }

    // ---- welcome and sign-in ----
    void beginAccountAuthentication();
    void beginMultiDeviceAuthentication();
    Task<> authenticate(QString email, QString password);

    // ---- pairing ----
    Task<> beginPairing();
    void confirmPairingOnsite(bool confirmed);
    void continuePairing();

    // ---- location ----
    void selectLocation(const QString &locationId);
    // `typedName`: the player name typed in the location step.
    Task<> continueLocation(QString typedName);

    // ---- mode ----
    void selectUsageMode(UsageMode mode);
    void reviewModeChange();
    Task<> commitModeChange();

    // ---- output ----
    void selectEndpoint(const QString &selectionToken);
    Task<> runListenTest();
    void acknowledgeListenTest(bool acknowledged);
    void reviewSetup();
    Task<> commitSetup();

    // ---- recovery ----
    Task<> recover();
    // One automatic attempt at the upgrade (run by its timer).
    Task<> resumeLegacyUpgrade();
    // Sets aside an unfinished setup that recovery did not finish (one that cannot be finished, or
    // one whose recovery staff choose not to try again). A flow that was on its way to a
    // player of the account still signed in goes on choosing where it goes; any other starts
    // afresh, so that a player can be added. leaveSetup when a first-setup flow starts afresh and
    // finds players already set up (they are added to from the player list); stay otherwise, also
    // after a failure (the issue).
    Task<HostSetupCancelExit> setAsideUnfinishedSetup();

    // ---- leaving ----
    void back();
    Task<HostSetupCancelExit> cancel();
    // Called by the screen before it leaves a finished flow.
    Task<> finishSetupSession();
    // Ends the controller: follows no snapshot, stops its timers, wipes the pairing sessions in the
    // background and drops every later result. Also run by the destructor; runs once.
    void dispose();
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    // The state was replaced by a different one.
    void stateChanged();

private:
    HostSetupState initialState(const HostPresentationSnapshot &snapshot,
                                std::optional<HostAuthorization> authorization) const;
    HostSetupState stateAfterSetAside() const;
    // Replaces the whole state (the initial state of a flow that starts again).
    void setState(HostSetupState next);
    // One change of the current state; the flow's purpose and what it found when it opened stay.
    template<typename Change>
    void update(Change &&change)
    {
        HostSetupState next = m_state;
        change(next);
        next.purpose = m_state.purpose;
        next.existingUsageMode = m_state.existingUsageMode;
        next.existingDeviceCount = m_state.existingDeviceCount;
        setState(std::move(next));
    }
    void raise(HostSetupIssue issue);

    // Runs `transaction` unless busy, with busy set around it; a failure becomes the issue, or
    // moves the flow to the recovery the host asks for. `recovering`: the transaction is that
    // recovery.
    Task<> guarded(std::function<Task<>()> transaction, bool recovering = false);
    static HostSetupIssue issueOf(const std::exception_ptr &error);

    Task<> authenticateNow(QString email, QString password);
    Task<> beginPairingNow();
    void pollTick();
    Task<> pollPairing();
    Task<> continueLocationNow(QString deviceName);
    Task<> commitModeChangeNow(QString authorizationId, UsageMode mode);
    Task<> commitNewSetup(HostAudioEndpoint output);
    Task<> rebindRecovered(QString deviceId, QString selectionToken);
    Task<> recoverNow();
    Task<> setAsideNow();

    std::optional<QString> flowDeviceId() const;
    Duration upgradeDelay() const;
    void scheduleUpgradeAttempt();

    HostPresentationPort &m_port;
    Scheduler &m_scheduler;
    const HostSetupPurpose m_purpose;
    HostSetupState m_state;
    bool m_disposed = false;
    Scheduler::Timer m_pollTimer;
    Scheduler::Timer m_upgradeTimer;
    int m_upgradeAttempts = 0;
    QMetaObject::Connection m_snapshots;
};

} // namespace qavi
