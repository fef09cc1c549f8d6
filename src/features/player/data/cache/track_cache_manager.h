#pragma once

#include "core/async/serial_chain.h"
#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "features/player/data/cache/cache_index_file.h"
#include "features/player/data/cache/cache_installation_view.h"
#include "features/player/data/cache/cache_protection_lease.h"
#include "features/player/data/cache/cache_retention_table.h"
#include "features/player/data/cache/content_key_vault.h"
#include "features/player/data/cache/ordered_map.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>
#include <variant>

namespace qavi {

// The outcome of a capacity change: the cache fits, or still holds more than the new capacity
// because the rest is pinned or protected.
struct CacheResizeApplied {
    bool operator==(const CacheResizeApplied &) const = default;
};
struct CacheResizeOverCapacity {
    bool operator==(const CacheResizeOverCapacity &) const = default;
};
using CacheResizeResult = std::variant<CacheResizeApplied, CacheResizeOverCapacity>;

// Counts that prove a purge complete.
struct TrackCacheSnapshot {
    qint64 totalBytes = 0;
    qint64 entries = 0;
    qint64 leases = 0;      // open protection leases over all tracks
    qint64 files = 0;       // files of the cache's own kinds in its folder
    bool operator==(const TrackCacheSnapshot &) const = default;
};

struct PromoteOptions {
    // Not an aggregate on purpose: GCC 12 destroys an aggregate temporary twice when it is made
    // inside a co_await expression (`co_await cache.promote(…, {…})`).
    PromoteOptions() {}
    explicit PromoteOptions(bool pinned, ValidateBeforeInstall validateBeforeInstall = {})
        : pinned(pinned), validateBeforeInstall(std::move(validateBeforeInstall))
    {
    }

    bool pinned = false;
    ValidateBeforeInstall validateBeforeInstall;
};

// A device's encrypted audio cache: the folder "audio_cache" with one encrypted chunk container
// per track and "index.json", and the in-memory index of which tracks are cached, their sizes and
// last use, which are pinned (explicit downloads), protected (playing or being read) or retained
// (by a retention owner). The total stays within a byte capacity: a new container is admitted by
// evicting least-recently-used entries that nobody protects, pins or retains (retained ones last),
// and an admission that cannot fit fails with a typed exception. Finished downloads enter only
// through promote(), which installs the container, its key and the entry as one unit and rolls
// all of it back on failure. Every change is announced through changed().
//
// Mutations run one at a time on the manager's chain; the plain queries read the state between
// them. Made through create(): operations in flight keep the manager alive; protection leases
// refer to it weakly.
class TrackCacheManager : public QObject, public std::enable_shared_from_this<TrackCacheManager> {
    Q_OBJECT

public:
    static inline const QString kFolderName = QStringLiteral("audio_cache");
    static inline const QString kIndexFileName = QStringLiteral("index.json");
    static inline const QString kDefaultContentType = QStringLiteral("audio/mpeg");

    // The vault is shared by the process and by every device's cache.
    static std::shared_ptr<TrackCacheManager> create(QString directory, std::shared_ptr<ContentKeyVault> vault,
                                                     qint64 maxBytes);
    ~TrackCacheManager() override;

    // ---- file names ----
    const QString &directory() const { return m_directory; }
    // base64url of the UTF-8 track id, "=" padded, followed by ".enc".
    static QString fileNameFor(const QString &trackId);
    // The track id of a container name; none for any other name (not ".enc", not canonical
    // base64url, not UTF-8, empty).
    static std::optional<QString> trackIdFromFileName(const QString &name);
    QString fileFor(const QString &trackId) const;

    // ---- queries (no lock) ----
    // Indexed and its container file exists.
    bool has(const QString &trackId) const;
    std::optional<qint64> entryBytes(const QString &trackId) const;
    QString contentTypeFor(const QString &trackId) const;
    std::optional<CacheEntry> entryFor(const QString &trackId) const;
    // Track ids in index order.
    QStringList trackIds() const { return m_entries.keys(); }
    bool isProtected(const QString &trackId) const { return m_protectionCounts.contains(trackId); }

    bool isRetainedBy(const QString &owner, const QString &trackId) const;
    QStringList retentionOwners() const { return m_retention.owners(); }
    // Bytes of entries retained only: not pinned, not protected, retained by an owner.
    qint64 retainedBytes() const;
    // Bytes of the cached tracks in the owner's set (pinned or protected ones too).
    qint64 retainedBytesOf(const QString &owner) const;
    qint64 pinnedBytes() const;
    QStringList pinnedTrackIds() const;
    // Bytes of entries that are pinned or protected.
    qint64 protectedBytes() const;
    qint64 totalBytes() const { return m_totalBytes; }
    qint64 maxBytes() const { return m_maxBytes; }
    qint64 changeCount() const { return m_changeCount; }
    bool isDisposed() const { return m_disposed; }
    // After an index rebuild every pin is forgotten until the downloads are reconciled with the
    // cache: until then nothing is evicted (neither to enforce the capacity nor to admit a new
    // container, nor by clearEvictable), so that no downloaded track is lost with its record.
    bool isEvictionHeld() const { return m_evictionHeld; }

    // ---- serialised operations ----
    // Creates the folder, deletes leftovers of interrupted installations, downloads and index writes
    // (".replaced", ".enc.download", ".enc.tmp", "index.json.tmp"), reads the index (sizes taken
    // from the containers; containers it does not list adopted when usable, else deleted) or
    // rebuilds it from the usable containers, then drops vault keys that have no container.
    Task<> load();
    // Once: no change events from now on, waits for queued operations, closes the change stream.
    Task<> dispose();

    // Marks a use: the entry gets the next sequence number (written to the index). No event.
    Task<> touch(QString trackId);
    Task<> setPinned(QString trackId);
    // Makes a pinned entry evictable again (for downloads that no record keeps any more) and
    // enforces the capacity.
    Task<> unpin(QString trackId);
    // Drops the entry, its container and its key; enforces the capacity.
    Task<> remove(QString trackId);
    // One more protection of the track (cached or not yet).
    Task<CacheProtectionLease> protect(QString trackId);
    // Installs a finished staged container with its content key. Admission failures
    // (CacheEntryTooLargeException, CacheCapacityExceededException) delete the staged file; any
    // failure after the plan rolls everything back, a full disk surfacing as
    // CacheStorageExhaustedException. An empty content type is stored as "audio/mpeg".
    Task<> promote(QString trackId, QByteArray contentKey, QString contentType, QString stagedFile,
                   PromoteOptions options = {});

    Task<> setRetention(QString owner, QStringList trackIds);
    Task<> releaseRetention(QString owner);

    // ArgumentError "newMaxBytes" for 0 or less (before queueing).
    Task<CacheResizeResult> resizeMaxBytes(qint64 newMaxBytes);
    // Deletes every file of the cache's own kinds and empties the index. Refused with
    // CacheProtectionLeakException while a lease is open.
    Task<> purge();
    // Drops every entry that is neither pinned nor protected (retained ones too); the bytes freed.
    Task<qint64> clearEvictable();
    Task<TrackCacheSnapshot> snapshot();
    // The downloads were reconciled (their pins are back): eviction resumes and the capacity is
    // enforced. Nothing happens when eviction was not held.
    Task<> releaseEvictionHold();

    // The vault's lookup (serialised on the vault, not on the cache).
    Task<ContentKeyLookup> lookupContentKey(QString trackId);

Q_SIGNALS:
    // Delivered synchronously, inside the operation that caused it.
    void changed(qint64 changeCount);
    // The change stream ended (disposal).
    void changesClosed();

private:
    friend class CacheProtectionLease;
    class LockedView;
    struct Install;

    TrackCacheManager(QString directory, std::shared_ptr<ContentKeyVault> vault, qint64 maxBytes);

    QString indexPath() const;
    void markChanged();
    void persistIndex();
    void touchUnlocked(const QString &trackId);
    void dropEntry(const QString &trackId);
    // Eligible entries (neither pinned nor protected) other than `except`, in eviction order.
    QStringList evictionCandidates(const QString &except = {}) const;
    QStringList planAdmission(const QString &trackId, qint64 bytes, const std::optional<CacheEntry> &existing) const;
    Task<> enforceCapacity();
    Task<> promoteUnlocked(QString trackId, QByteArray contentKey, QString contentType, QString stagedFile,
                           PromoteOptions options);
    Task<> rollbackFailedInstall(Install &install);
    Task<> releaseProtection(QString trackId);
    Task<> releaseProtectionUnlocked(QString trackId);
    Task<> loadUnlocked();
    bool tryLoadIndex();
    void adoptUnindexedContainers(QStringList &discarded);
    void rebuildIndexFromDisk(QStringList &discarded);
    Task<> dropStaleKeys(QStringList discarded);
    // The header parses and the file has the length it announces.
    static bool isUsableContainer(const QString &path);

    const QString m_directory;
    const std::shared_ptr<ContentKeyVault> m_vault;
    qint64 m_maxBytes;
    OrderedMap<CacheEntry> m_entries;
    CacheRetentionTable m_retention;
    qint64 m_totalBytes = 0;
    qint64 m_nextSeq = 0;
    OrderedMap<int> m_protectionCounts;
    SerialChain m_chain;
    qint64 m_changeCount = 0;
    bool m_disposed = false;
    bool m_evictionHeld = false;
    std::optional<SharedTask<>> m_disposal;
};

} // namespace qavi
