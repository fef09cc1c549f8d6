// TrackCacheManager: loading and rebuilding the index, retention, capacity changes, purge,
// clearing the streamed cache, snapshots and disposal.

#include "features/player/data/cache/track_cache_manager.h"

#include "core/storage/atomic_file.h"
#include "core/storage/file_error.h"
#include "core/utils/argument_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/container_file.h"

#include <QFile>
#include <QScopeGuard>

namespace qavi {

namespace {

// Leftovers of an installation or a download that did not finish (the process ended in between).
bool isInterruptedLeftover(const QString &name)
{
    return name.endsWith(u".replaced") || name.endsWith(u".enc.download") || name.endsWith(u".enc.tmp");
}

// Files that belong to the cache and that a purge deletes.
bool isOwnedMaintenanceArtifact(const QString &name)
{
    return name == u"index.json" || name == u"index.json.tmp" || name.endsWith(u".enc") ||
           name.endsWith(u".enc.tmp") || name.endsWith(u".enc.download") || name.endsWith(u".enc.replaced");
}

qint64 countOwnedFiles(const QString &directory)
{
    if (!cachefs::exists(directory))
        return 0;
    qint64 files = 0;
    for (const QString &name : cachefs::listFiles(directory)) {
        if (isOwnedMaintenanceArtifact(name))
            ++files;
    }
    return files;
}

} // namespace

// ---- load ----------------------------------------------------------------------------------

Task<> TrackCacheManager::load()
{
    return m_chain.run([this, self = shared_from_this()]() -> Task<> {
        loadUnlocked();
        co_return;
    });
}

void TrackCacheManager::loadUnlocked()
{
    if (auto error = ensurePrivateDirectory(m_directory))
        throw FileErrorException(*error);
    for (const QString &name : cachefs::listFiles(m_directory)) {
        if (isInterruptedLeftover(name))
            cachefs::removeQuietly(m_directory + u'/' + name);
    }
    if (!tryLoadIndex())
        rebuildIndexFromDisk();
}

bool TrackCacheManager::tryLoadIndex()
{
    try {
        if (!cachefs::exists(indexPath()))
            return false;
        QFile file(indexPath());
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray document = file.readAll();
        OrderedMap<CacheEntry> entries;
        CacheRetentionTable retention;
        const auto containerExists = [this](const QString &trackId) { return cachefs::exists(fileFor(trackId)); };
        if (!decodeCacheIndex(document, containerExists, entries, retention))
            return false;
        qint64 total = 0;
        qint64 maxSeq = -1;
        for (const auto &[trackId, entry] : entries) {
            total += entry.bytes;
            maxSeq = std::max(maxSeq, entry.seq);
        }
        m_entries = std::move(entries);
        m_retention = std::move(retention);
        m_totalBytes = total;
        m_nextSeq = maxSeq + 1;
        return true;
    } catch (...) {
        // Anything unreadable leads to a rebuild from the containers.
        return false;
    }
}

void TrackCacheManager::rebuildIndexFromDisk()
{
    m_entries.clear();
    m_retention.clear();
    m_totalBytes = 0;
    m_nextSeq = 0;
    for (const QString &name : cachefs::listFiles(m_directory)) {
        const auto trackId = trackIdFromFileName(name);
        if (!trackId)
            continue;
        const qint64 bytes = cachefs::fileLength(m_directory + u'/' + name);
        m_entries.insertOrAssign(*trackId, CacheEntry{bytes, m_nextSeq++, kDefaultContentType, false});
        m_totalBytes += bytes;
    }
    persistIndex();
}

// ---- disposal ------------------------------------------------------------------------------

Task<> TrackCacheManager::dispose()
{
    if (!m_disposal) {
        m_disposed = true;
        m_disposal = SharedTask<>(coInvoke([this, self = shared_from_this()]() -> Task<> {
            // Waits for everything queued before it.
            co_await m_chain.whenIdle();
            Q_EMIT changesClosed();
        }));
    }
    const SharedTask<> disposal = *m_disposal;
    co_await disposal;
}

// ---- retention -----------------------------------------------------------------------------

Task<> TrackCacheManager::setRetention(QString owner, QStringList trackIds)
{
    return m_chain.run([this, self = shared_from_this(), owner, trackIds]() -> Task<> {
        if (!m_retention.replace(owner, trackIds))
            co_return;
        const auto notify = qScopeGuard([this] { markChanged(); });
        persistIndex();
        co_await enforceCapacity();
    });
}

Task<> TrackCacheManager::releaseRetention(QString owner)
{
    return setRetention(std::move(owner), {});
}

// ---- maintenance ---------------------------------------------------------------------------

Task<CacheResizeResult> TrackCacheManager::resizeMaxBytes(qint64 newMaxBytes)
{
    if (newMaxBytes <= 0)
        throw ArgumentError(QStringLiteral("newMaxBytes"), QStringLiteral("must be positive"));
    // A named operation: GCC 12 destroys a closure temporary inside a co_await expression twice.
    auto operation = [this, self = shared_from_this(), newMaxBytes]() -> Task<CacheResizeResult> {
        m_maxBytes = newMaxBytes;
        {
            const auto notify = qScopeGuard([this] { markChanged(); });
            co_await enforceCapacity();
        }
        if (m_maxBytes >= m_totalBytes)
            co_return CacheResizeApplied{};
        co_return CacheResizeOverCapacity{};
    };
    co_return co_await m_chain.run(std::move(operation));
}

Task<> TrackCacheManager::purge()
{
    return m_chain.run([this, self = shared_from_this()]() -> Task<> {
        if (!m_protectionCounts.isEmpty())
            throw CacheProtectionLeakException(m_protectionCounts.keys());

        std::exception_ptr firstError;
        try {
            if (cachefs::exists(m_directory)) {
                for (const QString &name : cachefs::listFiles(m_directory)) {
                    if (!isOwnedMaintenanceArtifact(name))
                        continue;
                    try {
                        cachefs::removeIfExists(m_directory + u'/' + name);
                    } catch (...) {
                        if (!firstError)
                            firstError = std::current_exception();
                    }
                }
            }
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
        m_entries.clear();
        m_retention.clear();
        m_totalBytes = 0;
        m_nextSeq = 0;
        markChanged();
        if (firstError)
            std::rethrow_exception(firstError);
        co_return;
    });
}

Task<qint64> TrackCacheManager::clearEvictable()
{
    return m_chain.run([this, self = shared_from_this()]() -> Task<qint64> {
        QStringList evictable;
        for (const auto &[trackId, entry] : m_entries) {
            if (!entry.pinned && !isProtected(trackId))
                evictable << trackId;
        }
        if (evictable.isEmpty())
            co_return 0;
        const auto notify = qScopeGuard([this] { markChanged(); });
        qint64 freed = 0;
        for (const QString &trackId : std::as_const(evictable)) {
            const qint64 bytes = m_entries.find(trackId)->bytes;
            dropEntry(trackId);
            freed += bytes;
        }
        co_await m_vault->removeAll(evictable);
        persistIndex();
        co_return freed;
    });
}

Task<TrackCacheSnapshot> TrackCacheManager::snapshot()
{
    return m_chain.run([this, self = shared_from_this()]() -> Task<TrackCacheSnapshot> {
        TrackCacheSnapshot snapshot;
        snapshot.totalBytes = m_totalBytes;
        snapshot.entries = m_entries.size();
        for (const auto &[trackId, count] : m_protectionCounts)
            snapshot.leases += count;
        snapshot.files = countOwnedFiles(m_directory);
        co_return snapshot;
    });
}

} // namespace qavi
