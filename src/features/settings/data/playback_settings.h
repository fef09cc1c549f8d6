#pragma once

#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/player/domain/audio_quality.h"
#include "features/player/domain/cache_policy.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qavi {

class PreferencesStore;
class TrackCacheManager;

// A per-device setting's key: the bare key, or "<bare>.<namespace>" inside a device runtime.
QString playbackSettingKey(const QString &bareKey, const std::optional<QString> &storageNamespace);

inline const QString kStreamQualityKey = QStringLiteral("qavi.streamQuality");
inline const QString kDownloadQualityKey = QStringLiteral("qavi.downloadQuality");
// One key for the whole installation: there is one cache.
inline const QString kCacheCapacityKey = QStringLiteral("qavi.cacheCapacity");

// The stored cache capacity; 2 GiB when absent or unrecognised.
CacheCapacity storedCacheCapacity(const PreferencesStore &preferences);

// The quality of streamed or of downloaded tracks. Read (not watched) by its users when they need
// it, so a change applies to the next authorization or download. The value changes only once it
// is stored: there is nothing optimistic to roll back.
class AudioQualityController {
public:
    // Borrows the preferences, which outlive the controller.
    AudioQualityController(PreferencesStore &preferences, const QString &bareKey,
                           const std::optional<QString> &storageNamespace);

    const ValueNotifier<AudioQuality> &quality() const { return m_quality; }
    AudioQuality current() const { return m_quality.value(); }
    std::function<AudioQuality()> reader() const;
    // Fails with the store's error, leaving the value as it was.
    Task<> setQuality(AudioQuality quality);

private:
    PreferencesStore &m_preferences;
    QString m_key;
    ValueNotifier<AudioQuality> m_quality;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

// A refused crossfade write; the cause is the store's error.
class CrossfadePreferenceFailure : public std::runtime_error {
public:
    CrossfadePreferenceFailure(bool attempted, std::optional<QString> cause);
    bool attempted() const { return m_attempted; }
    const std::optional<QString> &cause() const { return m_cause; }

private:
    bool m_attempted;
    std::optional<QString> m_cause;
};

// Crossfade on or off. A change shows at once; the writes run one after another, and a failed
// write puts back the last stored value unless a newer change superseded it.
class CrossfadeController {
public:
    CrossfadeController(PreferencesStore &preferences, const std::optional<QString> &storageNamespace);

    // What the screens show and the engine's crossfade flag follows.
    const ValueNotifier<bool> &enabled() const { return m_enabled; }
    Task<> setEnabled(bool enabled);

private:
    Task<> write(bool value, qint64 generation);

    PreferencesStore &m_preferences;
    QString m_key;
    ValueNotifier<bool> m_enabled;
    bool m_persisted;
    qint64 m_generation = 0;
    SerialChain m_writes;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

struct CacheCapacityState {
    CacheCapacity capacity = kDefaultCacheCapacity;
    bool applying = false;
    // The error of the last change; none when it succeeded.
    std::optional<QString> error;
    bool operator==(const CacheCapacityState &) const = default;
};

// The size limit of the encrypted audio cache: a new limit is applied to the cache first and
// stored only when the cache took it. A failed resize returns to the previous limit; a refused
// write keeps the new limit for this run (the cache already uses it) and records the error.
class CacheCapacityController {
public:
    // The device's cache manager, opened on demand; throws when it cannot be opened.
    using CacheSource = std::function<Task<TrackCacheManager *>()>;

    CacheCapacityController(PreferencesStore &preferences, CacheSource cache);

    const ValueNotifier<CacheCapacityState> &state() const { return m_state; }
    Task<> setCapacity(CacheCapacity capacity);

private:
    Task<> apply(CacheCapacity capacity);

    PreferencesStore &m_preferences;
    CacheSource m_cache;
    ValueNotifier<CacheCapacityState> m_state;
    SerialChain m_changes;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
