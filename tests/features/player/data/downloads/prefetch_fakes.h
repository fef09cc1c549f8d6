/*
 * These in-memory fakes give the prefetch coordinators a cache, a fetcher and a view of other
 * transfers. Each fetch is recorded as a call with its own promise, which stays open until the
 * test settles it or its token is cancelled. A successful fetch writes into the same cache object
 * the fetcher was built with, so the coordinator then finds the track there. Tests steer the rest
 * by changing public fields, which notifies nobody.
 */
#pragma once

#include "core/async/promise.h"
#include "features/player/data/downloads/prefetch_ports.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/domain/effective_queue_projection.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <memory>
#include <stdexcept>
#include <vector>

namespace qavi::test {

// The cache as the prefetchers see it: a set of cached tracks with their sizes.
class FakeRunwayCache final : public CacheInstallationView {
public:
    bool has(const QString &id) const override { return bytes.contains(id); }
    Task<> touch(QString id) override
    {
        // The id is recorded before the failure is thrown, so `touched` lists attempts in order,
        // failed ones included.
        touched << id;
        if (failTouch.contains(id))
            throw std::runtime_error("touch failed");
        co_return;
    }
    std::optional<qint64> entryBytes(const QString &id) const override
    {
        return bytes.contains(id) ? std::optional<qint64>(bytes.value(id)) : std::nullopt;
    }
    qint64 protectedBytes() const override { return protectedTotal; }
    qint64 totalBytes() const override
    {
        qint64 sum = 0;
        for (auto v : bytes)
            sum += v;
        return sum;
    }
    qint64 maxBytes() const override { return capacity; }

    QHash<QString, qint64> bytes;
    // Set by the test alone; it isn't derived from `bytes`.
    qint64 protectedTotal = 0;
    // 2 GiB, or 2,147,483,648 bytes. The shift is done in qint64 because the result doesn't fit a
    // 32-bit int.
    qint64 capacity = qint64(2) << 30;
    QStringList touched;
    // Touching these fails.
    QSet<QString> failTouch;
};

// Fetches that end only when the test says so.
class FakeRunwayFetcher final : public RunwayFetchPort {
public:
    struct Call {
        QString trackId;
        ValidateBeforeInstall check;
        EncryptedFetchCancellation token;
        AudioQuality quality;
        Promise<qint64> result;
    };

    explicit FakeRunwayFetcher(FakeRunwayCache &cache) : m_cache(cache) {}

    Task<qint64> fetch(QString trackId, ValidateBeforeInstall check, EncryptedFetchCancellation token,
                       AudioQuality quality) override
    {
        // The list of calls, the cancel handler and this coroutine share the record, so it stays
        // valid whichever of them lets go first.
        auto call = std::make_shared<Call>();
        call->trackId = trackId;
        call->check = std::move(check);
        call->token = token;
        call->quality = quality;
        calls.push_back(call);
        // Cancelling settles the promise with an error, which ends the fetch without help from the
        // test. The registration is a local of the coroutine, so it lives until the fetch has
        // ended.
        auto registration = token.signal().onCancel(
            [call] { call->result.setError(EncryptedFetchCanceled(call->trackId)); });
        const auto future = call->result.future();
        co_return co_await future;
    }
    bool admissionOpen() const override { return open; }

    QStringList fetchedIds() const
    {
        QStringList out;
        for (const auto &call : calls)
            out << call->trackId;
        return out;
    }
    std::shared_ptr<Call> pending(const QString &trackId) const
    {
        for (const auto &call : calls) {
            // A retried track has several records, and settled ones stay in the list as history.
            // The first open one is returned, or null if there is none.
            if (call->trackId == trackId && !call->result.isDone())
                return call;
        }
        return nullptr;
    }
    int pendingCount() const
    {
        int n = 0;
        for (const auto &call : calls)
            n += call->result.isDone() ? 0 : 1;
        return n;
    }
    // Runs the installation check (when there is one) and installs the track.
    void succeed(const QString &trackId, qint64 bytes)
    {
        // The track must have an open call, so a test can't settle the same fetch twice.
        auto call = pending(trackId);
        Q_ASSERT(call);
        // The lambda captures nothing and takes its state as parameters, which are copied into the
        // coroutine frame. Captures would live in the lambda object, which is gone once succeed()
        // returns, while the check may still be suspended.
        auto finish = [](std::shared_ptr<Call> c, FakeRunwayCache *cache, qint64 size) -> Task<> {
            try {
                // A check that refuses the size throws here, so the cache stays unchanged and the
                // fetch ends with that exception.
                if (c->check)
                    co_await c->check(size, *cache);
                // The track goes into the cache before the promise is settled, so code resumed by
                // the result already sees it as cached.
                cache->bytes.insert(c->trackId, size);
                c->result.setValue(size);
            } catch (...) {
                c->result.setException(std::current_exception());
            }
        };
        (void)finish(call, &m_cache, bytes);
    }
    template<typename E>
    void fail(const QString &trackId, E error)
    {
        auto call = pending(trackId);
        Q_ASSERT(call);
        call->result.setError(std::move(error));
    }

    std::vector<std::shared_ptr<Call>> calls;
    bool open = true;

private:
    FakeRunwayCache &m_cache;
};

class FakeRunwayTransfers final : public RunwayTransfersPort {
public:
    // Waiting transfers block draining but belong to no particular track, so isTransferActive()
    // doesn't report them.
    bool isDrained() const override { return active.isEmpty() && waiting == 0; }
    bool isTransferActive(const QString &trackId) const override { return active.contains(trackId); }
    QSet<QString> active;
    int waiting = 0;
};

inline PlayerTrack prefetchTrack(const QString &id, Duration duration = std::chrono::seconds(300),
                                 const QString &channel = QStringLiteral("ch1"))
{
    PlayerTrack t;
    t.id = id;
    t.duration = duration;
    t.channelId = channel;
    return t;
}

// A projection playing `current` with `successors` after it.
inline EffectiveQueueProjection prefetchProjection(qint64 generation, const PlayerTrack &current,
                                                   const QList<PlayerTrack> &successors)
{
    EffectiveQueueProjection p;
    p.generation = generation;
    p.currentTrackId = current.id;
    // The current track leads `order` but is absent from `successors`.
    p.order = QList<PlayerTrack>{current} + successors;
    p.successors = successors;
    return p;
}

} // namespace qavi::test
