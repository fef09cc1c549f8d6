#include "app/scope/pairing_records_purge.h"

#include "core/async/errors.h"
#include "core/async/scheduler.h"
#include "core/async/spawn.h"
#include "core/storage/preferences_store.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/schedule/data/scheduled_channels_record.h"
#include "features/schedule/data/shared_prefs_own_schedule_store.h"
#include "features/station/data/shared_prefs_station_day_store.h"

#include <QCryptographicHash>

#include <algorithm>

namespace qavi {

namespace {

// What an older build stored as the mark: a flag that names no pairing.
const QString kUnnamedMark = QStringLiteral("true");

} // namespace

struct PairingRecordsPurge::Claim {
    // The claim the current pairing keeps, until its purge removes it.
    std::optional<QString> kept;
    // The purge is gone: a keeper that resumes (the preferences answer as they close) leaves them be.
    bool closed = false;
};

PairingRecordsPurge::PairingRecordsPurge(PreferencesStore &preferences, Scheduler &scheduler)
    : m_preferences(preferences), m_scheduler(scheduler), m_claim(std::make_shared<Claim>())
{
}

PairingRecordsPurge::~PairingRecordsPurge()
{
    m_claim->closed = true;
    m_closing.cancel();
    // A claim still waiting for its next try: the preferences save it as they close.
    const QString key = QString::fromLatin1(kClaimKey);
    if (m_claim->kept && m_preferences.string(key) != *m_claim->kept)
        m_preferences.setString(key, *m_claim->kept);
}

QString PairingRecordsPurge::claimOf(const QString &token)
{
    const QByteArray digest = QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(16).toHex());
}

void PairingRecordsPurge::claimFor(const QString &token)
{
    const QString claim = claimOf(token);
    m_claim->kept = claim;
    // Stored already, or written and kept by the keeper of an earlier call.
    if (m_preferences.string(QString::fromLatin1(kClaimKey)) == claim)
        return;
    m_preferences.setString(QString::fromLatin1(kClaimKey), claim);
    spawn(keepClaim(m_preferences, m_scheduler, m_closing, m_claim, claim), QStringLiteral("app.deviceScope"));
}

bool PairingRecordsPurge::owePurgeOfAnotherPairing(const QString &token)
{
    if (isPending())
        return false;
    const auto claim = m_preferences.string(QString::fromLatin1(kClaimKey));
    // Records without a claim are an older build's: the token's own, as that build took them.
    if (!claim || *claim == claimOf(token) || storedRecordKeys().isEmpty())
        return false;
    *m_owed = QString();
    return true;
}

void PairingRecordsPurge::markPending(const QString &pairing)
{
    *m_owed = pairing;
    m_preferences.setString(QString::fromLatin1(kPendingKey), pairing);
}

void PairingRecordsPurge::unmarkPending(const QString &pairing)
{
    if (*m_owed == pairing)
        m_owed->reset();
    if (markedPairing() == pairing)
        m_preferences.remove(QString::fromLatin1(kPendingKey));
}

bool PairingRecordsPurge::isPending() const
{
    return m_owed->has_value() || m_preferences.contains(QString::fromLatin1(kPendingKey));
}

std::optional<QString> PairingRecordsPurge::markedPairing() const
{
    const QString key = QString::fromLatin1(kPendingKey);
    if (!m_preferences.contains(key))
        return std::nullopt;
    const QString stored = m_preferences.string(key).value_or(QString());
    return stored == kUnnamedMark ? QString() : stored;
}

QStringList PairingRecordsPurge::storedRecordKeys() const
{
    // The single player's keys carry no namespace; the schedules and station days of every device
    // go, as the scope's own clean-up clears them.
    QStringList fixed;
    fixed << PlaybackQueueSnapshotStore::storageKeys(std::nullopt) << PlaybackResumeStore::storageKeys(std::nullopt)
          << ScheduledChannelsRecord::storageKey(std::nullopt)
          << QString::fromLatin1(SharedPrefsOwnScheduleStore::kLegacyKey);
    const QString schedules = QString::fromLatin1(SharedPrefsOwnScheduleStore::kKeyPrefix);
    QStringList stored;
    for (const QString &key : m_preferences.keys()) {
        if (fixed.contains(key) || key.startsWith(schedules) || key.startsWith(SharedPrefsStationDayStore::kKeyPrefix))
            stored << key;
    }
    return stored;
}

Task<> PairingRecordsPurge::finish()
{
    const auto owed = m_owed;
    const auto finishing = *owed;
    PreferencesStore::Changes changes;
    for (const QString &key : storedRecordKeys())
        changes.remove(key);
    for (const char *key : {kPendingKey, kClaimKey}) {
        if (m_preferences.contains(QString::fromLatin1(key)))
            changes.remove(QString::fromLatin1(key));
    }
    // The next pairing claims the records afresh; the keeper of this one's claim stops.
    m_claim->kept.reset();
    if (!changes.isEmpty()) {
        m_preferences.save(changes);
        co_await m_preferences.saved();
    }
    // Only once the disk holds it: a failed save leaves the purge owed.
    if (*owed == finishing)
        owed->reset();
}

Task<> PairingRecordsPurge::keepClaim(PreferencesStore &preferences, Scheduler &scheduler, CancellationToken closing,
                                     std::shared_ptr<Claim> state, QString claim)
{
    const QString key = QString::fromLatin1(kClaimKey);
    Duration pause = kFirstClaimRetry;
    bool failedBefore = false;
    for (;;) {
        try {
            co_await preferences.saved();
            co_return;
        } catch (const PreferencesWriteError &) {
        }
        if (state->closed || state->kept != claim)
            co_return;
        // The first failure: at once, before the store starts its next save with what was written
        // meanwhile. Then only after a pause, so a full disk is not tried without end.
        if (failedBefore) {
            try {
                co_await scheduler.sleep(pause, closing);
            } catch (const OperationCancelled &) {
                co_return;
            }
            if (state->closed || state->kept != claim)
                co_return;
            pause = std::min(pause * 2, kLastClaimRetry);
        }
        failedBefore = true;
        preferences.setString(key, claim);
    }
}

} // namespace qavi
