#pragma once

#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/downloads/domain/audio_data_clear.h"

#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class TrackCacheManager;

// How much of the audio cache is used, and by what.
struct StorageStats {
    qint64 used = 0;            // every cached byte
    qint64 downloads = 0;       // pinned by downloads
    qint64 protectedBytes = 0;  // pinned or leased: not evictable now
    qint64 capacity = 0;        // the cache's limit

    // 0 for an empty limit, otherwise used / capacity within 0..1.
    double usedFraction() const;
    bool admitsNewWrites() const { return capacity > protectedBytes; }
    bool isOverCapacity() const { return used > capacity; }
    // What a streamed-cache clear could free: used - protected, never negative.
    qint64 streamedCache() const { return used > protectedBytes ? used - protectedBytes : 0; }

    bool operator==(const StorageStats &) const = default;
};

// The figures as the card shows them: loading until the first read, then figures (kept on screen
// while a later read runs), or the error of a first read that failed.
struct StorageView {
    bool loading = true;
    std::optional<StorageStats> stats;
    std::optional<QString> error;
    bool operator==(const StorageView &) const = default;
};

enum class AudioDataClearStatus { idle, clearing, succeeded, failed };

// The progress of clearing all audio data. It never returns to idle by itself.
struct AudioDataClearState {
    AudioDataClearStatus status = AudioDataClearStatus::idle;
    std::exception_ptr error;                    // of a failed run
    std::optional<AudioDataClearResult> result;  // of a successful run
    qint64 run = 0;                              // tells two runs with the same outcome apart

    bool operator==(const AudioDataClearState &other) const
    {
        return status == other.status && error == other.error && run == other.run;
    }
};

// The storage figures and the two clear actions. A streamed-cache clear and an all-data clear
// exclude each other; while either runs, the cache's change events do not re-read the figures,
// which are read once at the end instead.
class StorageController : public QObject {
    Q_OBJECT
public:
    // The device's cache manager, opened on demand; throws when it cannot be opened.
    using CacheSource = std::function<Task<TrackCacheManager *>()>;
    // Removes every cached and downloaded track (the device's clear service).
    using ClearAllAudioData = std::function<Task<AudioDataClearResult>()>;
    // Reads the downloads list again after the downloads were removed.
    using ReloadDownloads = std::function<Task<>()>;

    StorageController(CacheSource cache, ClearAllAudioData clearAll, ReloadDownloads reloadDownloads,
                      QObject *parent = nullptr);
    ~StorageController() override;

    const ValueNotifier<StorageView> &view() const { return m_view; }
    const ValueNotifier<AudioDataClearState> &clearState() const { return m_clearState; }
    bool isBusy() const { return m_busy; }
    bool isClearingAll() const { return m_clearingAll; }

    // Opens the cache, reads the figures and follows its changes. Fails when the cache cannot be
    // opened (the view then carries the error).
    Task<> load();
    // Frees the streamed cache. Does nothing while any clear runs; a failure is passed on after
    // the figures were refreshed where possible.
    Task<> clearCache();
    // Clears all audio data, or joins the clear already running; does nothing while a
    // streamed-cache clear runs. Never fails: the outcome is in clearState().
    Task<> clearAllAudioData();

private:
    Task<> runClearAll();
    void follow(TrackCacheManager *manager);
    void publish(const TrackCacheManager &manager);
    static StorageStats read(const TrackCacheManager &manager);

    CacheSource m_cache;
    ClearAllAudioData m_clearAllService;
    ReloadDownloads m_reloadDownloads;
    ValueNotifier<StorageView> m_view;
    ValueNotifier<AudioDataClearState> m_clearState;
    QPointer<TrackCacheManager> m_followed;
    bool m_busy = false;
    bool m_clearingAll = false;
    qint64 m_runs = 0;
    std::optional<SharedTask<>> m_clearAll;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
