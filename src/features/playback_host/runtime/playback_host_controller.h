#pragma once

// The roster of the host's players: one entry per device of the committed host manifest, with the
// device's descriptor, the runtime of its last start attempt and the failure of that attempt. It
// adopts later manifest generations and starts, retries and stops runtimes when the host
// coordinator asks; it never decides by itself that a device starts.

#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/runtime/device_runtime_state.h"
#include "features/playback_host/runtime/host_services.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class DeviceRuntime;

// Builds a fresh, not yet started runtime for one start attempt of a device.
using DeviceRuntimeFactory =
    std::function<Task<std::shared_ptr<DeviceRuntime>>(DeviceRuntimeDescriptor descriptor, HostServices services)>;

class DeviceRuntimeRosterEntry {
public:
    explicit DeviceRuntimeRosterEntry(DeviceRuntimeDescriptor descriptor) : m_descriptor(std::move(descriptor)) {}

    const DeviceRuntimeDescriptor &descriptor() const { return m_descriptor; }
    const QString &deviceId() const { return m_descriptor.deviceId(); }
    // The runtime of the last start attempt; null when none was built (or a retry detached it).
    const std::shared_ptr<DeviceRuntime> &runtime() const { return m_runtime; }
    // The failure the roster recorded: a runtime that could not be built or started, or a retry
    // whose old runtime did not shut down cleanly.
    const std::optional<DeviceRuntimeFailed> &failure() const { return m_failure; }
    // The runtime's state when there is a runtime; else the recorded failure; else idle.
    DeviceRuntimeState state() const;
    bool isStartInFlight() const { return m_startInFlight.has_value(); }
    bool isRetryInFlight() const { return m_retryInFlight.has_value(); }

private:
    friend class PlaybackHostController;

    struct InFlight {
        quint64 token;
        SharedTask<> task;
    };

    DeviceRuntimeDescriptor m_descriptor;
    std::shared_ptr<DeviceRuntime> m_runtime;
    std::optional<DeviceRuntimeFailed> m_failure;
    std::optional<InFlight> m_startInFlight;
    std::optional<InFlight> m_retryInFlight;
    // Counts the shutdowns asked of the device: an attempt asked for before the latest one starts
    // no runtime.
    quint64 m_shutdowns = 0;
};

class PlaybackHostController {
public:
    // The roster holds one entry per descriptor reference of the manifest, in its order. Throws as
    // applyCommittedManifest does for descriptors that do not match the manifest.
    PlaybackHostController(HostManifest manifest, std::vector<DeviceRuntimeDescriptor> descriptors,
                           HostServices hostServices, DeviceRuntimeFactory runtimeFactory);
    ~PlaybackHostController();
    PlaybackHostController(const PlaybackHostController &) = delete;
    PlaybackHostController &operator=(const PlaybackHostController &) = delete;

    // Every entry, in roster order (entries are shared with the starts that run on them).
    std::vector<std::shared_ptr<const DeviceRuntimeRosterEntry>> roster() const;
    // The entry of a device, or null.
    std::shared_ptr<const DeviceRuntimeRosterEntry> entry(const QString &deviceId) const;

    const HostManifest &manifest() const { return m_manifest; }
    UsageMode usageMode() const { return m_manifest.usageMode(); }
    const std::optional<QString> &selectedDeviceId() const { return m_manifest.selectedDeviceId(); }
    const HostServices &hostServices() const { return m_hostServices; }

    // Adopts a newly committed manifest generation with its descriptors. Refusals (nothing changes):
    // StateError "Host manifest is not a later generation for this Host" (another host or customer,
    // or not a higher generation); ArgumentError "Descriptors must exactly match the Host manifest
    // roster", "Descriptor <id> belongs to another Host", "Descriptor <id> belongs to another
    // customer"; StateError "A running Device descriptor cannot be replaced in place" for a new
    // descriptor generation of a device whose runtime has not stopped. A device whose descriptor
    // generation is unchanged keeps its entry; a removed device's runtime is left to the caller.
    void applyCommittedManifest(std::vector<DeviceRuntimeDescriptor> descriptors, HostManifest manifest);

    // Starts the device's runtime with the host services unless a start or retry runs (then joins
    // it) or the device failed (then answers at once: only retryRuntime starts a failed device);
    // completes with the entry when the attempt ends. ArgumentError("deviceId", "Not configured")
    // for a device not in the roster.
    Task<std::shared_ptr<const DeviceRuntimeRosterEntry>> startDevice(QString deviceId);
    // Replaces the device's runtime by a new one started for `reason`: joins a running retry, else
    // waits for a running start, shuts the old runtime down (a failed shutdown ends the retry with
    // that failure recorded) and starts a new one. Throws ArgumentError("deviceId", "Not
    // configured") at once for a device not in the roster.
    Task<std::shared_ptr<const DeviceRuntimeRosterEntry>> retryRuntime(const QString &deviceId,
                                                                       DeviceRuntimeStartReason reason);
    // Shuts the device's runtime down when it has one (the entry keeps it), and ends a start or
    // retry in flight without a running runtime: one not built yet is never started (the attempt
    // records the StateError "Device runtime <id> was shut down before it started"), one it made
    // meanwhile is shut down too. Completes when nothing of the device runs; the first shutdown
    // failure reaches the caller. ArgumentError("deviceId", "Not configured") for a device not in
    // the roster.
    Task<> shutdownDevice(QString deviceId);

private:
    using EntryPtr = std::shared_ptr<DeviceRuntimeRosterEntry>;

    EntryPtr find(const QString &deviceId) const;
    EntryPtr requireEntry(const QString &deviceId) const;
    // Records a start attempt of the entry as its start in flight, then runs it.
    SharedTask<> recordStart(const EntryPtr &entry);

    // The attempts run on the entry alone (they may outlive the controller).
    // `shutdowns` is the entry's count of shutdowns when the attempt was asked for.
    static Task<> runStartAttempt(EntryPtr entry, DeviceRuntimeFactory factory, HostServices services,
                                  quint64 shutdowns);
    static Task<> runRetry(EntryPtr entry, std::optional<SharedTask<>> previous, DeviceRuntimeFactory factory,
                           HostServices services, quint64 shutdowns);
    static Task<> clearWhenDone(Task<> attempt, EntryPtr entry, quint64 token);

    HostManifest m_manifest;
    HostServices m_hostServices;
    DeviceRuntimeFactory m_runtimeFactory;
    std::vector<EntryPtr> m_roster;
    quint64 m_nextToken = 0;
};

} // namespace qavi
