/*
 * Turns volume requests into a published level and mute flag, passes the effective level to the
 * engine and stores committed levels. Changes go through publish(), which updates the state before
 * it calls the engine. Muting leaves the level alone, so unmuting returns to it.
 */
#include "features/player/data/volume/volume_controller.h"

#include "core/storage/preferences_store.h"
#include "features/playback_host/runtime/device_runtime_scope.h"

#include <algorithm>
#include <cmath>

namespace qavi {

namespace {
const QString kBaseKey = QStringLiteral("qavi.playerVolume");
} // namespace

VolumeController::VolumeController(PreferencesStore &preferences, std::optional<QString> storageNamespace,
                                   ScopedAppLogger logger, QObject *parent)
    : ValueNotifier<PlayerVolume>(PlayerVolume{}, parent), m_preferences(&preferences), m_logger(std::move(logger))
{
    rebuild(preferences, std::move(storageNamespace));
}

QString VolumeController::storageKeyFor(const std::optional<QString> &storageNamespace)
{
    return deviceScopedPreferenceKey(kBaseKey, storageNamespace);
}

double VolumeController::storedLevel(const PreferencesStore &preferences, const QString &storageKey)
{
    try {
        const auto stored = preferences.number(storageKey);
        // NaN needs its own test, since it fails every comparison and would pass through the
        // clamp. Stored 0.4 stays 0.4, 1.7 becomes 1.0, and 0 or -0.2 reads as 1.0.
        if (!stored || std::isnan(*stored) || *stored <= 0.0)
            return 1.0;
        return std::clamp(*stored, 0.0, 1.0);
    } catch (...) {
        return 1.0;
    }
}

void VolumeController::rebuild(PreferencesStore &preferences, std::optional<QString> storageNamespace)
{
    m_preferences = &preferences;
    m_storageKey = storageKeyFor(storageNamespace);
    // With 0.3 set earlier and 0.8 stored, 0.3 wins. A level read from storage is not remembered,
    // so a later rebuild can still take the one of its own namespace.
    const double level = m_lastAudibleLevel.value_or(storedLevel(preferences, m_storageKey));
    publish(PlayerVolume{level, value().muted}, false);
}

void VolumeController::setEngine(EngineVolume engine)
{
    m_engine = std::move(engine);
    if (m_engine)
        m_engine(value().effectiveLevel());
}

void VolumeController::setLevel(double level, bool commit)
{
    const double result = std::isnan(level) ? 1.0 : std::clamp(level, 0.0, 1.0);
    // Negative levels end here too. After 0.6, a 0 gives level 0.6 muted, stores nothing, and
    // toggleMute() brings 0.6 back.
    if (result == 0.0) {
        publish(PlayerVolume{value().level, true}, false);
        return;
    }
    // An audible level also unmutes. It is remembered even without a commit, so a rebuild keeps it
    // before commitLevel() has stored it.
    publish(PlayerVolume{result, false}, true);
    if (commit)
        persist(result);
}

void VolumeController::commitLevel()
{
    if (!value().muted)
        persist(value().level);
}

void VolumeController::toggleMute()
{
    publish(PlayerVolume{value().level, !value().muted}, false);
}

void VolumeController::setPercent(int percent)
{
    setLevel(std::clamp(percent, 0, 100) / 100.0, true);
}

void VolumeController::publish(PlayerVolume volume, bool rememberLevel)
{
    if (rememberLevel)
        m_lastAudibleLevel = volume.level;
    set(volume);
    if (m_engine)
        m_engine(volume.effectiveLevel());
}

void VolumeController::persist(double level)
{
    // Saved with the other writes of this turn, in the order of the calls; a failed save is only
    // logged (by the store), the level stays as set.
    m_preferences->setNumber(m_storageKey, level);
}

} // namespace qavi
