// Removing a player in two phases (pending removal with its runtime shut down, then the service's
// revocation and the local clean-up), and the release of the schedule audio that departed players
// kept in the shared track cache.

#include "features/playback_host/coordinator/host_coordinator.h"

#include "core/async/errors.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/network/connect_error.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/application/host_failure_classifier.h"
#include "features/playback_host/application/host_schedule_audio_retention.h"
#include "features/playback_host/application/local_removed_device_state_purge.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"

#include <QPointer>

namespace qavi {

namespace {

const QString kRemovalTag = QStringLiteral("playback_host.removal");
const QString kRetentionTag = QStringLiteral("playback_host.retention");

[[noreturn]] void fail(HostPresentationFailureKind kind)
{
    throw HostPresentationFailure(kind);
}

enum class RevokeOutcome { confirmed, pendingNetwork, failed };

// How a failed revocation leaves the removal. The service's "not found" means the device is
// already gone; an answer that may or may not have revoked it, or no answer at all, leaves the
// removal waiting for the network.
RevokeOutcome revokeOutcomeOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ConnectError &rpc) {
        switch (rpc.code()) {
        case ConnectCode::notFound:
            return RevokeOutcome::confirmed;
        case ConnectCode::unavailable:
        case ConnectCode::deadlineExceeded:
        case ConnectCode::internal:
        case ConnectCode::unknown:
            return RevokeOutcome::pendingNetwork;
        default:
            break;
        }
    } catch (...) {
    }
    // Our service client reports a service it could not reach as a transport failure, where a
    // Connect client would report "unavailable": both wait for the network.
    return isHostNetworkFailure(error) ? RevokeOutcome::pendingNetwork : RevokeOutcome::failed;
}

} // namespace

Task<HostDeviceRemovalResult> HostCoordinator::remove(QString authorizationId, QString deviceId)
{
    try {
        Task<HostDeviceRemovalResult> removing = removeChecked(std::move(authorizationId), std::move(deviceId));
        co_return co_await std::move(removing);
    } catch (...) {
        throw toHostPresentationFailure(std::current_exception());
    }
}

Task<HostDeviceRemovalResult> HostCoordinator::removeChecked(QString authorizationId, QString deviceId)
{
    const std::optional<HostSetupAccountSession> account = m_services.accounts->session(authorizationId, std::nullopt);
    if (!account)
        fail(HostPresentationFailureKind::authenticationDenied);
    requireCustomerContext(account->customerId);
    if (!rosterEntry(deviceId))
        fail(HostPresentationFailureKind::unknown);
    if (!m_controller)
        fail(HostPresentationFailureKind::recoveryRequired);

    const std::optional<QString> pending = pendingRemovalDeviceId();
    if (pending && *pending != deviceId)
        fail(HostPresentationFailureKind::recoveryRequired);
    if (!pending) {
        HostManifestChange change;
        change.descriptors = rosterDescriptors();
        change.pendingRemovalDeviceId = deviceId;
        change.usageMode = m_controller->manifest().usageMode();
        co_await commitManifest(std::move(change));
    }

    QPointer<HostCoordinator> self(this);
    unwatch(deviceId);
    publish();
    if (!m_controller)
        fail(HostPresentationFailureKind::recoveryRequired);
    try {
        Task<> stopping = m_controller->shutdownDevice(deviceId);
        co_await std::move(stopping);
    } catch (...) {
        // Every stage of a shutdown runs and the runtime ends stopped even when a step failed; its
        // shutdown is answered the same way at every later removal, so it cannot hold the removal.
        Log::warn(kRemovalTag, u"Device " + deviceId + u" did not shut down cleanly before its removal",
                  describeException(std::current_exception()));
    }
    if (!self)
        throw OperationCancelled();

    std::exception_ptr revokeFailure;
    try {
        Task<QString> revoking = m_services.accounts->revokeDevice(authorizationId, deviceId);
        const QString confirmed = co_await std::move(revoking);
        if (confirmed != deviceId)
            throw StateError(QStringLiteral("RevokeDevice did not confirm the requested Device"));
    } catch (...) {
        revokeFailure = std::current_exception();
    }
    if (!self)
        throw OperationCancelled();
    if (revokeFailure) {
        switch (revokeOutcomeOf(revokeFailure)) {
        case RevokeOutcome::confirmed:
            break;
        case RevokeOutcome::pendingNetwork:
            Log::warn(kRemovalTag, u"Device " + deviceId + u" stays pending removal until the service can revoke it",
                      describeException(revokeFailure));
            publish();
            co_return HostDeviceRemovalResult{HostDeviceRemovalState::pendingNetwork};
        case RevokeOutcome::failed:
            std::rethrow_exception(revokeFailure);
        }
    }

    Task<HostDeviceRemovalResult> finalizing =
        m_removalQueue.run([this, deviceId]() -> Task<HostDeviceRemovalResult> {
            co_return co_await finalizeRemoval(deviceId);
        });
    co_return co_await std::move(finalizing);
}

Task<HostDeviceRemovalResult> HostCoordinator::finalizeRemoval(QString deviceId)
{
    const std::optional<HostRosterEntry> entry = rosterEntry(deviceId);
    if (!entry)
        co_return HostDeviceRemovalResult{HostDeviceRemovalState::removed};

    OutputRoutingStore &routing = *m_services.routing;
    const PlaybackHostDeviceId routedId = PlaybackHostDeviceId::parse(deviceId);
    if (routing.stateFor(routedId)) {
        const PreparedRouteRemoval removal = routing.prepareRemoval(routedId);
        try {
            co_await m_services.bindings->save(removal.snapshot);
        } catch (...) {
            routing.abortRemoval(removal);
            throw;
        }
        routing.commitRemoval(removal);
    }

    const QString zoneId = entry->descriptor.zoneId();
    if (!m_controller)
        fail(HostPresentationFailureKind::recoveryRequired);
    HostManifestChange change;
    for (const DeviceRuntimeDescriptor &descriptor : rosterDescriptors())
        if (descriptor.deviceId() != deviceId)
            change.descriptors.push_back(descriptor);
    change.usageMode = m_controller->manifest().usageMode();
    // Once the manifest lets the device go, nothing names it for a later removal: its keyring item
    // and local state must go even when this process does not live to clear them.
    co_await m_services.purge->markPending(deviceId);
    co_await commitManifest(std::move(change));

    // A restart that ended during the removal may have watched the runtime the removal stopped.
    unwatch(deviceId);
    m_skipReasons.erase(deviceId);
    m_retryFailed.erase(deviceId);
    if (m_services.selectMediaSessionDevice && m_controller)
        m_services.selectMediaSessionDevice(m_controller->manifest().selectedDeviceId());

    co_await m_services.credentials->clear(deviceId);
    co_await m_services.purge->purge(deviceId);

    adjustRetainedLocationCount(zoneId, -1);
    publish();
    spawn(refreshZoneQuotas(), kRemovalTag);
    co_return HostDeviceRemovalResult{HostDeviceRemovalState::removed};
}

Task<> HostCoordinator::finishInterruptedRemovals()
{
    if (!m_services.purge)
        co_return;
    // Only a roster read from the manifest tells a player from a departed one. While the manifest
    // waits for its recovery or an upgrade, any marked device may still be listed: its credential
    // and state stay until a start that has read the roster.
    const bool rosterRead = std::holds_alternative<HostStartupReady>(m_outcome)
        || std::holds_alternative<HostStartupUnconfigured>(m_outcome);
    if (!rosterRead)
        co_return;
    for (const QString &deviceId : m_services.purge->pendingDeviceIds()) {
        // Still a player (the manifest was not committed): a repeated removal finishes it.
        if (rosterEntry(deviceId))
            continue;
        try {
            co_await m_services.credentials->clear(deviceId);
        } catch (...) {
            // The mark stays: the next start tries again.
            Log::warn(kRemovalTag, u"Device " + deviceId + u" was removed, but its credential is still stored",
                      describeException(std::current_exception()));
            continue;
        }
        co_await m_services.purge->purge(deviceId);
    }
}

// ---- schedule audio of departed devices ----

std::optional<std::set<QString>> HostCoordinator::liveDeviceIds() const
{
    if (!std::holds_alternative<HostStartupUnconfigured>(m_outcome) && !std::holds_alternative<HostStartupReady>(m_outcome))
        return std::nullopt;
    std::set<QString> live;
    for (const DeviceRuntimeDescriptor &descriptor : rosterDescriptors())
        if (descriptor.status() != DeviceRuntimeStatus::revoked)
            live.insert(descriptor.deviceId());
    return live;
}

void HostCoordinator::releaseDepartedScheduleAudio()
{
    if (!m_services.retention)
        return;
    QPointer<HostCoordinator> self(this);
    spawn(m_services.retention->reconcile([self]() -> std::optional<std::set<QString>> {
              if (!self)
                  return std::nullopt;
              return self->liveDeviceIds();
          }),
          kRetentionTag);
}

} // namespace qavi
