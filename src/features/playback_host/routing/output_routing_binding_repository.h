#pragma once

// Makes the host's output bindings durable. Each persisted snapshot becomes one immutable file
// "output-routing-bindings.<generation>.json" in the routing folder; the newest readable one is the
// truth at the next start. Generations never move backwards, a number is never reused for other
// content, only the two newest files are kept, and a damaged or newer-schema newest file stops all
// writing until recover() writes a higher generation beside it. A single
// "output-routing-bindings.json" of the earlier layout is read when no generation file exists and
// deleted by the next save.

#include "core/async/clock.h"
#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "features/playback_host/routing/output_routing_values.h"

#include <QString>

#include <exception>
#include <optional>
#include <variant>

namespace qavi {

struct OutputRoutingBindingsAbsent {
    bool operator==(const OutputRoutingBindingsAbsent &) const = default;
};
struct OutputRoutingBindingsLoaded {
    OutputRoutingSnapshot snapshot;
    bool operator==(const OutputRoutingBindingsLoaded &) const = default;
};
// The newest file cannot be used; `fallback` is the newest older one that can, if any.
struct OutputRoutingBindingsRecoveryRequired {
    std::optional<OutputRoutingSnapshot> fallback;
    bool operator==(const OutputRoutingBindingsRecoveryRequired &) const = default;
};
using OutputRoutingBindingLoad =
    std::variant<OutputRoutingBindingsAbsent, OutputRoutingBindingsLoaded, OutputRoutingBindingsRecoveryRequired>;

class OutputRoutingBindingRepository {
public:
    explicit OutputRoutingBindingRepository(QString directory, const Clock &clock = Clock::system());

    const QString &directory() const { return m_directory; }

    // All operations run one after another in call order; a failure reaches only its caller.
    // A file-system failure while loading is passed on and nothing is remembered, so the next call
    // tries again.
    Task<OutputRoutingBindingLoad> load();
    // StateError: "routing bindings require explicit recovery", "routing binding generation cannot
    // move backwards", "routing binding generation already has different content";
    // ArgumentError("snapshot", "bindings must be exclusive"). Succeeds once the new generation's
    // file is in place: what cannot be tidied after that (the folder's flush, deleting the file
    // of the earlier layout or old generations) is logged and done again by the next save.
    Task<> save(OutputRoutingSnapshot snapshot);
    // Writes the fallback's bindings (or none) one generation above the highest file, keeping the
    // unreadable ones; StateError "routing bindings do not require recovery" otherwise.
    Task<OutputRoutingSnapshot> recover();
    // Deletes every binding file and forgets what was loaded.
    Task<> removeAll();

    QString generationFile(std::int64_t generation) const;
    QString legacyFile() const;

private:
    struct GenerationFile {
        std::int64_t generation;
        QString path;
    };
    std::vector<GenerationFile> listGenerationFiles() const; // highest first
    OutputRoutingBindingLoad loadNow();
    void saveNow(const OutputRoutingSnapshot &snapshot, bool retainNewest);
    // The generation file holds the snapshot's bindings.
    bool writtenAs(const QString &file, const OutputRoutingSnapshot &snapshot) const;
    // Flushes the folder if owed, deletes the file of the earlier layout and (when asked) all but
    // the two newest generations; failures are logged and left for the next save.
    void tidyAfterWrite(bool retainNewest);
    void warnAfterWrite(const QString &message, const std::exception &error) const;
    OutputRoutingSnapshot recoverNow();
    void removeAllNow();

    QString m_directory;
    const Clock *m_clock;
    SerialChain m_queue;
    std::optional<OutputRoutingBindingLoad> m_cached;
    std::optional<OutputRoutingSnapshot> m_lastKnown;
    // A tidy-up after a write failed in part; the next save does it again.
    bool m_tidyPending = false;
    bool m_folderSyncPending = false;
};

// The output rebind's port for persisting a candidate's snapshot.
class OutputRoutingBindingPersistence {
public:
    explicit OutputRoutingBindingPersistence(OutputRoutingBindingRepository &repository) : m_repository(&repository) {}
    Task<> persist(OutputRoutingSnapshot snapshot) { return m_repository->save(std::move(snapshot)); }

private:
    OutputRoutingBindingRepository *m_repository;
};

} // namespace qavi
