/*
 * Connects the background prefetchers to the real downloader and transfer coordinator, and gives
 * failures short names for logging. Each port call is forwarded to the object the port shares,
 * with fetches marked as prefetch so that callers cannot choose another purpose.
 */
#include "features/player/data/downloads/prefetch_ports.h"

#include "core/network/connect_error.h"
#include "features/player/data/downloads/audio_fetch_errors.h"
#include "features/player/data/downloads/prefetch_runway_policy.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"

namespace qavi {

Task<qint64> TrackDownloaderRunwayPort::fetch(QString trackId, ValidateBeforeInstall beforePromotion,
                                              EncryptedFetchCancellation token, AudioQuality quality)
{
    // The copy lives in the coroutine frame, so the downloader outlasts the fetch even if the port
    // is destroyed while it is suspended.
    auto downloader = m_downloader;
    co_return co_await downloader->fetch(std::move(trackId), std::move(token), EncryptedFetchPurpose::prefetch,
                                         quality, std::move(beforePromotion));
}

bool TrackDownloaderRunwayPort::admissionOpen() const
{
    return m_downloader->isAdmissionOpen();
}

bool TrackTransfersRunwayPort::isDrained() const
{
    // Both counts come from one snapshot, so they describe the same moment.
    const auto snapshot = m_transfers->snapshot();
    return snapshot.activeTransfers == 0 && snapshot.waitingClaims == 0;
}

bool TrackTransfersRunwayPort::isTransferActive(const QString &trackId) const
{
    return m_transfers->isTransferActive(trackId);
}

QString prefetchErrorTypeName(const std::exception_ptr &error)
{
    // Rethrowing a null exception pointer is undefined behaviour, so null is answered first.
    if (!error)
        return QStringLiteral("Error");
    try {
        // The first matching handler wins, so a type derived from another listed type has to stand
        // above it.
        std::rethrow_exception(error);
    } catch (const RunwayPromotionRefused &) {
        return QStringLiteral("RunwayPromotionRefused");
    } catch (const EncryptedFetchCanceled &) {
        return QStringLiteral("EncryptedFetchCanceled");
    } catch (const DownloadNotSupported &) {
        return QStringLiteral("DownloadNotSupported");
    } catch (const TrackDownloadException &) {
        return QStringLiteral("TrackDownloadException");
    } catch (const AudioHttpFailure &) {
        return QStringLiteral("AudioHttpFailure");
    } catch (const AudioTlsFailure &) {
        return QStringLiteral("AudioTlsFailure");
    } catch (const AudioFetchAborted &) {
        return QStringLiteral("AudioFetchAborted");
    } catch (const InvalidAudioRangeException &) {
        return QStringLiteral("InvalidAudioRangeException");
    } catch (const ConnectError &) {
        return QStringLiteral("ConnectError");
    } catch (...) {
        // Unlisted types, including ones not derived from std::exception, share the name used for
        // null.
        return QStringLiteral("Error");
    }
}

} // namespace qavi
