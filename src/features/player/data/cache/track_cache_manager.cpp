/*
 * Keeps an index of container files in step with the files on disk and with their keys in the
 * vault, and holds their total size to a byte limit by evicting. Operations that change this state
 * are queued on m_chain, while the queries read the members directly; the "Unlocked" methods and
 * shared steps expect to run inside a queued operation already. An installation plans its victims,
 * moves old files aside, stores the key, renames the staged file into place and then rewrites the
 * index. If one of those later steps fails, the rollback puts files, key and entries back.
 */
#include "features/player/data/cache/track_cache_manager.h"

#include "core/logging/app_logger.h"
#include "core/storage/atomic_file.h"
#include "core/storage/file_error.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/domain/cache_policy.h"

#include <QScopeGuard>
#include <QStringDecoder>

#include <algorithm>

namespace qavi {

namespace {

const QString kReplacedSuffix = QStringLiteral(".replaced");
const QString kContainerSuffix = QStringLiteral(".enc");

} // namespace

// The cache as a CacheInstallationView for code that already runs inside the manager's lock.
class TrackCacheManager::LockedView final : public CacheInstallationView {
public:
    explicit LockedView(TrackCacheManager &cache) : m_cache(cache) {}
    bool has(const QString &trackId) const override { return m_cache.has(trackId); }
    Task<> touch(QString trackId) override
    {
        // Runs the touch itself: a serialised touch would wait for the lock its caller holds.
        m_cache.touchUnlocked(trackId);
        co_return;
    }
    std::optional<qint64> entryBytes(const QString &trackId) const override { return m_cache.entryBytes(trackId); }
    qint64 protectedBytes() const override { return m_cache.protectedBytes(); }
    qint64 totalBytes() const override { return m_cache.totalBytes(); }
    qint64 maxBytes() const override { return m_cache.maxBytes(); }

private:
    // A plain reference: promoteUnlocked() makes the view on its own frame for the one validation
    // call, so it must not be kept beyond that.
    TrackCacheManager &m_cache;
};

// What an installation changed so far, for its rollback.
struct TrackCacheManager::Install {
    QString trackId;
    QString target;
    std::optional<CacheEntry> existing;
    std::optional<QByteArray> previousKey;
    // Set only when the index knew the track and its file was there. Together with
    // targetMovedAside false it means the old container still stands at its own name.
    bool targetExisted = false;
    bool targetMovedAside = false;
    QStringList movedVictimFiles;                            // container paths now at "<path>.replaced"
    bool keyWritten = false;
    // The index as it was before the entries changed; put back whole, so the order is kept too.
    std::optional<OrderedMap<CacheEntry>> entriesBefore;
    // Meaningful only while entriesBefore holds a value; both are taken at the same moment.
    qint64 totalBytesBefore = 0;
};

std::shared_ptr<TrackCacheManager> TrackCacheManager::create(QString directory, std::shared_ptr<ContentKeyVault> vault,
                                                             qint64 maxBytes)
{
    // The operations call shared_from_this(), so an instance has to be owned by a shared_ptr from
    // the start.
    return std::shared_ptr<TrackCacheManager>(new TrackCacheManager(std::move(directory), std::move(vault), maxBytes));
}

TrackCacheManager::TrackCacheManager(QString directory, std::shared_ptr<ContentKeyVault> vault, qint64 maxBytes)
    : m_directory(std::move(directory)), m_vault(std::move(vault)), m_maxBytes(maxBytes)
{
}

TrackCacheManager::~TrackCacheManager() = default;

// ---- file names ----------------------------------------------------------------------------

QString TrackCacheManager::fileNameFor(const QString &trackId)
{
    // The URL alphabet has no '/', so an id cannot add a path separator: "a/b" becomes "YS9i.enc".
    return QString::fromLatin1(trackId.toUtf8().toBase64(QByteArray::Base64UrlEncoding)) + kContainerSuffix;
}

std::optional<QString> TrackCacheManager::trackIdFromFileName(const QString &name)
{
    // Names such as "YS9i.enc.replaced" or "YS9i.enc.download" end differently and so never count
    // as a track's container.
    if (!name.endsWith(kContainerSuffix))
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(name.chopped(kContainerSuffix.size()).toUtf8(),
                                                        QByteArray::Base64UrlEncoding |
                                                            QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8);
    // The decoder works lazily: the conversion to QString runs it, so hasError() means something
    // only after this line. The re-encoding check then refuses second spellings, such as "YQ.enc"
    // for the id "a", whose file is "YQ==.enc".
    const QString trackId = utf8(decoded.decoded);
    // Only the one spelling that fileFor() gives names the track's container.
    if (utf8.hasError() || fileNameFor(trackId) != name)
        return std::nullopt;
    return trackId;
}

QString TrackCacheManager::fileFor(const QString &trackId) const
{
    return m_directory + u'/' + fileNameFor(trackId);
}

QString TrackCacheManager::indexPath() const
{
    return m_directory + u'/' + kIndexFileName;
}

// ---- queries -------------------------------------------------------------------------------

bool TrackCacheManager::has(const QString &trackId) const
{
    // An entry alone is not enough: a container that vanished from disk counts as absent although
    // the index still lists it.
    return m_entries.contains(trackId) && cachefs::isFile(fileFor(trackId));
}

std::optional<qint64> TrackCacheManager::entryBytes(const QString &trackId) const
{
    const CacheEntry *entry = m_entries.find(trackId);
    return entry ? std::optional<qint64>(entry->bytes) : std::nullopt;
}

QString TrackCacheManager::contentTypeFor(const QString &trackId) const
{
    const CacheEntry *entry = m_entries.find(trackId);
    return entry ? entry->contentType : kDefaultContentType;
}

std::optional<CacheEntry> TrackCacheManager::entryFor(const QString &trackId) const
{
    const CacheEntry *entry = m_entries.find(trackId);
    // Returns a copy, so the caller's value survives later changes to the map; promoteUnlocked()
    // relies on that for its bookkeeping.
    return entry ? std::optional<CacheEntry>(*entry) : std::nullopt;
}

bool TrackCacheManager::isRetainedBy(const QString &owner, const QString &trackId) const
{
    return m_retention.isRetainedBy(owner, trackId);
}

qint64 TrackCacheManager::retainedBytes() const
{
    qint64 sum = 0;
    for (const auto &[trackId, entry] : m_entries) {
        // Leaves out what protectedBytes() counts, so the two sums never include the same entry.
        if (!entry.pinned && !isProtected(trackId) && m_retention.isRetained(trackId))
            sum += entry.bytes;
    }
    return sum;
}

qint64 TrackCacheManager::retainedBytesOf(const QString &owner) const
{
    // Unlike retainedBytes(), this includes pinned and protected tracks, and a track kept by two
    // owners counts in full for each of them.
    qint64 sum = 0;
    for (const QString &trackId : m_retention.trackIdsOf(owner)) {
        if (const CacheEntry *entry = m_entries.find(trackId))
            sum += entry->bytes;
    }
    return sum;
}

qint64 TrackCacheManager::pinnedBytes() const
{
    qint64 sum = 0;
    for (const auto &[trackId, entry] : m_entries) {
        if (entry.pinned)
            sum += entry.bytes;
    }
    return sum;
}

QStringList TrackCacheManager::pinnedTrackIds() const
{
    QStringList ids;
    for (const auto &[trackId, entry] : m_entries) {
        if (entry.pinned)
            ids << trackId;
    }
    return ids;
}

qint64 TrackCacheManager::protectedBytes() const
{
    qint64 sum = 0;
    for (const auto &[trackId, entry] : m_entries) {
        // One test for both reasons, so an entry that is pinned and leased counts once. These are
        // the same entries that evictionCandidates() passes over.
        if (entry.pinned || isProtected(trackId))
            sum += entry.bytes;
    }
    return sum;
}

// ---- shared steps --------------------------------------------------------------------------

void TrackCacheManager::markChanged()
{
    // Disposal closes the stream of changes, so operations that finish later neither count nor
    // signal.
    if (m_disposed)
        return;
    ++m_changeCount;
    Q_EMIT changed(m_changeCount);
}

void TrackCacheManager::persistIndex()
{
    // Not flushed: a lost index is rebuilt from the containers.
    if (auto error = replaceFileAtomically(indexPath(), encodeCacheIndex(m_entries, m_retention), Durability::Normal))
        throw FileErrorException(*error);
}

void TrackCacheManager::touchUnlocked(const QString &trackId)
{
    CacheEntry *entry = m_entries.find(trackId);
    if (!entry)
        return;
    // A higher number means more recent use. The entry keeps its place in the map; only this
    // number decides its age for eviction.
    entry->seq = m_nextSeq++;
    persistIndex();
}

void TrackCacheManager::dropEntry(const QString &trackId)
{
    // Handles the entry and the file only: callers still have to remove the key and write the
    // index. The id is used again after the erase, so it must not be a reference to the key stored
    // inside m_entries.
    if (const CacheEntry *entry = m_entries.find(trackId)) {
        m_totalBytes -= entry->bytes;
        m_entries.erase(trackId);
    }
    cachefs::removeIfExists(fileFor(trackId));
}

QStringList TrackCacheManager::evictionCandidates(const QString &except) const
{
    struct Candidate {
        QString trackId;
        bool retained;
        qint64 seq;
    };
    std::vector<Candidate> candidates;
    // While the hold lasts nothing may be evicted, so an installation that needs room is refused
    // and enforceCapacity() drops nothing.
    if (m_evictionHeld)
        return {};
    for (const auto &[trackId, entry] : m_entries) {
        // The excepted track is the one being installed; planAdmission() has already deducted its
        // old bytes, so offering it as a victim would count them twice.
        if (trackId == except || entry.pinned || isProtected(trackId))
            continue;
        candidates.push_back({trackId, m_retention.isRetained(trackId), entry.seq});
    }
    // Unretained before retained; within each, used longer ago first.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        // With a retained entry of seq 1 and unretained ones of seq 9 and 4, the order is 4, 9, 1:
        // retention outweighs age.
        if (a.retained != b.retained)
            return !a.retained;
        return a.seq < b.seq;
    });
    QStringList ids;
    ids.reserve(qsizetype(candidates.size()));
    for (const Candidate &candidate : candidates)
        ids << candidate.trackId;
    return ids;
}

QStringList TrackCacheManager::planAdmission(const QString &trackId, qint64 bytes,
                                             const std::optional<CacheEntry> &existing) const
{
    // Checked first, since no amount of eviction could make room for it.
    if (bytes > m_maxBytes)
        throw CacheEntryTooLargeException(trackId, bytes, m_maxBytes);
    const qint64 existingBytes = existing ? existing->bytes : 0;
    // With a limit of 100, a total of 90 and a 10-byte entry replaced by 30 bytes, the excess is
    // 10. Candidates of 6 and 8 bytes bring it to 4 and then -4, so both become victims.
    qint64 excess = m_totalBytes + bytes - existingBytes - m_maxBytes;
    // A replacement that does not grow is admitted even when the cache is over its limit already,
    // as it can be after a resize: it makes matters no worse.
    if (excess <= 0 || existingBytes >= bytes)
        return {};
    QStringList victims;
    for (const QString &candidate : evictionCandidates(trackId)) {
        if (excess < 1)
            break;
        victims << candidate;
        excess -= m_entries.find(candidate)->bytes;
    }
    // Nothing has been changed up to here, so a refusal costs no other track its place.
    if (excess > 0)
        throw CacheCapacityExceededException(trackId, bytes, excess);
    return victims;
}

Task<> TrackCacheManager::enforceCapacity()
{
    QStringList victims;
    if (m_totalBytes > m_maxBytes) {
        // The candidates are copied ids, so dropping entries inside the loop is fine, and
        // dropEntry() lowers m_totalBytes for the next check. When they run out the cache may stay
        // over its limit, because pinned and protected tracks are kept.
        for (const QString &candidate : evictionCandidates()) {
            if (m_totalBytes <= m_maxBytes)
                break;
            victims << candidate;
            dropEntry(candidate);
        }
    }
    if (victims.isEmpty())
        co_return;
    co_await m_vault->removeAll(victims);
    persistIndex();
}

// ---- locked operations ---------------------------------------------------------------------

Task<> TrackCacheManager::touch(QString trackId)
{
    // The closure owns its copy of the id and a reference to the manager, so both outlive the wait
    // in the queue.
    return m_chain.run([this, self = shared_from_this(), trackId]() -> Task<> {
        touchUnlocked(trackId);
        co_return;
    });
}

Task<> TrackCacheManager::setPinned(QString trackId)
{
    return m_chain.run([this, self = shared_from_this(), trackId]() -> Task<> {
        CacheEntry *entry = m_entries.find(trackId);
        if (!entry || entry->pinned)
            co_return;
        entry->pinned = true;
        // Created after the flag changed, so listeners hear of it even when the index write
        // throws, while the early return above signals nothing.
        const auto notify = qScopeGuard([this] { markChanged(); });
        persistIndex();
    });
}

Task<> TrackCacheManager::unpin(QString trackId)
{
    return m_chain.run([this, self = shared_from_this(), trackId]() -> Task<> {
        CacheEntry *entry = m_entries.find(trackId);
        if (!entry || !entry->pinned)
            co_return;
        entry->pinned = false;
        const auto notify = qScopeGuard([this] { markChanged(); });
        persistIndex();
        // The track has just become evictable, so a cache that was over its limit may now be able
        // to shrink, possibly by this very track.
        co_await enforceCapacity();
    });
}

Task<> TrackCacheManager::remove(QString trackId)
{
    return m_chain.run([this, self = shared_from_this(), trackId]() -> Task<> {
        const auto notify = qScopeGuard([this] { markChanged(); });
        // An explicit removal looks at neither pins nor leases.
        dropEntry(trackId);
        co_await m_vault->remove(trackId);
        persistIndex();
        co_await enforceCapacity();
    });
}

Task<CacheProtectionLease> TrackCacheManager::protect(QString trackId)
{
    return m_chain.run([this, self = shared_from_this(), trackId]() -> Task<CacheProtectionLease> {
        int *count = m_protectionCounts.find(trackId);
        if (count) {
            // Leases are counted per track. Only the first one alters protectedBytes(), so only
            // that one signals a change.
            ++*count;
        } else {
            m_protectionCounts.insertOrAssign(trackId, 1);
            markChanged();
        }
        // The lease gets a weak pointer, so holding one does not keep the manager alive.
        co_return CacheProtectionLease(weak_from_this(), trackId);
    });
}

Task<> TrackCacheManager::releaseProtection(QString trackId)
{
    // A named operation: GCC 12 destroys a closure temporary inside a co_await expression twice.
    auto operation = [this, self = shared_from_this(), trackId]() -> Task<> {
        co_await releaseProtectionUnlocked(trackId);
    };
    try {
        co_await m_chain.run(std::move(operation));
    } catch (...) {
        // The holder only gives the track back; what the clean-up after it does is the cache's affair.
        Log::warn(QStringLiteral("player.cache"), QStringLiteral("capacity enforcement after a release failed"),
                  describeException(std::current_exception()));
    }
}

Task<> TrackCacheManager::releaseProtectionUnlocked(QString trackId)
{
    int *count = m_protectionCounts.find(trackId);
    if (!count)
        co_return;
    if (*count >= 2) {
        --*count;
        co_return;
    }
    // Erased rather than left at zero, because purge() refuses to run while this map has any key.
    m_protectionCounts.erase(trackId);
    const auto notify = qScopeGuard([this] { markChanged(); });
    co_await enforceCapacity();
}

// Does not go through m_chain, so a look-up does not wait for a running installation.
Task<ContentKeyLookup> TrackCacheManager::lookupContentKey(QString trackId)
{
    // The vault keeps itself alive while the lookup runs.
    const auto vault = m_vault;
    co_return co_await vault->lookup(std::move(trackId));
}

// ---- installation --------------------------------------------------------------------------

Task<> TrackCacheManager::promote(QString trackId, QByteArray contentKey, QString contentType, QString stagedFile,
                                  PromoteOptions options)
{
    if (contentType.isEmpty())
        contentType = kDefaultContentType;
    return m_chain.run(
        [this, self = shared_from_this(), trackId, contentKey, contentType, stagedFile, options]() -> Task<> {
            co_await promoteUnlocked(trackId, contentKey, contentType, stagedFile, options);
        });
}

Task<> TrackCacheManager::promoteUnlocked(QString trackId, QByteArray contentKey, QString contentType,
                                          QString stagedFile, PromoteOptions options)
{
    const qint64 bytes = cachefs::fileLength(stagedFile);

    if (options.validateBeforeInstall) {
        // The validator runs inside the queued operation, so it gets the view, whose touch() does
        // not queue. It refuses by throwing; the staged file is then deleted and the same
        // exception passed on.
        LockedView view(*this);
        std::exception_ptr refused;
        try {
            co_await options.validateBeforeInstall(bytes, view);
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused) {
            cachefs::removeQuietly(stagedFile);
            std::rethrow_exception(refused);
        }
    }

    Install install;
    install.trackId = trackId;
    // Read after the validation, which may have touched the entry through the view.
    install.existing = entryFor(trackId);
    QStringList victims;
    try {
        victims = planAdmission(trackId, bytes, install.existing);
    } catch (const CacheAdmissionException &) {
        cachefs::removeQuietly(stagedFile);
        throw;
    }
    // Replacing a pinned track keeps its pin; the option can add one but not take it away.
    const bool pinned = options.pinned || (install.existing && install.existing->pinned);
    if (install.existing)
        install.previousKey = co_await m_vault->get(trackId);
    install.target = fileFor(trackId);
    install.targetExisted = install.existing && cachefs::exists(install.target);

    // Kept in a variable because the rollback has to be awaited, and co_await is not allowed
    // inside a catch handler.
    std::exception_ptr failure;
    try {
        if (install.targetExisted) {
            // Moved aside instead of deleted, so that the rollback can rename it back; the
            // victims' files below are treated alike.
            cachefs::rename(install.target, install.target + kReplacedSuffix);
            install.targetMovedAside = true;
        }
        for (const QString &victim : std::as_const(victims)) {
            const QString path = fileFor(victim);
            if (cachefs::exists(path)) {
                cachefs::rename(path, path + kReplacedSuffix);
                install.movedVictimFiles << path;
            }
        }
        // Counted as written before the write: a put that fails after changing the vault's memory
        // must still be undone, or the old container would stay with the new key.
        install.keyWritten = true;
        co_await m_vault->put(trackId, contentKey);
        // The key is stored before the container appears, so a stop between the two steps leaves a
        // key without a container, not a container nobody can decrypt.
        cachefs::rename(stagedFile, install.target);

        // Taken only once the file is in place; a failure before this point leaves the entries
        // untouched and the copy unset.
        install.entriesBefore = m_entries;
        install.totalBytesBefore = m_totalBytes;
        for (const QString &victim : std::as_const(victims)) {
            if (const CacheEntry *entry = m_entries.find(victim)) {
                m_totalBytes -= entry->bytes;
                m_entries.erase(victim);
            }
        }
        if (install.existing)
            m_totalBytes -= install.existing->bytes;
        // The replaced entry's bytes were deducted above, so the total counts the track once. It
        // gets a fresh seq and thus becomes the most recently used.
        m_entries.insertOrAssign(trackId, CacheEntry{bytes, m_nextSeq++, contentType, pinned});
        m_totalBytes += bytes;
        persistIndex();
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        co_await rollbackFailedInstall(install);
        if (DeviceStorageExhaustion::describes(failure))
            throw CacheStorageExhaustedException(trackId, failure);
        std::rethrow_exception(failure);
    }

    // The index is written, so the installation stands and the old files are no longer needed. One
    // that cannot be deleted now is cleared by the next load.
    if (install.targetMovedAside)
        cachefs::removeQuietly(install.target + kReplacedSuffix);
    for (const QString &path : std::as_const(install.movedVictimFiles))
        cachefs::removeQuietly(path + kReplacedSuffix);
    if (!victims.isEmpty()) {
        try {
            // The victims' keys go only now: had the installation failed, their containers would
            // have been put back and would need them.
            co_await m_vault->removeAll(victims);
        } catch (...) {
            // A stale key of an evicted track only takes a few bytes in the key file.
        }
    }
    markChanged();
}

Task<> TrackCacheManager::rollbackFailedInstall(Install &install)
{
    // Tells whether the old container stands at the target. It already does when the failure came
    // before it was moved aside, and then the target must not be deleted below.
    bool restored = install.targetExisted && !install.targetMovedAside;
    for (const QString &path : std::as_const(install.movedVictimFiles)) {
        // Each file has its own try, so one that cannot be moved back does not keep the others
        // from returning.
        try {
            cachefs::rename(path + kReplacedSuffix, path);
        } catch (const FileErrorException &) {
        }
    }
    if (install.targetMovedAside) {
        try {
            cachefs::rename(install.target + kReplacedSuffix, install.target);
            restored = true;
        } catch (const FileErrorException &) {
        }
    }
    // Without the old container, a file at the target can only be the new one, whose key and entry
    // are about to be withdrawn.
    if (!restored)
        cachefs::removeQuietly(install.target);

    if (install.keyWritten) {
        // The key follows the file: the old container gets its old key back, and otherwise the
        // track is left with none.
        try {
            if (restored && install.previousKey)
                co_await m_vault->put(install.trackId, *install.previousKey);
            else
                co_await m_vault->remove(install.trackId);
        } catch (...) {
            // The vault is unavailable or its file cannot be written; its memory is already undone.
        }
    }

    // m_nextSeq is not turned back: the numbers are only compared with each other, so a gap does
    // no harm.
    if (install.entriesBefore) {
        m_entries = std::move(*install.entriesBefore);
        m_totalBytes = install.totalBytesBefore;
    }
}

} // namespace qavi
