#pragma once

#include "core/async/task.h"

#include <QStringList>

namespace qavi {

class PreferencesStore;

// What the single player keeps in the preferences for its pairing (the saved queue and resume
// point, the own schedules, the station days and the scheduled channels' contexts), cleared when
// the pairing ends. The scope's own clean-up starts as the token goes; this one runs on the
// process's preferences once the scope has ended, and leaves no record behind whatever the scope
// finished. A durable mark, set as the token goes (in the same save as the first records the
// scope clears), is removed in the same save as the last records: a purge cut short by a crash or
// a kill is found at the next start and finished before a scope could read those records.
class PairingRecordsPurge {
public:
    static constexpr const char *kPendingKey = "qavi_pairing_purge_pending_v1";

    // Borrows the preferences, which outlive it.
    explicit PairingRecordsPurge(PreferencesStore &preferences) : m_preferences(preferences) {}

    // The pairing is ending: from now on its records go even if the process does not live to see
    // its scope end.
    void markPending();
    // The pairing goes on after all (its token came back while its scope stood).
    void unmarkPending();
    bool isPending() const;

    // Removes every record of the pairing and the mark, in one save, and waits for the disk. A
    // failed save brings both back (the next start tries again) and fails the operation.
    Task<> finish();

    // The keys of the pairing's records stored now.
    QStringList storedRecordKeys() const;

private:
    PreferencesStore &m_preferences;
};

} // namespace qavi
