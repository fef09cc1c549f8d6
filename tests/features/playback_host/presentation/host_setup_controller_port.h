#pragma once

// A presentation port whose answers the test scripts: every call is recorded by name, and each
// operation answers at once with the next scripted value or failure. Times are read from the
// manual clock the test advances.

#include "core/async/promise.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "support/manual_time.h"

#include <QStringList>

#include <deque>
#include <exception>
#include <variant>
#include <vector>

namespace qavi::test {

// One scripted answer: a value, or the error the call fails with.
template<typename T>
using Scripted = std::variant<T, std::exception_ptr>;

inline std::exception_ptr failureOfKind(HostPresentationFailureKind kind)
{
    return std::make_exception_ptr(HostPresentationFailure(kind));
}

inline HostPresentationSnapshot snapshotWith(HostSurface surface, std::optional<UsageMode> usageMode = std::nullopt,
                                             int devices = 0, QString computerName = QStringLiteral("Quầy bar"))
{
    QList<HostDeviceView> rows;
    for (int i = 0; i < devices; ++i) {
        HostDeviceView row;
        row.deviceId = u"player-" + QString::number(i + 1);
        row.deviceName = u"Player " + QString::number(i + 1);
        row.runtime = DeviceRuntimeStartingView{};
        rows.append(row);
    }
    return HostPresentationSnapshot(std::move(surface), std::move(computerName), std::nullopt, usageMode, rows);
}

inline HostLocationOption locationOption(QString id, std::int64_t registered, std::int64_t allowed,
                                         std::optional<QString> suggested = std::nullopt)
{
    return HostLocationOption{id,      QStringLiteral("branch-1"), QStringLiteral("Quận 1"), id, u"Zone " + id,
                              registered, allowed,                  std::move(suggested)};
}

inline HostAudioEndpoint output(QString token, bool isDefault, std::optional<QString> owner = std::nullopt)
{
    HostAudioEndpoint endpoint;
    endpoint.selectionToken = std::move(token);
    endpoint.label = u"Output " + endpoint.selectionToken;
    endpoint.isSystemDefault = isDefault;
    endpoint.ownerDeviceId = owner;
    if (owner)
        endpoint.ownerDeviceName = u"Name of " + *owner;
    return endpoint;
}

class ScriptedHostPort final : public HostPresentationPort {
    ManualTime &m_time;

public:
    explicit ScriptedHostPort(ManualTime &time, HostPresentationSnapshot snapshot)
        : m_time(time), current(std::move(snapshot))
    {
    }

    void publish(HostPresentationSnapshot next)
    {
        current = std::move(next);
        Q_EMIT changes(current);
    }

    // ---- what the port was asked ----
    QStringList calls;
    std::vector<QString> polledChallenges;
    std::vector<MonotonicTime> recoveryTimes;
    std::vector<HostSetupCommitRequest> commits;
    std::vector<std::pair<QString, QString>> rebinds;
    std::vector<QString> listenTests;

    // ---- what it answers ----
    HostPresentationSnapshot current;
    std::optional<HostAuthorization> authorization;
    Scripted<HostAuthorization> authenticateAnswer = failureOfKind(HostPresentationFailureKind::authenticationDenied);
    // Without scripted answers a poll waits.
    std::deque<Scripted<HostPairingPollResult>> pollAnswers;
    std::deque<Scripted<HostSetupCompletion>> recoveryAnswers;
    // Answered once the scripted ones are used up.
    Scripted<HostSetupCompletion> lastRecoveryAnswer = failureOfKind(HostPresentationFailureKind::networkUnavailable);
    // The snapshot a set-aside of the unfinished setup publishes, or its failure.
    Scripted<HostPresentationSnapshot> setAsideAnswer = snapshotWith(HostSurfaceUnconfigured{});
    QList<HostAudioEndpoint> outputs;
    Scripted<HostSetupCompletion> commitAnswer = HostSetupCompletion{QStringLiteral("player-new"),
                                                                     QStringLiteral("New player"), QStringLiteral("Zone")};
    // The snapshot the host publishes as it answers a commit or a recovery, if any (a refusal
    // that asks for the recovery of an unfinished setup, a failed recovery that offers the set-aside).
    std::optional<HostPresentationSnapshot> commitPublishes;
    std::optional<HostPresentationSnapshot> recoveryPublishes;
    std::exception_ptr listenTestFailure;
    // While set, a commit waits until the test completes it.
    std::unique_ptr<Promise<void>> holdCommits;
    // While set, a listen test plays until the test completes it.
    std::unique_ptr<Promise<void>> holdListenTests;
    int challenges = 0;
    // Fails every listing of the outputs while set.
    std::exception_ptr listFailure;
    std::exception_ptr rebindFailure;
    Scripted<HostDeviceRemovalResult> removalAnswer = HostDeviceRemovalResult{HostDeviceRemovalState::removed};
    // Publishes the next snapshot with the player's playing flag flipped, as the host does.
    bool togglePublishes = false;
    // While set, a rebind waits until the test completes it.
    std::unique_ptr<Promise<void>> holdRebinds;
    // While set, a sign-in, a new pairing code or a poll waits until the test completes it.
    std::unique_ptr<Promise<void>> holdAuthentications;
    std::unique_ptr<Promise<void>> holdPairings;
    std::unique_ptr<Promise<void>> holdPolls;

    HostPresentationSnapshot snapshot() const override { return current; }
    std::optional<HostAuthorization> currentAuthorization() const override { return authorization; }

    Task<HostAuthorization> authenticate(QString email, QString) override
    {
        calls.append(u"authenticate " + email);
        if (holdAuthentications) {
            const Future<void> held = holdAuthentications->future();
            co_await held;
        }
        co_return answer(authenticateAnswer);
    }
    Task<HostPairingChallenge> beginPairing() override
    {
        calls.append(QStringLiteral("beginPairing"));
        if (holdPairings) {
            const Future<void> held = holdPairings->future();
            co_await held;
        }
        ++challenges;
        co_return HostPairingChallenge{u"challenge-" + QString::number(challenges),
                                       u"CODE-" + QString::number(challenges)};
    }
    Task<HostPairingPollResult> pollPairing(QString challengeId) override
    {
        calls.append(u"pollPairing " + challengeId);
        polledChallenges.push_back(challengeId);
        if (holdPolls) {
            const Future<void> held = holdPolls->future();
            co_await held;
        }
        if (pollAnswers.empty())
            co_return HostPairingPollResult{};
        Scripted<HostPairingPollResult> next = pollAnswers.front();
        pollAnswers.pop_front();
        co_return answer(next);
    }
    Task<HostSetupCompletion> commitSetup(HostSetupCommitRequest request) override
    {
        calls.append(u"commitSetup " + request.deviceName);
        commits.push_back(request);
        if (holdCommits) {
            const Future<void> held = holdCommits->future();
            co_await held;
        }
        if (commitPublishes)
            publish(*commitPublishes);
        co_return answer(commitAnswer);
    }
    Task<HostSetupCompletion> recoverProvisioning() override
    {
        calls.append(QStringLiteral("recoverProvisioning"));
        recoveryTimes.push_back(m_time.monotonicNow());
        Scripted<HostSetupCompletion> next = lastRecoveryAnswer;
        if (!recoveryAnswers.empty()) {
            next = recoveryAnswers.front();
            recoveryAnswers.pop_front();
        }
        if (recoveryPublishes)
            publish(*recoveryPublishes);
        co_return answer(next);
    }
    Task<void> setAsideUnfinishedSetup() override
    {
        calls.append(QStringLiteral("setAsideUnfinishedSetup"));
        publish(answer(setAsideAnswer));
        co_return;
    }
    Task<void> changeUsageMode(QString authorizationId, UsageMode mode) override
    {
        calls.append(u"changeUsageMode " + authorizationId + u' ' + usageModeText(mode));
        co_return;
    }
    Task<QList<HostAudioEndpoint>> listEndpoints() override
    {
        calls.append(QStringLiteral("listEndpoints"));
        if (listFailure)
            std::rethrow_exception(listFailure);
        // A copy: every listing answers the same outputs.
        QList<HostAudioEndpoint> listed = outputs;
        co_return listed;
    }
    Task<void> playListenTest(QString selectionToken, std::chrono::milliseconds duration,
                              std::optional<QString> forDeviceId) override
    {
        calls.append(u"playListenTest " + selectionToken + u' ' + QString::number(duration.count())
                     + (forDeviceId ? u" for " + *forDeviceId : QString()));
        listenTests.push_back(selectionToken);
        if (holdListenTests) {
            const Future<void> held = holdListenTests->future();
            co_await held;
        }
        if (listenTestFailure)
            std::rethrow_exception(listenTestFailure);
        co_return;
    }
    Task<void> rebindOutput(QString deviceId, QString selectionToken) override
    {
        calls.append(u"rebindOutput " + deviceId + u' ' + selectionToken);
        rebinds.emplace_back(deviceId, selectionToken);
        if (holdRebinds) {
            const Future<void> held = holdRebinds->future();
            co_await held;
        }
        if (rebindFailure)
            std::rethrow_exception(rebindFailure);
        co_return;
    }
    Task<void> retryBoundOutput(QString deviceId) override
    {
        calls.append(u"retryBoundOutput " + deviceId);
        co_return;
    }
    Task<void> togglePlayback(QString deviceId) override
    {
        calls.append(u"togglePlayback " + deviceId);
        if (togglePublishes) {
            QList<HostDeviceView> rows = current.devices();
            for (auto &row : rows) {
                if (row.deviceId == deviceId)
                    row.playing = !row.playing;
            }
            publish(HostPresentationSnapshot(current.surface(), current.computerName(), current.customerName(),
                                             current.usageMode(), rows, current.zoneQuotas(),
                                             current.zoneQuotasStale(), current.selectedDeviceId()));
        }
        co_return;
    }
    Task<void> selectDeviceView(QString deviceId) override
    {
        calls.append(u"selectDeviceView " + deviceId);
        co_return;
    }
    Task<HostDeviceRemovalResult> removeDevice(QString, QString deviceId) override
    {
        calls.append(u"removeDevice " + deviceId);
        co_return answer(removalAnswer);
    }
    Task<void> refreshZoneQuotas() override
    {
        calls.append(QStringLiteral("refreshZoneQuotas"));
        co_return;
    }
    Task<void> cancelSetupSession() override
    {
        calls.append(QStringLiteral("cancelSetupSession"));
        co_return;
    }
    Task<void> requestExit() override
    {
        calls.append(QStringLiteral("requestExit"));
        co_return;
    }

    // The calls other than the session cancels that a disposal or a cancel makes.
    QStringList callsBesidesCancel() const
    {
        QStringList others;
        for (const QString &call : calls) {
            if (call != u"cancelSetupSession")
                others.append(call);
        }
        return others;
    }

private:
    template<typename T>
    static T answer(const Scripted<T> &scripted)
    {
        if (const auto *error = std::get_if<std::exception_ptr>(&scripted))
            std::rethrow_exception(*error);
        return std::get<T>(scripted);
    }
};

} // namespace qavi::test
