// The smaller operations of the running host: one player or several, the zones' player counts,
// which player's screens are shown, play and pause from the player list, and the exit question.

#include "features/playback_host/coordinator/host_coordinator.h"

#include "core/logging/app_logger.h"
#include "features/playback_host/application/host_failure_classifier.h"

#include <QPointer>

#include <algorithm>

namespace qavi {

namespace {

const QString kQuotaTag = QStringLiteral("playback_host.quota");

// Being noreturn, it can end a check: the code after it may use the optional or pointer that was
// just tested.
[[noreturn]] void fail(HostPresentationFailureKind kind)
{
    throw HostPresentationFailure(kind);
}

} // namespace

// ---- usage mode ----

Task<> HostCoordinator::changeUsageMode(QString authorizationId, UsageMode mode)
{
    // The checked variant is awaited inside the try, so a failure raised after a suspension is
    // converted as well, and callers see only presentation failures.
    try {
        Task<> changing = changeUsageModeChecked(std::move(authorizationId), mode);
        co_await std::move(changing);
    } catch (...) {
        throw toHostPresentationFailure(std::current_exception());
    }
}

// The account and its customer are checked before the host's own state, so a caller without a
// session is told that it is denied and learns nothing about the roster.
Task<> HostCoordinator::changeUsageModeChecked(QString authorizationId, UsageMode mode)
{
    const std::optional<HostSetupAccountSession> account = m_services.accounts->session(authorizationId, std::nullopt);
    if (!account)
        fail(HostPresentationFailureKind::authenticationDenied);
    requireCustomerContext(account->customerId);
    if (!m_controller)
        fail(HostPresentationFailureKind::recoveryRequired);
    // Going from several players to one needs exactly one player in the roster: with 0 or 2 the
    // change is refused. Going from one to several has no such condition.
    if (m_controller->manifest().usageMode() == UsageMode::multi && mode == UsageMode::single
        && m_controller->roster().size() != 1)
        fail(HostPresentationFailureKind::unsupported);
    // The change carries the current roster and the pending removal along with the new mode, so
    // that switching the mode does not drop either of them.
    HostManifestChange change;
    change.descriptors = rosterDescriptors();
    change.pendingRemovalDeviceId = pendingRemovalDeviceId();
    change.usageMode = mode;
    co_await commitManifest(std::move(change));
    publish();
}

// ---- zone quotas ----

Task<> HostCoordinator::refreshZoneQuotas()
{
    // The session is held for the whole refresh and compared by identity afterwards, which tells a
    // new sign-in from the one that asked for the counts.
    const std::shared_ptr<const void> session = m_services.accounts->signedInSession();
    const std::optional<HostAuthorization> authorization = m_services.accounts->authorization();
    if (!session || !authorization)
        co_return;
    const QString authorizationId = authorization->authorizationId;
    // Each refresh takes a new number, and its answer counts only while that number is the latest.
    // If refresh 5 is waiting and a count is adjusted, the counter becomes 6 and the answer to 5
    // is dropped.
    const std::uint64_t refresh = ++m_quotaRefreshCounter;
    // The coordinator may be destroyed while the read is suspended, so self is tested before any
    // member is touched again.
    QPointer<HostCoordinator> self(this);

    QList<HostLocationOption> locations;
    std::exception_ptr failure;
    try {
        Task<QList<HostLocationOption>> reading = m_services.accounts->readLocations(authorizationId);
        locations = co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Log::warn(kQuotaTag, QStringLiteral("Could not refresh the zone device counts"), describeException(failure));
        if (!self || m_quotaRefreshCounter != refresh)
            co_return;
        // The last known counts stay in place and are only marked stale. A refresh that has been
        // overtaken does not set the mark, since a newer one or a local change decides.
        m_zoneQuotasStale = true;
        publish();
        co_return;
    }
    if (!self || m_quotaRefreshCounter != refresh || m_services.accounts->signedInSession() != session)
        co_return;
    // The authorization is read again because it may have been replaced during the await. Only its
    // locations are exchanged, so other newer values survive.
    const std::optional<HostAuthorization> current = m_services.accounts->authorization();
    if (!current)
        co_return;
    HostAuthorization refreshed = *current;
    refreshed.locations = std::move(locations);
    m_services.accounts->replaceAuthorization(std::move(refreshed));
    m_zoneQuotasStale = false;
    publish();
}

// Applies a change in the number of registered players to the stored counts without asking the
// service. It does not publish; the new count shows with the next snapshot that is published.
void HostCoordinator::adjustRetainedLocationCount(const QString &locationId, int delta)
{
    // Counts this host changed itself overrule whatever a refresh in flight will answer.
    ++m_quotaRefreshCounter;
    std::optional<HostAuthorization> authorization = m_services.accounts->authorization();
    if (!authorization)
        return;
    // The count stops at zero: a stored 0 with a delta of -1 stays 0. An unknown location id
    // changes nothing.
    for (HostLocationOption &option : authorization->locations)
        if (option.locationId == locationId)
            option.registeredCount = std::max<std::int64_t>(0, option.registeredCount + delta);
    m_services.accounts->replaceAuthorization(std::move(*authorization));
}

// Lists the counts only for zones that have a player in the roster, in the order of the
// authorization's locations. Without an account service or an authorization the list is empty.
QList<HostZoneQuota> HostCoordinator::zoneQuotas() const
{
    const std::optional<HostAuthorization> authorization =
        m_services.accounts ? m_services.accounts->authorization() : std::nullopt;
    if (!authorization)
        return {};
    // A set, so two players in the same zone do not matter twice: each matching location is listed
    // once.
    std::set<QString> zones;
    for (const DeviceRuntimeDescriptor &descriptor : rosterDescriptors())
        zones.insert(descriptor.zoneId());
    QList<HostZoneQuota> quotas;
    for (const HostLocationOption &option : authorization->locations)
        if (zones.contains(option.zoneId))
            quotas.append(HostZoneQuota{option.zoneName, option.branchName, int(option.registeredCount),
                                        int(option.allowedCount)});
    return quotas;
}

// ---- selection ----

Task<> HostCoordinator::selectDeviceView(QString deviceId)
{
    // Not a coroutine itself: the queued operation owns the id.
    return m_selectionChain.run([this, deviceId = std::move(deviceId)]() -> Task<> {
        try {
            Task<> selecting = selectNow(deviceId);
            co_await std::move(selecting);
        } catch (...) {
            throw toHostPresentationFailure(std::current_exception());
        }
    });
}

// Runs inside the selection chain. The checks come first, so a player that is being removed or is
// not in the roster changes neither the manifest nor the media session.
Task<> HostCoordinator::selectNow(QString deviceId)
{
    requireNotPendingRemoval(deviceId);
    if (!m_controller)
        fail(HostPresentationFailureKind::recoveryRequired);
    if (!rosterEntry(deviceId))
        fail(HostPresentationFailureKind::unknown);
    // Selecting the player that is already selected skips the manifest write but still passes the
    // choice to the media session and publishes.
    if (m_controller->manifest().selectedDeviceId() != deviceId) {
        HostManifestChange change;
        change.descriptors = rosterDescriptors();
        change.pendingRemovalDeviceId = pendingRemovalDeviceId();
        // The mode is repeated from the manifest, so that a selection leaves it as it is.
        change.usageMode = m_controller->manifest().usageMode();
        change.selectedDeviceId = deviceId;
        co_await commitManifest(std::move(change));
    }
    // Told only after the commit: if that throws, the media session is not switched to a player
    // the manifest does not name. The hook is optional.
    if (m_services.selectMediaSessionDevice)
        m_services.selectMediaSessionDevice(deviceId);
    publish();
}

// ---- playback and exit ----

Task<> HostCoordinator::togglePlayback(QString deviceId)
{
    try {
        requireNotPendingRemoval(deviceId);
        const std::optional<HostRosterEntry> entry = rosterEntry(deviceId);
        // A player without a runtime, or with one that is not ready, cannot be toggled. The
        // failure thrown here passes through the handler below like any other.
        if (!entry || !entry->runtime || !std::holds_alternative<DeviceRuntimeReady>(entry->runtime->state()))
            fail(HostPresentationFailureKind::unknown);
        entry->runtime->togglePlay();
        publish();
    } catch (...) {
        throw toHostPresentationFailure(std::current_exception());
    }
    // Nothing above awaits, so this statement is what makes the function a coroutine; without it
    // no Task would be returned.
    co_return;
}

// Collects the names of the players that are ready and playing steadily, then leaves the question
// to the confirmExit hook. The hook is also called with an empty list, as when there is no
// controller; without a hook nothing happens.
Task<> HostCoordinator::requestExit()
{
    QStringList playing;
    if (m_controller) {
        for (const HostRosterEntry &entry : m_controller->roster()) {
            const HostDeviceRuntimeHandle *runtime = entry.runtime;
            if (runtime && std::holds_alternative<DeviceRuntimeReady>(runtime->state()) && runtime->isPlayingSteadily())
                playing.push_back(entry.descriptor.deviceName());
        }
    }
    if (!m_services.confirmExit)
        co_return;
    Task<> confirming = m_services.confirmExit(playing);
    co_await std::move(confirming);
}

} // namespace qavi
