// TrackCacheManager: loading and rebuilding the index, retention, capacity changes, purge,
// clearing the streamed cache, snapshots and disposal.

#include "features/player/data/cache/track_cache_manager.h"

#include "core/logging/app_logger.h"
#include "core/storage/atomic_file.h"
#include "core/storage/file_error.h"
#include "core/utils/argument_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/chunk_container_header.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"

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
    return m_chain.run([this, self = shared_from_this()]() -> Task<> { co_await loadUnlocked(); });
}

Task<> TrackCacheManager::loadUnlocked()
{
    if (auto error = ensurePrivateDirectory(m_directory))
        throw FileErrorException(*error);
    for (const QString &name : cachefs::listFiles(m_directory)) {
        // An index write that a kill cut short leaves its ".tmp"; the next write would replace it,
        // but until then it is a file nobody owns.
        if (isInterruptedLeftover(name) || name == u"index.json.tmp")
            cachefs::removeQuietly(m_directory + u'/' + name);
    }
    QStringList discarded;
    if (tryLoadIndex())
        adoptUnindexedContainers(discarded);
    else
        rebuildIndexFromDisk(discarded);
    co_await dropStaleKeys(discarded);
}

bool TrackCacheManager::isUsableContainer(const QString &path)
{
    try {
        const auto file = ContainerFile::openForReading(path);
        const auto header = EncryptedChunkCodec::parseHeader(file.readAt(0, ChunkContainerHeader::kLength));
        header.validatePhysicalLength(file.size());
        return true;
    } catch (const EncryptedContainerFormatError &) {
    } catch (const EncryptedContainerLengthException &) {
    }
    return false;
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
        bool corrected = false;
        for (const QString &trackId : entries.keys()) {
            CacheEntry *entry = entries.find(trackId);
            // The container's own length counts, not what the index recorded: a wrong record would
            // let the cache outgrow its capacity or evict too much.
            const qint64 length = cachefs::fileLength(fileFor(trackId));
            if (length != entry->bytes) {
                Log::warn(QStringLiteral("player.cache"), QStringLiteral("cache index size differs from its container"));
                entry->bytes = length;
                corrected = true;
            }
            total += entry->bytes;
            maxSeq = std::max(maxSeq, entry->seq);
        }
        m_entries = std::move(entries);
        m_retention = std::move(retention);
        m_totalBytes = total;
        m_nextSeq = maxSeq + 1;
        if (corrected)
            persistIndex();
        return true;
    } catch (...) {
        // Anything unreadable leads to a rebuild from the containers.
        return false;
    }
}

void TrackCacheManager::adoptUnindexedContainers(QStringList &discarded)
{
    // A process that ended between a container's installation and the index write leaves a
    // container the index does not know: it would count nowhere and never be evicted. Verified as
    // the rebuild verifies, it joins the index as the most recent entry; otherwise it goes.
    bool adopted = false;
    for (const QString &name : cachefs::listFiles(m_directory)) {
        const auto trackId = trackIdFromFileName(name);
        if (!trackId || m_entries.contains(*trackId))
            continue;
        const QString path = m_directory + u'/' + name;
        if (!isUsableContainer(path)) {
            cachefs::removeQuietly(path);
            discarded << *trackId;
            continue;
        }
        const qint64 bytes = cachefs::fileLength(path);
        m_entries.insertOrAssign(*trackId, CacheEntry{bytes, m_nextSeq++, kDefaultContentType, false});
        m_totalBytes += bytes;
        adopted = true;
    }
    if (adopted)
        persistIndex();
}

void TrackCacheManager::rebuildIndexFromDisk(QStringList &discarded)
{
    m_entries.clear();
    m_retention.clear();
    m_totalBytes = 0;
    m_nextSeq = 0;
    for (const QString &name : cachefs::listFiles(m_directory)) {
        const auto trackId = trackIdFromFileName(name);
        if (!trackId)
            continue;
        const QString path = m_directory + u'/' + name;
        // A container that no reader would serve (damaged header, wrong length) is dropped, not
        // counted: its track is fetched again when it is needed.
        if (!isUsableContainer(path)) {
            cachefs::removeQuietly(path);
            discarded << *trackId;
            continue;
        }
        const qint64 bytes = cachefs::fileLength(path);
        m_entries.insertOrAssign(*trackId, CacheEntry{bytes, m_nextSeq++, kDefaultContentType, false});
        m_totalBytes += bytes;
    }
    // A rebuilt index knows no pins: a downloaded track would look evictable until the downloads
    // are reconciled, and reconciliation would then drop the record of an evicted one.
    m_evictionHeld = !m_entries.isEmpty();
    persistIndex();
}

Task<> TrackCacheManager::dropStaleKeys(QStringList discarded)
{
    // Keys of containers that are gone (dropped above, or lost to a kill between the key's store
    // and the container's installation) only fill the key file. A key whose download is still
    // staged stays: its installation may be on its way.
    const QString directory = m_directory;
    auto isStale = [directory](const QString &trackId) {
        const QString container = directory + u'/' + fileNameFor(trackId);
        return !cachefs::isFile(container) && !cachefs::isFile(container + u".download") &&
               !cachefs::isFile(container + u".tmp");
    };
    try {
        const QStringList removed = co_await m_vault->removeStale(std::move(isStale));
        if (!removed.isEmpty() || !discarded.isEmpty())
            Log::info(QStringLiteral("player.cache"), QStringLiteral("stale cache keys removed"));
    } catch (...) {
        // A vault that cannot be opened now keeps its stale keys until the next load.
        Log::warn(QStringLiteral("player.cache"), QStringLiteral("stale cache keys not removed"),
                  describeException(std::current_exception()));
    }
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
        if (m_evictionHeld)
            co_return 0;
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

Task<> TrackCacheManager::releaseEvictionHold()
{
    return m_chain.run([this, self = shared_from_this()]() -> Task<> {
        if (!m_evictionHeld)
            co_return;
        m_evictionHeld = false;
        const auto notify = qScopeGuard([this] { markChanged(); });
        co_await enforceCapacity();
    });
}

} // namespace qavi
