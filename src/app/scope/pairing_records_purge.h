#pragma once

#include "core/async/task.h"

#include <QStringList>

#include <memory>
#include <optional>

namespace qavi {

class PreferencesStore;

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
class PairingRecordsPurge {
public:
    static constexpr const char *kPendingKey = "qavi_pairing_purge_pending_v1";

    // Borrows the preferences, which outlive it.
    explicit PairingRecordsPurge(PreferencesStore &preferences) : m_preferences(preferences) {}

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

    // Removes every record of the pairing and the mark, in one save, and waits for the disk. A
    // failed save brings both back (the purge stays owed) and fails the operation.
    Task<> finish();

    // The keys of the pairing's records stored now.
    QStringList storedRecordKeys() const;

private:
    PreferencesStore &m_preferences;
    // The pairing whose end this process marked and whose purge has not reached the disk yet.
    // Shared with a finish in flight, which may resume after the purge is gone (the preferences
    // answer its save as they close).
    std::shared_ptr<std::optional<QString>> m_owed = std::make_shared<std::optional<QString>>();
};

} // namespace qavi
