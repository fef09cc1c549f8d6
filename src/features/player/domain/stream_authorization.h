#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "features/player/domain/audio_quality.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace qavi {

// What the service hands out to fetch and decrypt one track: a signed address on the delivery
// network, its content type, until when it is valid, and the track's content key.
struct StreamAuthorization {
    static inline const QString kEncryptedKeyScheme = QStringLiteral("AES-256-GCM");
    // The expiry of an authorization that never expires: 9999-01-01 00:00:00 UTC.
    static constexpr UtcTime kNeverExpires =
        UtcTime(std::chrono::sys_days(std::chrono::year(9999) / std::chrono::January / 1));

    QString trackId;
    QUrl url;                      // empty for entries without an address
    QString contentType;           // may be empty
    std::optional<UtcTime> expiry; // none: never expires (the service's answers carry kNeverExpires)
    QByteArray contentKey;
    QString keyScheme;

    // The address has a scheme.
    bool hasUrl() const { return !url.scheme().isEmpty(); }
    bool isExpired(UtcTime now) const { return expiry && now > *expiry; }
    // The scheme is exactly "AES-256-GCM" and the key has exactly 32 bytes.
    bool isEncrypted() const { return keyScheme == kEncryptedKeyScheme && contentKey.size() == 32; }
};

// Where stream and download authorizations come from (the playback session asks the catalog
// service for a stream or a download handle). Failures (service errors, time-outs) are thrown.
class StreamAuthorizationRepository {
public:
    virtual ~StreamAuthorizationRepository() = default;
    virtual Task<StreamAuthorization> authorize(QString trackId, AudioQuality quality) = 0;
    virtual Task<StreamAuthorization> authorizeDownload(QString trackId, AudioQuality quality) = 0;
};

} // namespace qavi
