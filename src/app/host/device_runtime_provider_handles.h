#pragma once

// The handles through which a device runtime of the playback host stops the services of its device
// scope, and the admission the output rebind closes and reopens on it.

#include "features/playback_host/runtime/device_runtime_handles.h"

#include <memory>

namespace qavi {

class DeviceScope;
class DeviceScopeContainer;

// One object over the runtime's container serving every service role of the runtime: admissions,
// playback, reporting, protection and streams. Unbound until the runtime's
// factory binds it to the container; every operation without a bound container (or after its
// disposal) fails with StateError "Runtime provider handles are not bound".
class DeviceRuntimeProviderHandles final : public DeviceRuntimeAdmissionOwner,
                                           public DeviceRuntimePlaybackOwner,
                                           public DeviceRuntimeReportingOwner,
                                           public DeviceRuntimeProtectionOwner,
                                           public DeviceRuntimeStreamOwner {
public:
    // Borrows the container, which the runtime owns; once it is gone the operations fail as
    // unbound.
    void bind(DeviceScopeContainer &container);
    bool admissionsClosed() const { return m_admissionsClosed; }

    // Only the first call acts: it starts (does not await) the now-playing controller's drain.
    void closeAdmissions() override;
    // Ends the playback session, which releases its slot.
    Task<> releaseSlots() override;
    // Pauses the player.
    void requestStopAndMute() override;
    // Joins the controller's drain; StateError "Device playback sources did not drain completely"
    // unless the release was verified.
    Task<> drainSources() override;
    // The drain holds the reporting service and the transport it sends on, so that the runtime may
    // stop waiting for it and dispose the scope; when `abandoned` is cancelled the call ends at
    // once (OperationCancelled) and the drain ends on its own.
    Task<> drain(CancellationToken abandoned) override;
    Task<> persistRetryIntent() override;
    // The sources' cache protections go with the drained sources.
    Task<> releaseAll() override;
    // Closes the device control's streams, then stops and disposes the gateway client.
    Task<> closeStreams() override;

private:
    DeviceScope &scope() const;

    DeviceScopeContainer *m_container = nullptr;
    std::weak_ptr<const void> m_containerLife;
    bool m_admissionsClosed = false;
};

// The output rebind's admission over the runtime's container: closes and drains the device's
// playback while its engine is replaced, and reopens it. Unbound (or after disposal) its
// operations fail with StateError "Output rebind admission is not bound".
class DeviceScopeOutputRebindAdmission final : public DeviceRuntimeOutputRebindAdmission {
public:
    // `runtimeAdmissions`: the runtime's own admission handle (shared with the runtime), which
    // tells whether the runtime's shutdown has closed admission.
    void bind(DeviceScopeContainer &container, std::shared_ptr<const DeviceRuntimeProviderHandles> runtimeAdmissions = {});

    // StateError "Device playback did not drain for output rebind" unless the release was verified.
    Task<> closeAndDrainForOutputRebind() override;
    // Reopens admission on the paused engine now current (the new output's, or the old one's
    // rebuilt after a failed move); nothing plays until the player is asked to. Once the runtime's
    // shutdown has closed admission, nothing is reopened.
    void reopenAfterOutputRebind() override;

private:
    DeviceScope &scope() const;

    DeviceScopeContainer *m_container = nullptr;
    std::weak_ptr<const void> m_containerLife;
    std::shared_ptr<const DeviceRuntimeProviderHandles> m_runtimeAdmissions;
};

} // namespace qavi
