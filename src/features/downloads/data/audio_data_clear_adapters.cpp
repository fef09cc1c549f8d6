/*
 * Forwards each step of the audio data clear to the object that does the work: the downloader
 * through a reference, the transfer coordinator, cache and key vault through shared pointers. The
 * ports add no state, waiting or error handling, so an exception from an owner reaches the clear
 * as it was thrown.
 */
#include "features/downloads/data/audio_data_clear_adapters.h"

#include "features/player/data/cache/content_key_vault.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"

namespace qavi {

Task<> TrackDownloaderClearPort::closeAdmissionAndDrain()
{
    return m_downloader.closeAdmissionAndDrain();
}

bool TrackDownloaderClearPort::isAdmissionOpen() const
{
    return m_downloader.isAdmissionOpen();
}

void TrackDownloaderClearPort::reopenAdmission()
{
    m_downloader.reopenAdmission();
}

void TrackDownloaderClearPort::abandonDrain()
{
    m_downloader.abandonDrain();
}

// The shared pointer is dereferenced without a check here and in the ports below, so each must be
// built with a non-null owner.
Task<> TransferCoordinatorClearPort::closeAdmissionAndDrain()
{
    return m_transfers->closeAdmissionAndDrain();
}

TransferCoordinatorSnapshot TransferCoordinatorClearPort::snapshot() const
{
    return m_transfers->snapshot();
}

void TransferCoordinatorClearPort::reopenAdmission()
{
    m_transfers->reopenAdmission();
}

void TransferCoordinatorClearPort::abandonDrain()
{
    m_transfers->abandonDrain();
}

Task<> TrackCacheClearPort::purge()
{
    return m_cache->purge();
}

Task<TrackCacheSnapshot> TrackCacheClearPort::snapshot()
{
    return m_cache->snapshot();
}

Task<> ContentKeyVaultClearPort::clear()
{
    return m_vault->clear();
}

Task<ContentKeyVaultSnapshot> ContentKeyVaultClearPort::snapshot()
{
    return m_vault->snapshot();
}

} // namespace qavi
