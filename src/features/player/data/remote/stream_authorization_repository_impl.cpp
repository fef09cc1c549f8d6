/*
 * Asks for a stream or download handle, or an offline lease, and returns it as authorizations the
 * player can use. Both handle paths meet in authorizeWith, which bounds the call, passes on a
 * measured gain and checks the address before converting. Leases go straight to the remote data
 * source, are checked against the paired device and become entries that carry only keys. The
 * recorder and logger are copied before each wait that needs them afterwards.
 */
#include "features/player/data/remote/stream_authorization_repository_impl.h"

#include "core/async/with_timeout.h"
#include "features/player/data/remote/playback_remote_datasource.h"
#include "features/player/data/remote/playback_repository.h"
#include "qavi/music/v1/types.pb.h"
#include "gen/qavi/music/v1/wire_conversions.h"

#include <QStringBuilder>

namespace qavi {

namespace v1 = music::v1;

namespace {
const QString kLoudnessTag = QStringLiteral("player.loudness");
const QString kSessionTag = QStringLiteral("player.session");

// Takes its arguments by value because nobody awaits it: the coroutine may outlive the caller's
// variables. Failures end here as a warning, since there is no caller left to receive them.
Task<> persistGain(StreamAuthorizationRepositoryImpl::GainRecorder record, ScopedAppLogger logger, QString trackId,
                   TrackGainEntry entry)
{
    try {
        // The recorder is optional; calling an empty std::function would throw and log a failure
        // where there was simply nothing to do.
        if (!record)
            co_return;
        auto recording = record(trackId, entry);
        co_await std::move(recording);
    } catch (...) {
        logger.warn(kLoudnessTag, u"failed to persist the measured gain for " % trackId,
                    describeException(std::current_exception()));
    }
}
} // namespace

StreamAuthorizationRepositoryImpl::StreamAuthorizationRepositoryImpl(PlaybackRepository &repository,
                                                                     PlaybackRemoteDatasource &remote,
                                                                     Scheduler &scheduler, ScopedAppLogger logger,
                                                                     GainRecorder recordGain,
                                                                     PairedDeviceId pairedDeviceId)
    : m_repository(repository), m_remote(remote), m_scheduler(scheduler), m_logger(std::move(logger)),
      m_recordGain(std::move(recordGain)), m_pairedDeviceId(std::move(pairedDeviceId))
{
}

StreamAuthorization StreamAuthorizationRepositoryImpl::fromStreamHandle(const StreamHandle &handle)
{
    StreamAuthorization authorization;
    authorization.trackId = handle.trackId;
    // Strict parsing makes a malformed address an invalid QUrl instead of repairing it. This
    // function does not report that; authorizeWith tests the address before calling it.
    authorization.url = QUrl(handle.url, QUrl::StrictMode);
    authorization.contentType = handle.contentType;
    authorization.expiry = handle.expiresAt.value_or(StreamAuthorization::kNeverExpires);
    // Built from pointer and size, so the bytes are copied and the authorization does not share
    // its key buffer with the handle.
    authorization.contentKey = QByteArray(handle.contentKey.constData(), handle.contentKey.size());
    authorization.keyScheme = handle.keyScheme;
    return authorization;
}

QList<StreamAuthorization> StreamAuthorizationRepositoryImpl::fromOfflineLease(const v1::OfflineLease &lease)
{
    // The lease has one expiry for all its tracks, so it is read once and given to each entry.
    const UtcTime expiry = lease.has_expires_at() ? v1::fromTimestamp(lease.expires_at())
                                                  : StreamAuthorization::kNeverExpires;
    QList<StreamAuthorization> entries;
    entries.reserve(lease.tracks_size());
    for (const auto &track : lease.tracks()) {
        StreamAuthorization authorization;
        authorization.trackId = QString::fromStdString(track.track_id());
        authorization.expiry = expiry;
        authorization.contentKey = QByteArray(track.content_key().data(), qsizetype(track.content_key().size()));
        // The lease names no scheme for a key here, so the key's length decides: 32 bytes gives
        // the encrypted scheme, while 16 bytes or an empty key leaves the scheme empty.
        authorization.keyScheme = authorization.contentKey.size() == 32 ? StreamAuthorization::kEncryptedKeyScheme
                                                                        : QString();
        entries.push_back(std::move(authorization));
    }
    return entries;
}

Task<StreamAuthorization> StreamAuthorizationRepositoryImpl::authorize(QString trackId, AudioQuality quality)
{
    return authorizeWith(m_repository.streamHandle(std::move(trackId), quality));
}

Task<StreamAuthorization> StreamAuthorizationRepositoryImpl::authorizeDownload(QString trackId, AudioQuality quality)
{
    return authorizeWith(m_repository.downloadHandle(std::move(trackId), quality));
}

Task<StreamAuthorization> StreamAuthorizationRepositoryImpl::authorizeWith(Task<StreamHandle> call)
{
    // Copies: the repository may be rebuilt while the call is out.
    auto recordGain = m_recordGain;
    auto logger = m_logger;
    // The limit covers only the service call. When it runs out, the await below throws, and
    // neither the gain nor an authorization is produced.
    auto bounded = withTimeout(std::move(call), kCallLimit, m_scheduler);
    const StreamHandle handle = co_await std::move(bounded);
    // Both values are needed for an entry, because a gain is stored with the analyzer version that
    // measured it; the measuring time may be absent.
    if (handle.gainDb && handle.analyzerVersion) {
        const TrackGainEntry entry{*handle.gainDb, *handle.analyzerVersion, handle.measuredAt};
        // Not awaited: the authorization never waits for (or fails with) the gain's write.
        persistGain(std::move(recordGain), std::move(logger), handle.trackId, entry);
    }
    // Comes after the gain is passed on, so an unreadable address does not hold the measurement
    // back. An empty address is let through as an empty QUrl; only a non-empty one that fails
    // strict parsing throws.
    const QUrl url(handle.url, QUrl::StrictMode);
    if (!handle.url.isEmpty() && !url.isValid())
        throw std::runtime_error("stream handle address could not be parsed");
    co_return fromStreamHandle(handle);
}

Task<QList<StreamAuthorization>> StreamAuthorizationRepositoryImpl::lease(QStringList trackIds)
{
    auto logger = m_logger;
    // Read before the call, so the lease is compared with the device that was paired when it was
    // requested. Without a provider the id counts as unknown.
    const auto pairedDeviceId = m_pairedDeviceId ? m_pairedDeviceId() : std::nullopt;
    auto call = m_remote.getOfflineLease(std::move(trackIds));
    auto bounded = withTimeout(std::move(call), kCallLimit, m_scheduler);
    const v1::OfflineLease lease = co_await std::move(bounded);
    const QString leaseDeviceId = QString::fromStdString(lease.device_id());
    // Refusal needs two known ids that differ: lease "A" with paired "B" gives an empty list,
    // while an empty lease id or an unknown paired id goes on to conversion.
    if (!leaseDeviceId.isEmpty() && pairedDeviceId && leaseDeviceId != *pairedDeviceId) {
        // A lease issued to another device must not hand its keys to this one.
        logger.warn(kSessionTag, QStringLiteral("offline lease ignored: issued to another device"));
        co_return QList<StreamAuthorization>{};
    }
    co_return fromOfflineLease(lease);
}

} // namespace qavi
