/*
 * Holds the diagnostics consent of the current device and keeps the published value, the prompt
 * flag and the store in step. build() recomputes the value when the device or the store changes: a
 * published choice wins, then the stored one, then unset. setConsent() publishes first, waits for
 * the store and writes; on failure rollBack() acts only while that write's generation is still the
 * newest. The free functions feed the controller from the paired-device record and clear the
 * stored entry at sign-out.
 */
#include "features/settings/domain/telemetry_consent_controller.h"

#include "core/storage/paired_device_store.h"
#include "features/settings/data/settings_repository.h"

#include <QPointer>

namespace qavi {

TelemetryConsentController::TelemetryConsentController(const SettingsRepository &repository,
                                                       PreferencesStore *preferences,
                                                       const LogProvenance &provenance, QObject *parent)
    : QObject(parent), m_repository(repository), m_preferences(preferences),
      m_deviceId(telemetryConsentDeviceId(provenance))
{
    // With the store already at hand, setConsent() has nothing to wait for.
    if (m_preferences)
        m_preferencesReady.setValue();
    build();
}

TelemetryConsentController::~TelemetryConsentController() = default;

void TelemetryConsentController::setDeviceProvenance(const LogProvenance &provenance)
{
    std::optional<QString> deviceId = telemetryConsentDeviceId(provenance);
    if (deviceId == m_deviceId)
        return;
    // Must change before build(), which compares it with m_publishedFor. If something was
    // published, build() raises the generation itself, so a device change counts once either way.
    m_deviceId = std::move(deviceId);
    // A change of device supersedes every write in flight, also before any publication.
    if (!m_publishedFor)
        ++m_writeGeneration;
    build();
}

void TelemetryConsentController::setPreferences(PreferencesStore &preferences)
{
    m_preferences = &preferences;
    m_preferencesReady.setValue();
    build();
}

void TelemetryConsentController::build()
{
    if (m_publishedFor && *m_publishedFor != m_deviceId) {
        ++m_writeGeneration;
        m_published.reset();
        m_publishedFor.reset();
    }
    // The published choice goes first because its write may still be pending: granted chosen while
    // the store loads stays granted when setPreferences() rebuilds.
    if (m_published)
        m_consent.set(*m_published);
    else if (m_preferences && m_deviceId)
        m_consent.set(m_repository.readTelemetryConsent(*m_preferences, *m_deviceId));
    else
        m_consent.set(TelemetryConsent::unset);
    updatePrompt();
}

void TelemetryConsentController::publish(TelemetryConsent consent)
{
    m_published = consent;
    m_publishedFor = m_deviceId;
    m_consent.set(consent);
    updatePrompt();
}

void TelemetryConsentController::updatePrompt()
{
    m_promptWanted.set(m_preferences && m_deviceId && state() == TelemetryConsent::unset);
}

void TelemetryConsentController::rollBack(std::uint64_t generation)
{
    // A newer choice, or another device, wins over the rollback of an older choice.
    if (generation != m_writeGeneration)
        return;
    // After a failed save the store reads its previous value again, so this brings back the last
    // stored choice, and publishing it replaces the refused one.
    if (m_preferences && m_deviceId)
        publish(m_repository.readTelemetryConsent(*m_preferences, *m_deviceId));
    else
        publish(TelemetryConsent::unset);
}

Task<> TelemetryConsentController::setConsent(TelemetryConsent consent)
{
    if (!m_deviceId)
        throw TelemetryConsentFailure(consent);
    // Copied because m_deviceId may change during the wait; the write still goes to the device the
    // choice was made for.
    const QString deviceId = *m_deviceId;
    const std::uint64_t generation = ++m_writeGeneration;
    publish(consent);

    // The pointer turns null when the controller is destroyed during a suspension. The repository
    // outlives the controller, so the local reference stays usable.
    const QPointer<TelemetryConsentController> self(this);
    const SettingsRepository &repository = m_repository;
    bool stored = false;
    std::exception_ptr error;
    try {
        const Future<void> ready = m_preferencesReady.future();
        co_await ready;
        // m_preferences is a member and can only be read while the controller exists.
        if (!self)
            throw OperationCancelled();
        auto write = repository.writeTelemetryConsent(*m_preferences, consent, deviceId);
        stored = co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (stored)
        co_return;
    if (self)
        self->rollBack(generation);
    // The error is null when the store reported false without throwing, and the message then gives
    // the cause as "null". A superseded choice throws too, though nothing is rolled back for it.
    throw TelemetryConsentFailure(consent, error);
}

void followPairedDevice(TelemetryConsentController &controller, PairedDeviceController &pairedDevice)
{
    const auto follow = [&controller, &pairedDevice] {
        if (!pairedDevice.state().hasData())
            return;
        const auto record = pairedDevice.current();
        controller.setDeviceProvenance(
            singleDeviceLogProvenance(record ? std::optional<QString>(record->deviceId) : std::nullopt));
    };
    // The controller is the context object, so the connection ends with either object and the
    // captured references are not used afterwards.
    QObject::connect(&pairedDevice, &StoredValueControllerBase::changed, &controller, follow);
    // The signal reports only later changes, so the record already loaded is applied here.
    follow();
}

Task<> clearTelemetryConsentOfDevice(const SettingsRepository &repository, PreferencesStore &preferences,
                                     QString deviceId, ScopedAppLogger logger)
{
    std::exception_ptr error;
    bool stored = false;
    try {
        // Unset makes the repository remove the entry. The call sits inside the try, so the error
        // for an empty id is also logged instead of reaching the sign-out.
        auto write = repository.writeTelemetryConsent(preferences, TelemetryConsent::unset, deviceId);
        stored = co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (stored)
        co_return;
    logger.warn(QStringLiteral("device.logout"),
                QStringLiteral("telemetry consent of the signed-out device was not cleared"),
                error ? describeException(error) : QStringLiteral("the preferences store reported a failed write"));
}

} // namespace qavi
