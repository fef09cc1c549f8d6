#pragma once

#include "core/async/promise.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "features/settings/domain/telemetry_consent.h"

#include <QObject>

#include <cstdint>
#include <optional>

namespace qavi {

class PairedDeviceController;
class PreferencesStore;
class SettingsRepository;

// The diagnostics consent of the paired device, as everybody reads it. The published value is
// consent(); the gate of automatic uploads and live logs is autoShip(); the one-time prompt reads
// promptWanted().
//
// Writes publish first and roll back to the stored value when the store fails, unless a newer
// choice or a change of device came in between (a write generation orders them).
class TelemetryConsentController : public QObject {
    Q_OBJECT
public:
    // Borrows the repository and the preferences store (none while the store is still loading),
    // which outlive the controller. `provenance` names the device (see setDeviceProvenance).
    TelemetryConsentController(const SettingsRepository &repository, PreferencesStore *preferences,
                               const LogProvenance &provenance, QObject *parent = nullptr);
    ~TelemetryConsentController() override;

    // The published consent; changed() only when it differs.
    const ValueNotifier<TelemetryConsent> &consent() const { return m_consent; }
    TelemetryConsent state() const { return m_consent.value(); }
    // True exactly when granted: the standing consent.
    bool autoShip() const { return telemetryAutoShip(state()); }
    // True exactly when the store is loaded, a device is paired and the consent is unset.
    const ValueNotifier<bool> &promptWanted() const { return m_promptWanted; }

    const std::optional<QString> &deviceId() const { return m_deviceId; }

    // The device whose consent applies; "unpaired" means none. A host provenance throws
    // StateError. A new device forgets the published value and supersedes pending writes.
    void setDeviceProvenance(const LogProvenance &provenance);
    // The preferences store finished loading.
    void setPreferences(PreferencesStore &preferences);

    // Publishes `consent` at once and stores it. Throws TelemetryConsentFailure without a paired
    // device (nothing published), or when the store fails (after the rollback).
    Task<> setConsent(TelemetryConsent consent);

private:
    void build();
    void publish(TelemetryConsent consent);
    void rollBack(std::uint64_t generation);
    void updatePrompt();

    const SettingsRepository &m_repository;
    PreferencesStore *m_preferences;
    // Waiters for the store while it loads.
    Promise<void> m_preferencesReady;
    std::optional<QString> m_deviceId;
    std::uint64_t m_writeGeneration = 0;
    std::optional<TelemetryConsent> m_published;
    // The device the last publication was made for; none before any publication.
    std::optional<std::optional<QString>> m_publishedFor;
    ValueNotifier<TelemetryConsent> m_consent{TelemetryConsent::unset};
    ValueNotifier<bool> m_promptWanted{false};
};

// Makes the controller follow the paired-device record: its device id once the record has a
// value (loading and read errors keep the previous device).
void followPairedDevice(TelemetryConsentController &controller, PairedDeviceController &pairedDevice);

// Sign-out: removes the stored consent of `deviceId`. Never fails: a failure is logged as a
// warning ("device.logout") and the call completes normally.
Task<> clearTelemetryConsentOfDevice(const SettingsRepository &repository, PreferencesStore &preferences,
                                     QString deviceId, ScopedAppLogger logger);

} // namespace qavi
