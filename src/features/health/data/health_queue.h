/*
 * Declares a persistent upload queue for health runs and the storage it writes to. The queue owns
 * its storage behind an interface that deals in plain bytes, while encoding, limits and order are
 * the queue's concern. An uploader asks for the next ready entry of one artifact, sends it, and
 * reports the outcome by run id. The methods that return a Task wait their turn and load the file
 * when needed; the plain getters answer at once from memory.
 */
#pragma once

#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "features/health/domain/health_queue_codec.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>
#include <set>

namespace qavi {

// Where the queue's bytes live.
class HealthDiagnosticQueueStorage {
public:
    virtual ~HealthDiagnosticQueueStorage() = default;
    // No value means that nothing is stored. A failure to read must be thrown, because the queue
    // takes an absent value for an empty queue and may then write over it.
    virtual Task<std::optional<QByteArray>> read() = 0;
    // Replaces the whole content; the queue does not append.
    virtual Task<> write(QByteArray bytes) = 0;
    virtual Task<> remove() = 0;
    // Sets corrupt content aside so that the next read finds nothing.
    virtual Task<> quarantine() = 0;
};

// The queue file, its ".tmp" companion and one ".quarantine" copy of a corrupt file.
class IoHealthDiagnosticQueueStorage final : public HealthDiagnosticQueueStorage {
public:
    explicit IoHealthDiagnosticQueueStorage(QString filePath) : m_path(std::move(filePath)) {}
    const QString &filePath() const { return m_path; }

    Task<std::optional<QByteArray>> read() override;
    Task<> write(QByteArray bytes) override;
    Task<> remove() override;
    Task<> quarantine() override;

private:
    void ensureFolder() const;
    void deleteQuarantineCopies() const;
    // The names of the temporary and quarantine files are this path with a suffix, so they share
    // its folder.
    QString m_path;
};

// With "quarantined" the stored content was corrupt and the queue starts empty.
enum class HealthQueueLoadStatus { loaded, empty, quarantined };
// The two uploads a run can need. They are tracked apart, with their own flags, attempt counts and
// retry times.
enum class HealthQueueArtifact { health, bundle };
// "evicted" means the new entry was stored and older ones gave way; "rejectedFreshEntry" means it
// was not stored and nothing was removed.
enum class HealthQueueEnqueueStatus { accepted, duplicate, evicted, rejectedFreshEntry };

// Thrown by the mark methods and recordArtifactRetry when the run is no longer queued.
class HealthQueueEntryNotFound : public std::runtime_error {
public:
    explicit HealthQueueEntryNotFound(const QString &runId);
};

// The one object per device through which the queue file is read and changed. Every change runs
// in one serial chain; reads of `entries` see the in-memory list between operations.
class HealthDiagnosticQueue : public QObject {
    Q_OBJECT
public:
    static constexpr int kDeliveredMemory = 64;

    // The clock is kept as a pointer and must outlive the queue; the storage becomes the queue's
    // own.
    HealthDiagnosticQueue(const HealthClock &clock, std::unique_ptr<HealthDiagnosticQueueStorage> storage,
                          QObject *parent = nullptr);
    ~HealthDiagnosticQueue() override;

    const HealthClock &clock() const { return *m_clock; }

    // A copy, so a caller can iterate over it while operations change the list.
    std::vector<HealthDiagnosticQueueEntry> entries() const { return m_entries; }
    std::optional<HealthDiagnosticQueueEntry> entryFor(const QString &runId) const;
    bool wasDelivered(const QString &runId) const;

    Task<HealthQueueLoadStatus> load();
    Task<HealthQueueEnqueueStatus> enqueue(HealthDiagnosticQueueEntry entry);
    Task<std::optional<HealthDiagnosticQueueEntry>> nextReady(UtcTime now, HealthQueueArtifact artifact);
    Task<> remove(QString runId);
    Task<> purgeStandingConsent();
    Task<> purgeTemporarySupportSession(QString sessionId);
    Task<> purgeRuns(std::set<QString> runIds);
    Task<> purgeForUnpair();

    Task<HealthDiagnosticQueueEntry> markHealthUploaded(QString runId);
    Task<HealthDiagnosticQueueEntry> markHealthTerminal(QString runId);
    Task<HealthDiagnosticQueueEntry> markBundleUploaded(QString runId);
    Task<HealthDiagnosticQueueEntry> markBundleTerminal(QString runId);
    Task<HealthDiagnosticQueueEntry> recordArtifactRetry(HealthQueueArtifact artifact, UtcTime nextAttemptAt,
                                                         QString runId);

Q_SIGNALS:
    // A run whose upload became complete (never one whose artifact was abandoned). Synchronous.
    void runDelivered(const QString &runId);

private:
    // Defined in the .cpp file, so it can be used just there.
    template<typename F>
    auto locked(F action) -> std::invoke_result_t<F>;
    // This and the helpers down to removeExpired do not take a turn in the chain themselves; call
    // them from inside one.
    Task<HealthQueueLoadStatus> loadUnlocked();
    Task<> persist();
    Task<bool> removeExpired(UtcTime now);
    Task<> removeWhere(std::function<bool(const HealthDiagnosticQueueEntry &)> match);
    Task<HealthDiagnosticQueueEntry> mark(QString runId, std::function<void(HealthDiagnosticQueueEntry &)> change,
                                          bool announce);
    void announce(const HealthDiagnosticQueueEntry &entry);

    const HealthClock *m_clock;
    std::unique_ptr<HealthDiagnosticQueueStorage> m_storage;
    // Kept in the order of arrival, which decides both the next upload and the first victim of an
    // eviction.
    std::vector<HealthDiagnosticQueueEntry> m_entries;
    // Stays false when reading the storage throws, so the next operation tries again.
    bool m_loaded = false;
    SerialChain m_chain;
    // Run ids from oldest to newest, without duplicates and limited to kDeliveredMemory.
    QStringList m_delivered;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
