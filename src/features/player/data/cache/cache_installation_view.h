#pragma once

#include "core/async/task.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class TrackCacheManager;

// The narrow view of the audio cache with which the pre-download runway and the schedule audio
// pre-download budget. One form works outside the cache's lock (TrackCacheRunwayPort), one inside
// it (handed to a `validateBeforeInstall` check, which must not queue behind itself).
class CacheInstallationView {
public:
    virtual ~CacheInstallationView() = default;
    virtual bool has(const QString &trackId) const = 0;
    virtual Task<> touch(QString trackId) = 0;
    virtual std::optional<qint64> entryBytes(const QString &trackId) const = 0;
    virtual qint64 protectedBytes() const = 0;
    virtual qint64 totalBytes() const = 0;
    virtual qint64 maxBytes() const = 0;
};

// The check a promotion runs inside the cache's lock before installing: it receives the staged
// container's length and the locked view, and refuses the installation by throwing.
using ValidateBeforeInstall = std::function<Task<>(qint64 bytes, CacheInstallationView &view)>;

// The view for the pre-download runway, outside the lock: `touch` is the serialised touch, and
// retained-only bytes count as unavailable too (`protectedBytes` = protected + retained).
class TrackCacheRunwayPort final : public CacheInstallationView {
public:
    // The runway keeps the cache it budgets alive while it holds the port.
    explicit TrackCacheRunwayPort(std::shared_ptr<TrackCacheManager> cache) : m_cache(std::move(cache)) {}

    bool has(const QString &trackId) const override;
    Task<> touch(QString trackId) override;
    std::optional<qint64> entryBytes(const QString &trackId) const override;
    qint64 protectedBytes() const override;
    qint64 totalBytes() const override;
    qint64 maxBytes() const override;

private:
    std::shared_ptr<TrackCacheManager> m_cache;
};

} // namespace qavi
