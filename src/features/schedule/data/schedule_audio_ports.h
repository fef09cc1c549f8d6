#pragma once

#include "core/async/task.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class TrackCacheManager;
class TrackTransferCoordinator;

// What the schedule audio pre-download reads and changes of the device's audio cache.
class ScheduleAudioCachePort {
public:
    virtual ~ScheduleAudioCachePort() = default;
    // A complete container of the track is indexed and on disk.
    virtual bool has(const QString &trackId) const = 0;
    virtual std::optional<qint64> entryBytes(const QString &trackId) const = 0;
    virtual qint64 maxBytes() const = 0;
    // Explicitly downloaded entries.
    virtual qint64 pinnedBytes() const = 0;
    // Entries that are pinned or under a protection lease (retained-only ones do not count).
    virtual qint64 protectedBytes() const = 0;
    // Entries some owner retains that are neither pinned nor protected.
    virtual qint64 retainedBytes() const = 0;
    // Cached entries in the owner's retention set.
    virtual qint64 retainedBytesOf(const QString &owner) const = 0;
    virtual QStringList retentionOwners() const = 0;
    virtual bool isRetainedBy(const QString &owner, const QString &trackId) const = 0;
    // Replaces the owner's set as one cache operation.
    virtual Task<> setRetention(QString owner, QStringList trackIds) = 0;
};

// What it reads of the transfers of the whole process.
class ScheduleAudioTransfersPort {
public:
    virtual ~ScheduleAudioTransfersPort() = default;
    // Any claim waits, or more transfers are active than the given track's own one (without a
    // track, any active transfer).
    virtual bool isBusyBesides(const std::optional<QString> &trackId) const = 0;
    virtual bool isTransferActive(const QString &trackId) const = 0;
    // The track's transfer is wanted for playing now or for the standby deck.
    virtual bool isAwaitedByPlayback(const QString &trackId) const = 0;
    // Called (coalesced) after claims, withdrawals and releases; the result removes the listener.
    virtual std::function<void()> addActivityListener(std::function<void()> listener) = 0;
};

class TrackCacheScheduleAudioPort final : public ScheduleAudioCachePort {
public:
    explicit TrackCacheScheduleAudioPort(std::shared_ptr<TrackCacheManager> cache) : m_cache(std::move(cache)) {}

    bool has(const QString &trackId) const override;
    std::optional<qint64> entryBytes(const QString &trackId) const override;
    qint64 maxBytes() const override;
    qint64 pinnedBytes() const override;
    qint64 protectedBytes() const override;
    qint64 retainedBytes() const override;
    qint64 retainedBytesOf(const QString &owner) const override;
    QStringList retentionOwners() const override;
    bool isRetainedBy(const QString &owner, const QString &trackId) const override;
    Task<> setRetention(QString owner, QStringList trackIds) override;

private:
    std::shared_ptr<TrackCacheManager> m_cache;
};

class TrackTransfersScheduleAudioPort final : public ScheduleAudioTransfersPort {
public:
    explicit TrackTransfersScheduleAudioPort(std::shared_ptr<TrackTransferCoordinator> transfers)
        : m_transfers(std::move(transfers))
    {
    }

    bool isBusyBesides(const std::optional<QString> &trackId) const override;
    bool isTransferActive(const QString &trackId) const override;
    bool isAwaitedByPlayback(const QString &trackId) const override;
    std::function<void()> addActivityListener(std::function<void()> listener) override;

private:
    std::shared_ptr<TrackTransferCoordinator> m_transfers;
};

} // namespace qavi
