#pragma once

// A host for the host's screens: it hands out the snapshot the test sets, records every call the
// screens make, and answers at once (or fails when told to). Toggling playback flips the row's
// playing flag and publishes the new snapshot before it returns, as the host does.

#include "core/async/promise.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"

#include <QStringList>

namespace qavi::test {

class RecordingHostPort : public HostPresentationPort {
public:
    explicit RecordingHostPort(HostPresentationSnapshot first) : m_current(std::move(first)) {}

    // "retryBoundOutput dev-a", "togglePlayback dev-a", "selectDeviceView dev-a", "requestExit".
    QStringList calls;
    // The operations that fail, by name.
    QStringList failing;
    // While set, a retry of the bound output waits for it.
    std::optional<Promise<void>> heldRetry;

    HostPresentationSnapshot snapshot() const override { return m_current; }
    std::optional<HostAuthorization> currentAuthorization() const override { return std::nullopt; }
    void publish(const HostPresentationSnapshot &next)
    {
        m_current = next;
        Q_EMIT changes(m_current);
    }

    Task<void> retryBoundOutput(QString deviceId) override
    {
        if (heldRetry) {
            const Future<void> released = heldRetry->future();
            co_await released;
        }
        record(QStringLiteral("retryBoundOutput"), deviceId);
    }
    Task<void> togglePlayback(QString deviceId) override
    {
        record(QStringLiteral("togglePlayback"), deviceId);
        QList<HostDeviceView> rows = m_current.devices();
        for (auto &row : rows) {
            if (row.deviceId == deviceId)
                row.playing = !row.playing;
        }
        publish(HostPresentationSnapshot(m_current.surface(), m_current.computerName(), m_current.customerName(),
                                         m_current.usageMode(), rows, m_current.zoneQuotas(),
                                         m_current.zoneQuotasStale(), m_current.selectedDeviceId()));
        co_return;
    }
    Task<void> selectDeviceView(QString deviceId) override { co_return record(QStringLiteral("selectDeviceView"), deviceId); }
    Task<void> requestExit() override { co_return record(QStringLiteral("requestExit"), QString()); }

    Task<HostAuthorization> authenticate(QString, QString) override { co_return unused<HostAuthorization>(); }
    Task<HostPairingChallenge> beginPairing() override { co_return unused<HostPairingChallenge>(); }
    Task<HostPairingPollResult> pollPairing(QString) override { co_return unused<HostPairingPollResult>(); }
    Task<HostSetupCompletion> commitSetup(HostSetupCommitRequest) override { co_return unused<HostSetupCompletion>(); }
    Task<HostSetupCompletion> recoverProvisioning() override { co_return unused<HostSetupCompletion>(); }
    Task<void> setAsideUnfinishedSetup() override { co_return unused<void>(); }
    Task<void> changeUsageMode(QString, UsageMode) override { co_return unused<void>(); }
    Task<QList<HostAudioEndpoint>> listEndpoints() override { co_return unused<QList<HostAudioEndpoint>>(); }
    Task<void> playListenTest(QString, std::chrono::milliseconds, std::optional<QString>) override
    {
        co_return unused<void>();
    }
    Task<void> rebindOutput(QString, QString) override { co_return unused<void>(); }
    Task<HostDeviceRemovalResult> removeDevice(QString, QString) override { co_return unused<HostDeviceRemovalResult>(); }
    Task<void> refreshZoneQuotas() override { co_return unused<void>(); }
    Task<void> cancelSetupSession() override { co_return unused<void>(); }

private:
    void record(const QString &operation, const QString &deviceId)
    {
        calls << (deviceId.isNull() ? operation : operation + u' ' + deviceId);
        if (failing.contains(operation))
            throw HostPresentationFailure(HostPresentationFailureKind::networkUnavailable);
    }

    template<typename T>
    static T unused()
    {
        throw HostPresentationFailure(HostPresentationFailureKind::unknown);
    }

    HostPresentationSnapshot m_current;
};

} // namespace qavi::test
