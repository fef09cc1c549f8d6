/*
 * Removes what a device left on this computer and tracks unfinished removals through a mark in the
 * preferences. markPending stores the mark, pendingDeviceIds reads the ids back from the stored
 * keys, and purge takes away the folder, the preference keys and the retained audio before it
 * clears the mark. Its steps share one count of leftovers, which ends up in the closing log
 * message. Storage is reached through the callbacks in Parts, which overPreferences binds to a
 * PreferencesStore.
 */
#include "features/playback_host/application/local_removed_device_state_purge.h"

#include "core/logging/app_logger.h"
#include "core/storage/preferences_store.h"
#include "features/playback_host/application/host_schedule_audio_retention.h"
#include "features/playback_host/runtime/device_runtime_scope.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("playback_host.removal");

void removeFolder(const QString &appSupport, const QString &deviceId)
{
    const QString folder = deviceRuntimeStorageFolder(appSupport, deviceId);
    const QFileInfo info(folder);
    // exists() follows links and is false for one whose target is gone, so the link itself is
    // tested as well. With nothing in place the function succeeds, which lets a purge be repeated
    // after an interruption.
    if (!info.exists() && !info.isSymLink())
        return;
    // A link in the folder's place is removed itself, never followed.
    if (info.isSymLink() || !info.isDir()) {
        if (!QFile::remove(folder))
            throw std::runtime_error("the folder's place holds something that could not be removed");
        return;
    }
    // Links inside are removed, not followed.
    if (!QDir(folder).removeRecursively())
        throw std::runtime_error("some of the folder's files could not be removed");
}

} // namespace

LocalRemovedDeviceStatePurge::Parts LocalRemovedDeviceStatePurge::overPreferences(
    QString appSupport, PreferencesStore &preferences,
    std::function<QStringList(const QString &deviceId)> devicePreferenceKeys, HostScheduleAudioRetentionLedger *retention)
{
    Parts parts;
    parts.appSupport = std::move(appSupport);
    // The callbacks hold a reference to the store, not a copy, so the store has to live as long as
    // the parts built here.
    parts.storedPreferenceKeys = [&preferences] { return preferences.keys(); };
    parts.removePreference = [&preferences](const QString &key) { preferences.remove(key); };
    parts.savePreferences = [&preferences] { return preferences.saved(); };
    parts.writePreference = [&preferences](const QString &key, const QString &value) {
        preferences.setString(key, value);
    };
    parts.devicePreferenceKeys = std::move(devicePreferenceKeys);
    parts.retention = retention;
    return parts;
}

Task<> LocalRemovedDeviceStatePurge::markPending(QString deviceId)
{
    if (!m_parts.writePreference)
        co_return;
    m_parts.writePreference(QString::fromLatin1(kPendingKeyPrefix) + deviceId, QStringLiteral("1"));
    // The caller resumes only after the save has ended. Going on earlier could let a crash lose
    // both the mark and the knowledge that a clean-up is due.
    if (m_parts.savePreferences)
        co_await m_parts.savePreferences();
}

QStringList LocalRemovedDeviceStatePurge::pendingDeviceIds() const
{
    const QString prefix = QString::fromLatin1(kPendingKeyPrefix);
    QStringList pending;
    for (const QString &key : m_parts.storedPreferenceKeys())
        if (key.startsWith(prefix) && key.size() > prefix.size())
            pending << key.mid(prefix.size());
    return pending;
}

Task<> LocalRemovedDeviceStatePurge::purge(QString deviceId)
{
    int leftBehind = 0;
    // Each failed step reports here instead of throwing, so the steps after it still run.
    const auto leave = [&leftBehind, &deviceId](const QString &item, const std::exception_ptr &error) {
        ++leftBehind;
        Log::warn(kTag, u"removed " + deviceId + u", but could not remove " + item, describeException(error));
    };

    try {
        removeFolder(m_parts.appSupport, deviceId);
    } catch (...) {
        leave(QStringLiteral("its reporting and runtime files"), std::current_exception());
    }

    QStringList stored;
    QStringList own;
    try {
        stored = m_parts.storedPreferenceKeys();
        // Assigned last, so a throw from either call leaves this list empty: no key is then
        // removed, and the whole group counts as one item left behind.
        own = m_parts.devicePreferenceKeys(deviceId);
    } catch (...) {
        leave(QStringLiteral("its stored values"), std::current_exception());
    }
    QStringList removed;
    for (const QString &key : own) {
        // A key the device never stored is neither removed nor counted as left behind.
        if (!stored.contains(key))
            continue;
        try {
            m_parts.removePreference(key);
            removed << key;
        } catch (...) {
            leave(u"the stored value " + key, std::current_exception());
        }
    }
    // Without a removed key there is nothing to wait for, and the save is skipped.
    if (!removed.isEmpty() && m_parts.savePreferences) {
        std::exception_ptr unsaved;
        try {
            Task<> saving = m_parts.savePreferences();
            co_await std::move(saving);
        } catch (...) {
            unsaved = std::current_exception();
        }
        if (unsaved) {
            // A failed save stores its keys again: each one that is back was not removed.
            QStringList back;
            try {
                back = m_parts.storedPreferenceKeys();
            } catch (...) {
                // When the keys cannot be listed, all of them are taken as still stored, so the
                // count errs towards reporting too much. With a readable list, two removed keys of
                // which one is back add one item.
                back = removed;
            }
            for (const QString &key : removed)
                if (back.contains(key))
                    leave(u"the stored value " + key, unsaved);
        }
    }

    if (m_parts.retention) {
        try {
            Task<> releasing = m_parts.retention->releaseRetention(deviceId);
            co_await std::move(releasing);
        } catch (...) {
            leave(QStringLiteral("its retained schedule audio"), std::current_exception());
        }
    }

    // Run: a later start has nothing to finish, also for what was left behind (logged above).
    const QString mark = QString::fromLatin1(kPendingKeyPrefix) + deviceId;
    try {
        // The mark goes last: a crash before this point leaves it stored, and pendingDeviceIds
        // still names the device. A purge that was not marked skips the removal and its save.
        if (m_parts.storedPreferenceKeys().contains(mark)) {
            m_parts.removePreference(mark);
            if (m_parts.savePreferences) {
                Task<> saving = m_parts.savePreferences();
                co_await std::move(saving);
            }
        }
    } catch (...) {
        // A mark that stays is only logged, not added to the count, because the device's own state
        // has been dealt with by then.
        Log::warn(kTag, u"removed " + deviceId + u", but its clean-up stays marked for the next start",
                  describeException(std::current_exception()));
    }

    QString message = u"removed the local state of " + deviceId;
    if (leftBehind > 0)
        message += QStringLiteral("; %1 item(s) left behind").arg(leftBehind);
    Log::info(kTag, message);
}

} // namespace qavi
