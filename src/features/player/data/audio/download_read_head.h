#pragma once

#include "core/async/promise.h"
#include "features/player/data/cache/chunk_container_header.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qavi {

// How much of a container that is being downloaded can be read, shared by the writer on the
// event loop and the player's readers on streaming threads. The writer's side (begin, commit,
// finish, promote, fail) runs on the event loop and only updates a few fields under the mutex;
// readers block in awaitChunk() until their chunk is on disk, writing ended, the head failed or
// their own read was aborted.
class DownloadReadHead {
public:
    // What a reader may do with chunk `index` now.
    enum class ChunkWait { available, ended, failed, aborted };

    // What one chunk read uses: the file to open, its header and the key that belong together.
    struct ReadGeneration {
        QString path;
        ChunkContainerHeader header;
        QByteArray contentKey;
    };

    // `finalFile` is the track's container path in the cache; `contentKey` the key the container
    // is written with.
    DownloadReadHead(QString finalFile, QByteArray contentKey);

    // ---- event loop ----
    void beginContainer(ChunkContainerHeader header, QString stagingFile);
    void chunkCommitted(qint64 count);
    void writingFinished();
    void promoted();
    // A container another transfer installed, with the key the vault holds for it.
    void serveCommitted(ChunkContainerHeader header, QByteArray contentKey);
    // Keeps the first failure.
    void fail(std::exception_ptr error);
    // Ready without a container (direct mode).
    void markReady();
    bool isReady() const { return m_readyPromise.future().isDone(); }
    Future<void> ready() const { return m_readyPromise.future(); }

    // ---- any thread ----
    // Blocks while the chunk is not yet written, writing goes on, nothing failed and `aborted` is
    // false.
    ChunkWait awaitChunk(qint64 index, const std::atomic<bool> &aborted);
    // Wakes every blocked reader (so it can look at its abort flag).
    void wakeAll();
    std::exception_ptr failure() const;
    qint64 totalLength() const;
    qint64 committedChunks() const;
    bool hasContainer() const;
    // The staging file while it exists and the container is not yet promoted, else the final file.
    ReadGeneration readGeneration() const;
    // Plaintext bytes from `offset` that are on disk now (awaitChunk() would not wait for them);
    // once writing ended or the head failed, everything from `offset` on (a read then learns why).
    qint64 readableFrom(qint64 offset) const;
    // Whether reads can still wait for bytes: neither writing ended nor the head failed.
    bool isGrowing() const;

    // Listeners called after every change readers may wait for (a commit, the end of writing,
    // promotion, failure), on the thread that made it, with no lock held. A listener removed
    // while a call to it is under way may still be called that once.
    using ListenerId = quint64;
    ListenerId addListener(std::function<void()> listener);
    void removeListener(ListenerId id);

    // Runs after a reader picked its file and before it opens it (lets tests race a rename).
    void setAfterLocatingFileForTests(std::function<void(const QString &)> hook) { m_afterLocating = std::move(hook); }
    void afterLocatingFile(const QString &path) const
    {
        if (m_afterLocating)
            m_afterLocating(path);
    }

private:
    void notifyListeners();

    const QString m_finalFile;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QByteArray m_contentKey;
    std::optional<ChunkContainerHeader> m_header;
    QString m_stagingFile;
    qint64 m_committedChunks = 0;
    bool m_writingFinished = false;
    bool m_promoted = false;
    std::exception_ptr m_failure;
    std::mutex m_listenerMutex;
    std::vector<std::pair<ListenerId, std::shared_ptr<const std::function<void()>>>> m_listeners;
    ListenerId m_nextListener = 0;
    // Event loop only.
    Promise<void> m_readyPromise;
    std::function<void(const QString &)> m_afterLocating;
};

} // namespace qavi
