/*
 * Keeps a persistent list of health runs that wait for upload, and decides which may enter, which
 * is sent next and which must go. Public operations that change the list pass through one serial
 * chain and load the file first if that has not happened yet. They change the list in memory and
 * then write it out whole; adding and marking put the old state back when the write fails. Storage
 * replaces the file atomically and moves unreadable content aside, so a corrupt file leads to an
 * empty queue and not to a lasting error.
 */
#include "features/health/data/health_queue.h"

#include "core/storage/atomic_file.h"
#include "core/utils/argument_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace qavi {

namespace {

// The callers here pass no code, so their failures carry the general EIO together with the
// operation and path.
[[noreturn]] void fail(const QString &operation, const QString &path, int code = EIO)
{
    throw FileErrorException(FileError{code, operation, path});
}

} // namespace

// ---- Storage ----

Task<std::optional<QByteArray>> IoHealthDiagnosticQueueStorage::read()
{
    QFile file(m_path);
    if (!file.exists())
        co_return std::nullopt;
    // A file that exists but cannot be opened is an error and not an empty queue. The exception
    // leaves the queue unloaded, so the pending operation does not run and cannot overwrite the
    // entries on disk.
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("open"), m_path);
    co_return file.readAll();
}

void IoHealthDiagnosticQueueStorage::ensureFolder() const
{
    if (const auto error = ensurePrivateDirectory(QFileInfo(m_path).absolutePath()))
        throw FileErrorException(*error);
}

void IoHealthDiagnosticQueueStorage::deleteQuarantineCopies() const
{
    const QFileInfo info(m_path);
    QDir folder(info.absolutePath());
    if (!folder.exists())
        return;
    // For a file "q" this matches "q.quarantine" and "q.quarantine.1" but not "q.quarantined",
    // because a longer name must go on with a dot.
    const QString exact = info.fileName() + QStringLiteral(".quarantine");
    const auto names = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const auto &candidate : names) {
        const QString name = candidate.fileName();
        if (name != exact && !name.startsWith(exact + u'.'))
            continue;
        if (!candidate.isFile() || candidate.isSymLink())
            continue;
        // A failed removal counts as an error just when the file is still there; one that vanished
        // in the meantime is fine.
        if (!QFile::remove(candidate.absoluteFilePath()) && QFile::exists(candidate.absoluteFilePath()))
            fail(QStringLiteral("unlink"), candidate.absoluteFilePath());
    }
}

Task<> IoHealthDiagnosticQueueStorage::write(QByteArray bytes)
{
    ensureFolder();
    if (const auto error = replaceFileAtomically(m_path, bytes, Durability::Flushed))
        throw FileErrorException(*error);
    // The copy of a corrupt file is kept until the next successful write and then dropped, once a
    // valid file has taken its place.
    deleteQuarantineCopies();
    co_return;
}

Task<> IoHealthDiagnosticQueueStorage::remove()
{
    // The ".tmp" file can hold the same entries as the queue file, so it has to go as well for a
    // purge to be complete.
    for (const QString &path : QStringList{m_path, m_path + QStringLiteral(".tmp")})
        if (QFile::exists(path) && !QFile::remove(path))
            fail(QStringLiteral("unlink"), path);
    deleteQuarantineCopies();
    co_return;
}

Task<> IoHealthDiagnosticQueueStorage::quarantine()
{
    ensureFolder();
    // QFile::rename does not overwrite an existing target, so an older copy must be removed first
    // or the rename would fail.
    deleteQuarantineCopies();
    if (QFile::exists(m_path) && !QFile::rename(m_path, m_path + QStringLiteral(".quarantine")))
        fail(QStringLiteral("rename"), m_path);
    const QString tmp = m_path + QStringLiteral(".tmp");
    if (QFile::exists(tmp) && !QFile::remove(tmp))
        fail(QStringLiteral("unlink"), tmp);
    co_return;
}

// ---- Queue ----

HealthQueueEntryNotFound::HealthQueueEntryNotFound(const QString &runId)
    : std::runtime_error(QStringLiteral("no queued health run %1").arg(runId).toStdString())
{
}

HealthDiagnosticQueue::HealthDiagnosticQueue(const HealthClock &clock,
                                             std::unique_ptr<HealthDiagnosticQueueStorage> storage, QObject *parent)
    : QObject(parent), m_clock(&clock), m_storage(std::move(storage))
{
}

HealthDiagnosticQueue::~HealthDiagnosticQueue()
{
    *m_alive = false;
}

// Returns a copy, or none for an unknown id. It does not load the file, so before the first load
// it finds nothing.
std::optional<HealthDiagnosticQueueEntry> HealthDiagnosticQueue::entryFor(const QString &runId) const
{
    for (const auto &entry : m_entries)
        if (entry.run.runId == runId)
            return entry;
    return std::nullopt;
}

// Knows the latest deliveries of this object's lifetime; the list is not written to disk.
bool HealthDiagnosticQueue::wasDelivered(const QString &runId) const
{
    return m_delivered.contains(runId);
}

// Loads first, then runs the action in the same turn of the chain, so no other operation comes
// between. Actions use the unlocked helpers, such as persist and removeExpired: awaiting another
// locked operation inside one would wait for a turn that cannot come before this one ends.
template<typename F>
auto HealthDiagnosticQueue::locked(F action) -> std::invoke_result_t<F>
{
    return m_chain.run([this, action = std::move(action)]() -> std::invoke_result_t<F> {
        co_await loadUnlocked();
        co_return co_await action();
    });
}

Task<HealthQueueLoadStatus> HealthDiagnosticQueue::load()
{
    return m_chain.run([this]() { return loadUnlocked(); });
}

Task<HealthQueueLoadStatus> HealthDiagnosticQueue::loadUnlocked()
{
    // After the first load the answer is "loaded", even if that load found an empty or corrupt
    // file. To learn of a quarantine, call load before the other operations, since they load
    // implicitly and drop the status.
    if (m_loaded)
        co_return HealthQueueLoadStatus::loaded;
    const auto bytes = co_await m_storage->read();
    if (!bytes || bytes->isEmpty()) {
        m_loaded = true;
        co_return HealthQueueLoadStatus::empty;
    }
    // C++ does not allow co_await inside a catch handler, so the flag carries the finding out to
    // where the quarantine can be awaited.
    bool corrupt = false;
    try {
        auto decoded = decodeHealthDiagnosticQueue(*bytes);
        if (!healthQueueWithinBounds(decoded))
            throw HealthDiagnosticQueueCorruption(QStringLiteral("queue exceeds configured bounds"));
        // Marking and lookup stop at the first entry with a given run id, so a second one with the
        // same id could not be reached by them.
        std::set<QString> ids;
        for (const auto &entry : decoded)
            if (!ids.insert(entry.run.runId).second)
                throw HealthDiagnosticQueueCorruption(QStringLiteral("duplicate run id"));
        // Assigned after the checks have passed, so a rejected file leaves none of its entries in
        // memory.
        m_entries = std::move(decoded);
        m_loaded = true;
    } catch (const HealthDiagnosticQueueCorruption &) {
        corrupt = true;
    }
    if (corrupt) {
        m_entries.clear();
        m_loaded = true;
        co_await m_storage->quarantine();
        co_return HealthQueueLoadStatus::quarantined;
    }
    // The status stays "loaded" even when this drops the last entry.
    co_await removeExpired(m_clock->now());
    co_return HealthQueueLoadStatus::loaded;
}

// Encodes the whole list, so m_entries must already hold the new state. The size is checked before
// storage is touched: when it is too large, the file keeps its former content and the caller gets
// a StateError.
Task<> HealthDiagnosticQueue::persist()
{
    const QByteArray bytes = encodeHealthDiagnosticQueue(m_entries);
    if (bytes.size() > kHealthQueueMaxBytes)
        throw StateError(QStringLiteral("health diagnostic queue exceeds byte bound"));
    co_await m_storage->write(bytes);
}

Task<bool> HealthDiagnosticQueue::removeExpired(UtcTime now)
{
    // An entry that expires exactly now is removed; one without an expiry time stays.
    const auto removed = std::erase_if(m_entries, [now](const auto &entry) { return entry.expiresAt && *entry.expiresAt <= now; });
    if (removed > 0)
        co_await persist();
    co_return removed > 0;
}

Task<HealthQueueEnqueueStatus> HealthDiagnosticQueue::enqueue(HealthDiagnosticQueueEntry entry)
{
    return locked([this, entry = std::move(entry)]() -> Task<HealthQueueEnqueueStatus> {
        if (entryFor(entry.run.runId))
            co_return HealthQueueEnqueueStatus::duplicate;
        // Evictions are tried on a copy, so a rejection further down leaves the real list as it
        // was.
        auto candidates = m_entries;
        candidates.push_back(entry);
        bool evicted = false;
        const auto basis = entry.run.consentBasis;
        enum class Priority { oneShot, automatic, standing, temporarySupport };
        // The order of the tests matters: the one-shot basis wins even for an automatic entry. The
        // loop below gives oneShot an extra choice of victims and treats the other three alike.
        const Priority priority = basis == HealthConsentBasis::oneShotDiagnostics ? Priority::oneShot
            : entry.isAutomatic()                                                ? Priority::automatic
            : basis == HealthConsentBasis::standingTelemetry                     ? Priority::standing
                                                                                 : Priority::temporarySupport;
        // Each pass removes one entry or returns, so the loop ends. Take a list that is one over
        // after a one-shot run is added: the first automatic entry goes; without one, the first
        // standing telemetry entry goes; if there is neither, the new run is rejected. A new run
        // of another priority can displace automatic entries alone.
        while (!healthQueueWithinBounds(candidates)) {
            auto victim = candidates.end();
            // New entries are appended, so the first match is the one added earliest. The fresh
            // entry itself is never chosen.
            for (auto it = candidates.begin(); it != candidates.end(); ++it)
                if (it->run.runId != entry.run.runId && it->isAutomatic()) {
                    victim = it;
                    break;
                }
            if (victim == candidates.end() && priority == Priority::oneShot)
                for (auto it = candidates.begin(); it != candidates.end(); ++it)
                    if (it->run.runId != entry.run.runId
                        && it->run.consentBasis == HealthConsentBasis::standingTelemetry) {
                        victim = it;
                        break;
                    }
            if (victim == candidates.end())
                co_return HealthQueueEnqueueStatus::rejectedFreshEntry;
            candidates.erase(victim);
            evicted = true;
        }
        // The swap comes before persist because that encodes m_entries. If the write fails, the
        // previous list returns, evicted entries included, and the caller sees the exception.
        auto previous = std::exchange(m_entries, std::move(candidates));
        try {
            co_await persist();
        } catch (...) {
            m_entries = std::move(previous);
            throw;
        }
        co_return evicted ? HealthQueueEnqueueStatus::evicted : HealthQueueEnqueueStatus::accepted;
    });
}

Task<std::optional<HealthDiagnosticQueueEntry>> HealthDiagnosticQueue::nextReady(UtcTime now, HealthQueueArtifact artifact)
{
    return locked([this, now, artifact]() -> Task<std::optional<HealthDiagnosticQueueEntry>> {
        // Expired entries are dropped before the search, so an outdated run is not offered for
        // upload.
        co_await removeExpired(now);
        // Gives a copy of the first match in list order and does not reserve it: the same entry is
        // returned again until it is marked, postponed or removed.
        for (const auto &entry : m_entries) {
            if (artifact == HealthQueueArtifact::health) {
                if (entry.healthUploaded || entry.healthTerminal)
                    continue;
                // A retry time equal to now is already due.
                if (entry.nextAttemptAt && *entry.nextAttemptAt > now)
                    continue;
            } else {
                // The bundle has its own flags and retry time, so it can be ready while the health
                // part is still waiting, and the other way round.
                if (!entry.requiresBundle || entry.bundleUploaded || entry.bundleTerminal)
                    continue;
                if (entry.bundleNextAttemptAt && *entry.bundleNextAttemptAt > now)
                    continue;
            }
            co_return entry;
        }
        co_return std::nullopt;
    });
}

Task<> HealthDiagnosticQueue::removeWhere(std::function<bool(const HealthDiagnosticQueueEntry &)> match)
{
    // Writes just when something matched, so an unknown id costs no write and is no error.
    // Removing the last entry leaves a file with an empty list.
    return locked([this, match = std::move(match)]() -> Task<> {
        if (std::erase_if(m_entries, match) > 0)
            co_await persist();
    });
}

Task<> HealthDiagnosticQueue::remove(QString runId)
{
    return removeWhere([runId](const auto &entry) { return entry.run.runId == runId; });
}

Task<> HealthDiagnosticQueue::purgeStandingConsent()
{
    return removeWhere(
        [](const auto &entry) { return entry.run.consentBasis == HealthConsentBasis::standingTelemetry; });
}

Task<> HealthDiagnosticQueue::purgeTemporarySupportSession(QString sessionId)
{
    return removeWhere([sessionId](const auto &entry) {
        // A temporary entry without a session id is removed by the purge of whichever session
        // comes first: purging "A" drops entries of "A" and those without an id, and keeps those
        // of "B".
        return entry.run.consentBasis == HealthConsentBasis::temporarySupportSession
            && (!entry.supportSessionId || *entry.supportSessionId == sessionId);
    });
}

Task<> HealthDiagnosticQueue::purgeRuns(std::set<QString> runIds)
{
    return locked([this, runIds = std::move(runIds)]() -> Task<> {
        const auto removed = std::erase_if(m_entries, [&](const auto &entry) { return runIds.contains(entry.run.runId); });
        // Tests the list and not the number removed, so the files are deleted even if the queue
        // was empty beforehand.
        if (m_entries.empty())
            co_await m_storage->remove();
        else if (removed > 0)
            co_await persist();
    });
}

Task<> HealthDiagnosticQueue::purgeForUnpair()
{
    return locked([this]() -> Task<> {
        // The queue still counts as loaded afterwards, so the next operation starts from this
        // empty list without reading a file.
        m_entries.clear();
        co_await m_storage->remove();
    });
}

// Shared path of the upload marks and retries: finds the entry, changes it in place, writes the
// list and returns the changed copy. The change must leave the run id alone, because the rollback
// uses it to recognise the entry.
Task<HealthDiagnosticQueueEntry> HealthDiagnosticQueue::mark(QString runId,
                                                             std::function<void(HealthDiagnosticQueueEntry &)> change,
                                                             bool announceDelivery)
{
    return locked([this, runId = std::move(runId), change = std::move(change),
                   announceDelivery]() -> Task<HealthDiagnosticQueueEntry> {
        auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [&](const auto &entry) { return entry.run.runId == runId; });
        // A run can be evicted, expire or be purged between nextReady and the end of its upload,
        // so callers must expect this exception.
        if (it == m_entries.end())
            throw HealthQueueEntryNotFound(runId);
        const auto index = std::distance(m_entries.begin(), it);
        const auto old = *it;
        change(*it);
        const auto updated = *it;
        try {
            co_await persist();
        } catch (...) {
            // Position and id are both checked again after the suspension, so the old value cannot
            // land on a different entry.
            if (std::size_t(index) < m_entries.size() && m_entries[index].run.runId == runId)
                m_entries[index] = old;
            throw;
        }
        // Comes after the write, so a delivery is not announced if it could not be stored.
        if (announceDelivery)
            announce(updated);
        co_return updated;
    });
}

void HealthDiagnosticQueue::announce(const HealthDiagnosticQueueEntry &entry)
{
    // A run with an upload still to come stays silent here, as does one with an abandoned
    // artifact.
    if (!entry.isComplete() || entry.healthTerminal || entry.bundleTerminal)
        return;
    // Removing the id first moves a repeated one to the newest place instead of listing it twice.
    // With 64 ids stored, a new one pushes out the oldest.
    m_delivered.removeAll(entry.run.runId);
    m_delivered.append(entry.run.runId);
    while (m_delivered.size() > kDeliveredMemory)
        m_delivered.removeFirst();
    // The id is remembered before the signal, so a slot that asks wasDelivered gets true. The
    // chain is still busy with this operation while slots run.
    Q_EMIT runDelivered(entry.run.runId);
}

Task<HealthDiagnosticQueueEntry> HealthDiagnosticQueue::markHealthUploaded(QString runId)
{
    return mark(std::move(runId), [](auto &entry) {
        entry.healthUploaded = true;
        // No further attempt is due, so the retry time is cleared. The entry itself stays in the
        // list until it is removed, evicted or expires.
        entry.nextAttemptAt.reset();
    }, true);
}

Task<HealthDiagnosticQueueEntry> HealthDiagnosticQueue::markHealthTerminal(QString runId)
{
    // Gives up on the health part: nextReady skips it from now on, and the run is not announced as
    // delivered.
    return mark(std::move(runId), [](auto &entry) {
        entry.healthTerminal = true;
        entry.nextAttemptAt.reset();
    }, false);
}

Task<HealthDiagnosticQueueEntry> HealthDiagnosticQueue::markBundleUploaded(QString runId)
{
    return mark(std::move(runId), [](auto &entry) {
        entry.bundleUploaded = true;
        entry.bundleNextAttemptAt.reset();
    }, true);
}

Task<HealthDiagnosticQueueEntry> HealthDiagnosticQueue::markBundleTerminal(QString runId)
{
    // Affects the bundle alone; a health part that is still open continues to be offered.
    return mark(std::move(runId), [](auto &entry) {
        entry.bundleTerminal = true;
        entry.bundleNextAttemptAt.reset();
    }, false);
}

Task<HealthDiagnosticQueueEntry> HealthDiagnosticQueue::recordArtifactRetry(HealthQueueArtifact artifact,
                                                                             UtcTime nextAttemptAt, QString runId)
{
    // Counts the failed attempt and stores the earliest time for the next one, separately for each
    // artifact. Two failures of the bundle give a bundleAttemptCount of 2 and leave attemptCount
    // unchanged. No upper limit is applied here.
    return mark(std::move(runId), [artifact, nextAttemptAt](auto &entry) {
        if (artifact == HealthQueueArtifact::health) {
            entry.attemptCount += 1;
            entry.nextAttemptAt = nextAttemptAt;
        } else {
            entry.bundleAttemptCount += 1;
            entry.bundleNextAttemptAt = nextAttemptAt;
        }
    }, false);
}

} // namespace qavi
