/*
 * Stores one playback snapshot per pairing id as JSON text in the preferences. Saving again for
 * the same pairing replaces the earlier snapshot. Reading also tidies up, since an entry that
 * cannot be used is deleted, and remove() relies on read() to learn which session the entry
 * belongs to.
 */
#include "features/support/data/shared_prefs_support_playback_snapshot_store.h"

#include "core/storage/preferences_store.h"

namespace qavi {

QString SharedPreferencesSupportPlaybackSnapshotStore::keyFor(const QString &pairingId)
{
    // The preferences store escapes "/" and "\" (and its own "%") so an id cannot open a group;
    // any other id stays as it is in the key.
    return QStringLiteral("qavi.support.playback-snapshot.v1.") + pairingId;
}

SharedPreferencesSupportPlaybackSnapshotStore::SharedPreferencesSupportPlaybackSnapshotStore(
    PreferencesStore &preferences, ScopedAppLogger logger)
    : m_preferences(preferences), m_logger(std::move(logger))
{
}

void SharedPreferencesSupportPlaybackSnapshotStore::save(const SupportPlaybackSnapshot &snapshot)
{
    m_preferences.setString(keyFor(snapshot.pairingId()), QString::fromUtf8(snapshot.toJson()));
}

std::optional<SupportPlaybackSnapshot> SharedPreferencesSupportPlaybackSnapshotStore::read(const QString &pairingId)
{
    if (pairingId.isEmpty())
        return std::nullopt;
    const QString key = keyFor(pairingId);
    if (!m_preferences.contains(key))
        return std::nullopt;
    const auto text = m_preferences.string(key);
    const auto decoded = SupportPlaybackSnapshot::decode(text ? text->toUtf8() : QByteArray());
    // The pairing id inside the text must match the one asked for, so an entry under the wrong key
    // is not returned.
    if (decoded.snapshot && decoded.snapshot->pairingId() == pairingId)
        return decoded.snapshot;
    // Only text that is not JSON is logged; every other unusable entry is dropped silently below.
    if (decoded.failure == SupportPlaybackSnapshot::DecodeFailure::unparsable)
        m_logger.warn(QStringLiteral("support.playback-snapshot"), QStringLiteral("failed to read playback snapshot"),
                      QStringLiteral("the stored text is not JSON"));
    m_preferences.remove(key);
    return std::nullopt;
}

void SharedPreferencesSupportPlaybackSnapshotStore::remove(const QString &pairingId, const QString &supportSessionId)
{
    if (pairingId.isEmpty() || supportSessionId.isEmpty())
        return;
    const auto stored = read(pairingId);
    // Comparing the session id keeps a late removal for an old session from deleting the snapshot
    // of a newer one.
    if (stored && stored->supportSessionId() == supportSessionId)
        m_preferences.remove(keyFor(pairingId));
}

} // namespace qavi
