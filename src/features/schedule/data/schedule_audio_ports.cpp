/*
 * Adapts the player's track cache and transfer coordinator to the two narrow ports that the
 * schedule audio pre-download depends on. The cache adapter forwards its queries unchanged and
 * awaits the one write. The transfers adapter also interprets what it reads: it turns counts and
 * purposes into yes-or-no answers about whether other traffic should go first.
 */
#include "features/schedule/data/schedule_audio_ports.h"

#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"

namespace qavi {

bool TrackCacheScheduleAudioPort::has(const QString &trackId) const
{
    return m_cache->has(trackId);
}

std::optional<qint64> TrackCacheScheduleAudioPort::entryBytes(const QString &trackId) const
{
    return m_cache->entryBytes(trackId);
}

qint64 TrackCacheScheduleAudioPort::maxBytes() const
{
    return m_cache->maxBytes();
}

qint64 TrackCacheScheduleAudioPort::pinnedBytes() const
{
    return m_cache->pinnedBytes();
}

qint64 TrackCacheScheduleAudioPort::protectedBytes() const
{
    return m_cache->protectedBytes();
}

qint64 TrackCacheScheduleAudioPort::retainedBytes() const
{
    return m_cache->retainedBytes();
}

qint64 TrackCacheScheduleAudioPort::retainedBytesOf(const QString &owner) const
{
    return m_cache->retainedBytesOf(owner);
}

QStringList TrackCacheScheduleAudioPort::retentionOwners() const
{
    return m_cache->retentionOwners();
}

bool TrackCacheScheduleAudioPort::isRetainedBy(const QString &owner, const QString &trackId) const
{
    return m_cache->isRetainedBy(owner, trackId);
}

Task<> TrackCacheScheduleAudioPort::setRetention(QString owner, QStringList trackIds)
{
    // The local copy keeps the cache alive until the operation ends, even if this port goes away
    // while it is suspended.
    auto cache = m_cache;
    auto set = cache->setRetention(std::move(owner), std::move(trackIds));
    co_await std::move(set);
}

bool TrackTransfersScheduleAudioPort::isBusyBesides(const std::optional<QString> &trackId) const
{
    const auto snapshot = m_transfers->snapshot();
    // A waiting claim counts as busy even when the only active transfer is the given track's own.
    if (snapshot.waitingClaims > 0)
        return true;
    // The track's own transfer is discounted only while it runs: with it active, 1 active transfer
    // is not busy and 2 are, while without a track a single one is enough.
    const int allowed = trackId && m_transfers->isTransferActive(*trackId) ? 1 : 0;
    return snapshot.activeTransfers > allowed;
}

bool TrackTransfersScheduleAudioPort::isTransferActive(const QString &trackId) const
{
    return m_transfers->isTransferActive(trackId);
}

bool TrackTransfersScheduleAudioPort::isAwaitedByPlayback(const QString &trackId) const
{
    const auto purpose = m_transfers->effectivePurposeOf(trackId);
    return purpose == TransferPurpose::activePlayback || purpose == TransferPurpose::standbyPreparation;
}

std::function<void()> TrackTransfersScheduleAudioPort::addActivityListener(std::function<void()> listener)
{
    return m_transfers->addActivityListener(std::move(listener));
}

} // namespace qavi
