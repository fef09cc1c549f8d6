#pragma once

#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "features/player/domain/player_volume.h"

#include <functional>
#include <optional>

namespace qavi {

class PreferencesStore;

// Keeps the player's volume: applies it to the engine whenever it changes or an engine arrives,
// stores the level ("qavi.playerVolume", with ".<namespace>" inside a device runtime) and never
// the mute flag, so every start is unmuted at the last stored level.
class VolumeController : public ValueNotifier<PlayerVolume> {
public:
    // How the engine hears the volume (0.0 while muted).
    using EngineVolume = std::function<void(double)>;

    // Borrows the preferences, which outlive the controller.
    VolumeController(PreferencesStore &preferences, std::optional<QString> storageNamespace, ScopedAppLogger logger,
                     QObject *parent = nullptr);

    // Rebuilds for another namespace or preferences: a level set during this controller's life
    // wins over the stored one; the mute flag carries over.
    void rebuild(PreferencesStore &preferences, std::optional<QString> storageNamespace);

    // A new (or rebuilt) engine gets the current volume at once; an empty action detaches.
    void setEngine(EngineVolume engine);

    // NaN is 1.0, anything else clamped to 0…1. Exactly 0.0 mutes and keeps the level.
    void setLevel(double level, bool commit = true);
    // Stores the current level unless muted.
    void commitLevel();
    void toggleMute();
    void setPercent(int percent);

    const QString &storageKey() const { return m_storageKey; }
    // The key of a namespace, for removing a device's data.
    static QString storageKeyFor(const std::optional<QString> &storageNamespace);
    // The stored level: 1.0 unless a number above 0 (clamped to 1.0) is stored.
    static double storedLevel(const PreferencesStore &preferences, const QString &storageKey);

private:
    void publish(PlayerVolume volume, bool rememberLevel);
    void persist(double level);

    PreferencesStore *m_preferences;
    ScopedAppLogger m_logger;
    QString m_storageKey;
    std::optional<double> m_lastAudibleLevel;
    EngineVolume m_engine;
};

} // namespace qavi
