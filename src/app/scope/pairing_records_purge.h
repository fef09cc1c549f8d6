#pragma once

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/task.h"

#include <QStringList>

#include <memory>
#include <optional>

namespace qavi {

class PreferencesStore;
class Scheduler;

// What the single player keeps in the preferences for its pairing (the saved queue and resume
// point, the own schedules, the station days and the scheduled channels' contexts), cleared when
// the pairing ends. The scope's own clean-up starts as the token goes; this one runs on the
// process's preferences once the scope has ended, and leaves no record behind whatever the scope
// finished. A durable mark, set as the token goes (in the same save as the first records the
// scope clears), is removed in the same save as the last records: a purge cut short by a crash or
// a kill is found at the next start and finished before a scope could read those records.
//
// The mark holds the name of the pairing it ends, so that only that pairing's return takes it
// back. A mark of an older build holds "true" and names no pairing; it is finished all the same.
// The purge stays owed for the rest of the process even when the mark itself could not be saved.
//
// The records also name the pairing that stored them: a claim, a digest of that pairing's token,
// written as its scope is built (so it joins the save of the scope's first records) and written
// again while its saves fail. When neither the mark nor the purge
// could be saved before the process ended, the next start still tells the ended pairing's records
// from its own: a token that the claim does not name is a new pairing's, and the records are owed
// their purge before its player is built. Records without a claim (an older build's) are taken as
// the token's own, as before.
class PairingRecordsPurge {
public:
    static constexpr const char *kPendingKey = "qavi_pairing_purge_pending_v1";
    static constexpr const char *kClaimKey = "qavi_pairing_records_claim_v1";

    // The pauses between the tries of a claim whose save failed again: the first, doubled up to the last.
    static constexpr Duration kFirstClaimRetry = std::chrono::seconds(2);
    static constexpr Duration kLastClaimRetry = std::chrono::seconds(60);

    // Borrows the preferences and the scheduler (the claim's pauses), which outlive it.
    PairingRecordsPurge(PreferencesStore &preferences, Scheduler &scheduler);
    ~PairingRecordsPurge();
    PairingRecordsPurge(const PairingRecordsPurge &) = delete;
    PairingRecordsPurge &operator=(const PairingRecordsPurge &) = delete;

    // The pairing named `pairing` is ending: from now on its records go even if the process does
    // not live to see its scope end.
    void markPending(const QString &pairing);
    // The pairing named `pairing` goes on after all (its own token came back while its scope
    // stood). A mark that names another pairing, or none, stays.
    void unmarkPending(const QString &pairing);
    // A purge is owed: marked in this process, or found marked in the preferences.
    bool isPending() const;
    // The pairing the stored mark names: empty for a mark of an older build; none without a mark.
    std::optional<QString> markedPairing() const;

    // Removes every record of the pairing, the mark and the claim, in one save, and waits for the
    // disk. A failed save brings them back (the purge stays owed) and fails the operation.
    Task<> finish();

    // The keys of the pairing's records stored now.
    QStringList storedRecordKeys() const;

    // The claim that names the pairing of `token`: a digest, so the preferences never hold the token.
    static QString claimOf(const QString &token);
    // The pairing of `token` stores its records from now on. Its claim goes into the next save; when
    // that fails it is written again at once (what came meanwhile is saved with it), then after
    // growing pauses until it is on disk, and once more as the process ends.
    void claimFor(const QString &token);
    // Before the pairing of `token` reads anything: records that another pairing's claim names (its
    // end and purge never reached the disk) are owed their purge from now on. True when that made a
    // purge owed that was not owed already.
    bool owePurgeOfAnotherPairing(const QString &token);

private:
    struct Claim;
    // Waits for the save that holds `claim`; a failed save brought the claim's stored value back.
    static Task<> keepClaim(PreferencesStore &preferences, Scheduler &scheduler, CancellationToken closing,
                            std::shared_ptr<Claim> state, QString claim);

    PreferencesStore &m_preferences;
    Scheduler &m_scheduler;
    // Cancelled as the purge goes: ends a claim's pause.
    CancellationToken m_closing;
    // The claim being kept; shared with a keeper that waits for a save.
    std::shared_ptr<Claim> m_claim;
    // The pairing whose end this process marked and whose purge has not reached the disk yet.
    // Shared with a finish in flight, which may resume after the purge is gone (the preferences
    // answer its save as they close).
    std::shared_ptr<std::optional<QString>> m_owed = std::make_shared<std::optional<QString>>();
};

} // namespace qavi
