#pragma once

// What a removed player of the host leaves on this computer: its own folder (reporting outboxes,
// diagnostics, everything its runtime stored), its preference keys and the schedule audio it
// retained in the shared track cache. The shared "audio_cache" folder and the content key vault
// belong to every player and stay. The purge never fails: what it cannot remove is left behind,
// logged and counted.
//
// A removal marks the purge pending before the host lets the device go, and the purge removes the
// mark once it has run: a removal cut short by a crash or a kill in between is found at the next
// start and finished there.

#include "core/async/task.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace qavi {

class HostScheduleAudioRetentionLedger;
class PreferencesStore;

class LocalRemovedDeviceStatePurge {
public:
    struct Parts {
        // The application-support folder; a device's folder is "devices/<segment>" in it.
        QString appSupport;
        // Every stored preference key.
        std::function<QStringList()> storedPreferenceKeys;
        // Removes one key; throws when the preferences could not be written.
        std::function<void(const QString &key)> removePreference;
        // Optional: completes once the removals are on disk; throws when their save failed (the
        // keys are then stored again).
        std::function<Task<>()> savePreferences;
        // Optional: stores one key (the pending mark); throws when the preferences could not be
        // written. Without it nothing is marked.
        std::function<void(const QString &key, const QString &value)> writePreference;
        // The preference keys a device's services write, in the order they are removed.
        std::function<QStringList(const QString &deviceId)> devicePreferenceKeys;
        // The shared track cache; borrowed, outlives the purge.
        HostScheduleAudioRetentionLedger *retention = nullptr;
    };

    // The parts over the process's preferences (borrowed, outlive the purge).
    static Parts overPreferences(QString appSupport, PreferencesStore &preferences,
                                 std::function<QStringList(const QString &deviceId)> devicePreferenceKeys,
                                 HostScheduleAudioRetentionLedger *retention);

    explicit LocalRemovedDeviceStatePurge(Parts parts) : m_parts(std::move(parts)) {}

    static constexpr const char *kPendingKeyPrefix = "qavi_host_removal_purge_pending_v1:";

    // Marks the device's purge pending and waits for the disk; throws when the mark could not be
    // stored.
    Task<> markPending(QString deviceId);
    // The devices whose purge was marked and has not run since.
    QStringList pendingDeviceIds() const;

    // Removes the device's folder, its stored preference keys and its retained schedule audio,
    // each attempted whatever became of the one before, then its pending mark. Never fails.
    Task<> purge(QString deviceId);

private:
    Parts m_parts;
};

} // namespace qavi
