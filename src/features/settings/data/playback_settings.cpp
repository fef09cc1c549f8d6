/*
 * Keeps the playback preferences: audio quality, the crossfade switch and the cache size limit.
 * Each controller loads its stored value in the constructor and publishes it through a notifier,
 * but they differ in when a change shows: quality after the save, crossfade before it, capacity at
 * once with an applying flag. Crossfade and capacity changes go through a serial chain, so a later
 * change starts from the outcome of the earlier one. The coroutines hold a weak reference to
 * m_life and test it after a suspension, before they touch members again.
 */
#include "features/settings/data/playback_settings.h"

#include "core/logging/app_logger.h"
#include "core/storage/preferences_store.h"
#include "features/player/data/audio/crossfade_enabled_flag.h"
#include "features/player/data/cache/track_cache_manager.h"

namespace qavi {

QString playbackSettingKey(const QString &bareKey, const std::optional<QString> &storageNamespace)
{
    if (!storageNamespace)
        return bareKey;
    // With the bare key "qavi.streamQuality" and the namespace "a1" the result is
    // "qavi.streamQuality.a1".
    return bareKey + u'.' + *storageNamespace;
}

CacheCapacity storedCacheCapacity(const PreferencesStore &preferences)
{
    return cacheCapacityFromStorage(preferences.string(kCacheCapacityKey));
}

// ---- Quality ----

AudioQualityController::AudioQualityController(PreferencesStore &preferences, const QString &bareKey,
                                               const std::optional<QString> &storageNamespace)
    : m_preferences(preferences), m_key(playbackSettingKey(bareKey, storageNamespace))
{
    m_quality.set(audioQualityFromStorage(m_preferences.string(m_key).value_or(QString())));
}

std::function<AudioQuality()> AudioQualityController::reader() const
{
    // The closure captures the controller itself and reads the value at each call, so it must not
    // be called once the controller is gone.
    return [this] { return m_quality.value(); };
}

Task<> AudioQualityController::setQuality(AudioQuality quality)
{
    // Taken before the suspension, because the controller may be destroyed while the save runs. A
    // failed save throws out of the co_await and so skips the set below.
    const std::weak_ptr<int> life = m_life;
    m_preferences.setString(m_key, audioQualityName(quality));
    co_await m_preferences.saved();
    if (!life.expired())
        m_quality.set(quality);
}

// ---- Crossfade ----

CrossfadePreferenceFailure::CrossfadePreferenceFailure(bool attempted, std::optional<QString> cause)
    : std::runtime_error(QStringLiteral("CrossfadePreferenceFailure(attempted: %1, cause: %2)")
                             .arg(attempted ? QStringLiteral("true") : QStringLiteral("false"),
                                  cause.value_or(QStringLiteral("null")))
                             .toStdString()),
      m_attempted(attempted), m_cause(std::move(cause))
{
}

CrossfadeController::CrossfadeController(PreferencesStore &preferences, const std::optional<QString> &storageNamespace)
    : m_preferences(preferences), m_key(crossfadePreferenceKey(storageNamespace).name),
      m_persisted(storedCrossfadeEnabled(preferences, storageNamespace))
{
    m_enabled.set(m_persisted);
}

Task<> CrossfadeController::setEnabled(bool enabled)
{
    // Numbered before the write is queued, so that an older write failing later finds a greater
    // m_generation and leaves the switch alone.
    const qint64 generation = ++m_generation;
    m_enabled.set(enabled);
    auto writing = m_writes.run([this, enabled, generation] { return write(enabled, generation); });
    co_await std::move(writing);
}

Task<> CrossfadeController::write(bool value, qint64 generation)
{
    const std::weak_ptr<int> life = m_life;
    std::optional<QString> cause;
    try {
        m_preferences.setBoolean(m_key, value);
        co_await m_preferences.saved();
        // Recorded for superseded writes too, as the store now holds this value. If switching on
        // is saved and switching off then fails, the switch returns to on.
        if (!life.expired())
            m_persisted = value;
        co_return;
    } catch (...) {
        cause = describeException(std::current_exception());
    }
    // Only the newest change may move the switch back: a superseded failure leaves it alone.
    if (!life.expired() && generation == m_generation)
        m_enabled.set(m_persisted);
    // Thrown even when the change was superseded or the controller is gone, so the caller of each
    // failed change hears of it; it uses only locals.
    throw CrossfadePreferenceFailure(value, cause);
}

// ---- Cache capacity ----

CacheCapacityController::CacheCapacityController(PreferencesStore &preferences, CacheSource cache)
    : m_preferences(preferences), m_cache(std::move(cache))
{
    m_state.set(CacheCapacityState{storedCacheCapacity(m_preferences), false, std::nullopt});
}

Task<> CacheCapacityController::setCapacity(CacheCapacity capacity)
{
    auto applying = m_changes.run([this, capacity] { return apply(capacity); });
    co_await std::move(applying);
}

Task<> CacheCapacityController::apply(CacheCapacity capacity)
{
    const std::weak_ptr<int> life = m_life;
    // Changes run one at a time, so this is the capacity the previous change settled on, not one
    // still being applied.
    const CacheCapacity previous = m_state.value().capacity;
    const qint64 bytes = cacheCapacityBytes(capacity);
    m_state.set(CacheCapacityState{capacity, true, std::nullopt});

    TrackCacheManager *cache = nullptr;
    std::optional<QString> resizeError;
    try {
        auto opening = m_cache();
        cache = co_await std::move(opening);
        auto resizing = cache->resizeMaxBytes(bytes);
        co_await std::move(resizing);
    } catch (...) {
        resizeError = describeException(std::current_exception());
    }
    if (life.expired())
        co_return;
    // A null cache means that opening failed. A resize may also throw after the limit was taken;
    // maxBytes() then equals bytes, and the new capacity is stored with the error kept.
    if (resizeError && (!cache || cache->maxBytes() != bytes)) {
        // The cache never took the new limit: nothing is stored.
        m_state.set(CacheCapacityState{previous, false, resizeError});
        co_return;
    }
    std::optional<QString> writeError;
    try {
        m_preferences.setString(kCacheCapacityKey, cacheCapacityStorageKey(capacity));
        co_await m_preferences.saved();
    } catch (...) {
        writeError = describeException(std::current_exception());
    }
    if (life.expired())
        co_return;
    // The cache already uses the new limit, so it stays even after a failed write; a resize error
    // is reported ahead of a write error.
    m_state.set(CacheCapacityState{capacity, false, resizeError ? resizeError : writeError});
}

} // namespace qavi
