#pragma once

#include "core/async/scheduler.h"
#include "core/logging/app_logger.h"
#include "features/player/domain/stream_authorization.h"
#include "features/player/domain/stream_handle.h"
#include "features/player/domain/track_gain.h"

#include <QList>
#include <QStringList>

#include <functional>
#include <optional>

namespace qavi::music::v1 {
class OfflineLease;
}

namespace qavi {

class PlaybackRemoteDatasource;
class PlaybackRepository;

// Turns the service's stream and download handles and offline leases into authorizations. Every
// call goes to the service, bounded by 30 s; nothing is cached or retried here. A loudness
// measurement that comes with a handle is recorded on the way, without holding up the answer.
class StreamAuthorizationRepositoryImpl final : public StreamAuthorizationRepository {
public:
    static constexpr Duration kCallLimit = std::chrono::seconds(30);

    // Records a measured gain (waits for the gain store, then records there).
    using GainRecorder = std::function<Task<>(QString trackId, TrackGainEntry entry)>;
    // The paired device's id, when known; a lease for another device is refused.
    using PairedDeviceId = std::function<std::optional<QString>()>;

    // Borrows the repository, the data source and the scheduler, which outlive this object.
    StreamAuthorizationRepositoryImpl(PlaybackRepository &repository, PlaybackRemoteDatasource &remote,
                                      Scheduler &scheduler, ScopedAppLogger logger, GainRecorder recordGain,
                                      PairedDeviceId pairedDeviceId = {});

    Task<StreamAuthorization> authorize(QString trackId, AudioQuality quality) override;
    Task<StreamAuthorization> authorizeDownload(QString trackId, AudioQuality quality) override;
    // One key-only authorization per track of the offline lease, in the lease's order. A lease
    // issued to another device than the paired one yields nothing.
    Task<QList<StreamAuthorization>> lease(QStringList trackIds);

    // The authorization of a handle (expiry 9999-01-01 when the handle has none).
    static StreamAuthorization fromStreamHandle(const StreamHandle &handle);
    // The lease's entries as key-only authorizations (no address, no content type).
    static QList<StreamAuthorization> fromOfflineLease(const music::v1::OfflineLease &lease);

private:
    Task<StreamAuthorization> authorizeWith(Task<StreamHandle> call);

    PlaybackRepository &m_repository;
    PlaybackRemoteDatasource &m_remote;
    Scheduler &m_scheduler;
    ScopedAppLogger m_logger;
    GainRecorder m_recordGain;
    PairedDeviceId m_pairedDeviceId;
};

} // namespace qavi
