/*
 * Gives the setup flow's enums their text names, turns a port failure's kind into an issue the
 * flow can hold, and finds the full option or output behind the ids a HostSetupState keeps. A
 * failure kind goes through hostSetupIssueOf to become an issue, which hostSetupIssueName can then
 * name. The two lookups search the state's own authorization and endpoints on each call, so their
 * answers change with those lists.
 */
#include "features/playback_host/presentation/models/host_setup_state.h"

namespace qavi {

QString hostSetupStepName(HostSetupStep step)
{
    // There is no default label, so a compiler that checks switches over enums can point out a
    // step added without a name. The return after the switch is reached only by a value that is no
    // enumerator.
    switch (step) {
    case HostSetupStep::welcome:
        return QStringLiteral("welcome");
    case HostSetupStep::authorize:
        return QStringLiteral("authorize");
    case HostSetupStep::pairing:
        return QStringLiteral("pairing");
    case HostSetupStep::location:
        return QStringLiteral("location");
    case HostSetupStep::mode:
        return QStringLiteral("mode");
    case HostSetupStep::output:
        return QStringLiteral("output");
    case HostSetupStep::review:
        return QStringLiteral("review");
    case HostSetupStep::recovery:
        return QStringLiteral("recovery");
    case HostSetupStep::complete:
        return QStringLiteral("complete");
    }
    return QStringLiteral("welcome");
}

QString hostSetupPurposeName(HostSetupPurpose purpose)
{
    switch (purpose) {
    case HostSetupPurpose::initial:
        return QStringLiteral("initial");
    case HostSetupPurpose::addDevice:
        return QStringLiteral("addDevice");
    case HostSetupPurpose::changeMode:
        return QStringLiteral("changeMode");
    }
    return QStringLiteral("initial");
}

QString hostSetupIssueName(HostSetupIssue issue)
{
    switch (issue) {
    case HostSetupIssue::authenticationDenied:
        return QStringLiteral("authenticationDenied");
    case HostSetupIssue::networkUnavailable:
        return QStringLiteral("networkUnavailable");
    case HostSetupIssue::rateLimited:
        return QStringLiteral("rateLimited");
    case HostSetupIssue::quotaExceeded:
        return QStringLiteral("quotaExceeded");
    case HostSetupIssue::outputUnavailable:
        return QStringLiteral("outputUnavailable");
    case HostSetupIssue::recoveryRequired:
        return QStringLiteral("recoveryRequired");
    case HostSetupIssue::customerMismatch:
        return QStringLiteral("customerMismatch");
    case HostSetupIssue::unsupported:
        return QStringLiteral("unsupported");
    case HostSetupIssue::pairingExpired:
        return QStringLiteral("pairingExpired");
    case HostSetupIssue::selectUsageMode:
        return QStringLiteral("selectUsageMode");
    case HostSetupIssue::selectLocation:
        return QStringLiteral("selectLocation");
    case HostSetupIssue::enterDeviceName:
        return QStringLiteral("enterDeviceName");
    case HostSetupIssue::singleRequiresOneDevice:
        return QStringLiteral("singleRequiresOneDevice");
    case HostSetupIssue::unknown:
        return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

HostSetupIssue hostSetupIssueOf(HostPresentationFailureKind kind)
{
    // Mapped name by name because the two enums do not line up by number: unknown is 8 among the
    // failure kinds, while 8 among the issues is pairingExpired. A cast would therefore show an
    // unknown failure as an expired pairing code.
    switch (kind) {
    case HostPresentationFailureKind::authenticationDenied:
        return HostSetupIssue::authenticationDenied;
    case HostPresentationFailureKind::networkUnavailable:
        return HostSetupIssue::networkUnavailable;
    case HostPresentationFailureKind::rateLimited:
        return HostSetupIssue::rateLimited;
    case HostPresentationFailureKind::quotaExceeded:
        return HostSetupIssue::quotaExceeded;
    case HostPresentationFailureKind::outputUnavailable:
        return HostSetupIssue::outputUnavailable;
    case HostPresentationFailureKind::recoveryRequired:
        return HostSetupIssue::recoveryRequired;
    case HostPresentationFailureKind::customerMismatch:
        return HostSetupIssue::customerMismatch;
    case HostPresentationFailureKind::unsupported:
        return HostSetupIssue::unsupported;
    case HostPresentationFailureKind::unknown:
        return HostSetupIssue::unknown;
    }
    return HostSetupIssue::unknown;
}

std::optional<HostLocationOption> HostSetupState::selectedLocation() const
{
    // The options belong to the authorization, so without one a stored location id cannot be
    // resolved.
    if (!authorization)
        return std::nullopt;
    // A missing selection is passed on as an empty id, so location() decides that case too.
    return authorization->location(selectedLocationId.value_or(QString()));
}

std::optional<HostAudioEndpoint> HostSetupState::selectedEndpoint() const
{
    if (!selectedEndpointId)
        return std::nullopt;
    // Matching by token, not by position, keeps the choice when the list is reordered but not when
    // its tokens change: with "output-selection-3" chosen and only 4 and 5 listed, the result is
    // none.
    for (const HostAudioEndpoint &endpoint : endpoints) {
        if (endpoint.selectionToken == *selectedEndpointId)
            return endpoint;
    }
    return std::nullopt;
}

} // namespace qavi
