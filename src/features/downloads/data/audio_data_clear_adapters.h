#pragma once

#include "features/downloads/domain/audio_data_clear.h"

#include <memory>

namespace qavi {

class ContentKeyVault;
class TrackCacheManager;
class TrackDownloader;
class TrackTransferCoordinator;

// The clear's view of the device's real downloader, transfer coordinator, cache and key vault.

class TrackDownloaderClearPort final : public AudioClearDownloaderPort {
public:
    // Borrows the downloader, which outlives the port.
    explicit TrackDownloaderClearPort(TrackDownloader &downloader) : m_downloader(downloader) {}
    Task<> closeAdmissionAndDrain() override;
    bool isAdmissionOpen() const override;
    void reopenAdmission() override;
    void abandonDrain() override;

private:
    TrackDownloader &m_downloader;
};

class TransferCoordinatorClearPort final : public AudioClearTransfersPort {
public:
    // The coordinator is shared with the process.
    explicit TransferCoordinatorClearPort(std::shared_ptr<TrackTransferCoordinator> transfers)
        : m_transfers(std::move(transfers))
    {
    }
    Task<> closeAdmissionAndDrain() override;
    TransferCoordinatorSnapshot snapshot() const override;
    void reopenAdmission() override;
    void abandonDrain() override;

private:
    std::shared_ptr<TrackTransferCoordinator> m_transfers;
};

class TrackCacheClearPort final : public AudioClearCachePort {
public:
    // The cache is shared with the device scope.
    explicit TrackCacheClearPort(std::shared_ptr<TrackCacheManager> cache) : m_cache(std::move(cache)) {}
    Task<> purge() override;
    Task<TrackCacheSnapshot> snapshot() override;

private:
    std::shared_ptr<TrackCacheManager> m_cache;
};

class ContentKeyVaultClearPort final : public AudioClearVaultPort {
public:
    // The vault is shared with the process.
    explicit ContentKeyVaultClearPort(std::shared_ptr<ContentKeyVault> vault) : m_vault(std::move(vault)) {}
    Task<> clear() override;
    Task<ContentKeyVaultSnapshot> snapshot() override;

private:
    std::shared_ptr<ContentKeyVault> m_vault;
};

} // namespace qavi
