/*
 * Records how far a container has been written and lets reader threads wait for more. Changes that
 * readers may wait for are made under m_mutex; blocked threads are then woken and listeners called
 * after it is unlocked. A reader waits in awaitChunk and gets path, header and key from
 * readGeneration as one matching copy. Readiness is a separate one-time promise, which failure
 * resolves as well.
 */
#include "features/player/data/audio/download_read_head.h"

#include "core/utils/argument_error.h"
#include "features/player/data/cache/container_file.h"

#include <algorithm>
#include <limits>

namespace qavi {

DownloadReadHead::DownloadReadHead(QString finalFile, QByteArray contentKey)
    : m_finalFile(std::move(finalFile)), m_contentKey(std::move(contentKey))
{
}

void DownloadReadHead::beginContainer(ChunkContainerHeader header, QString stagingFile)
{
    {
        std::lock_guard lock(m_mutex);
        m_header = std::move(header);
        m_stagingFile = std::move(stagingFile);
    }
    // Called after unlocking, since code resumed by the promise may call accessors that lock the
    // same mutex.
    markReady();
}

void DownloadReadHead::chunkCommitted(qint64 count)
{
    {
        std::lock_guard lock(m_mutex);
        // The argument is a running total, not an increment, and the count never falls: 5 followed
        // by a late 3 stays 5.
        m_committedChunks = std::max(m_committedChunks, count);
    }
    m_changed.notify_all();
    notifyListeners();
}

void DownloadReadHead::writingFinished()
{
    {
        std::lock_guard lock(m_mutex);
        m_writingFinished = true;
    }
    m_changed.notify_all();
    notifyListeners();
}

void DownloadReadHead::promoted()
{
    {
        std::lock_guard lock(m_mutex);
        m_promoted = true;
    }
    m_changed.notify_all();
    notifyListeners();
}

void DownloadReadHead::serveCommitted(ChunkContainerHeader header, QByteArray contentKey)
{
    {
        std::lock_guard lock(m_mutex);
        // Rounds up so a partial last chunk counts: 100 bytes in chunks of 40 give (100 + 39) / 40
        // = 3. The chunk size must not be zero.
        m_committedChunks = (header.plaintextLength + header.chunkSize - 1) / header.chunkSize;
        m_header = std::move(header);
        m_contentKey = std::move(contentKey);
        m_promoted = true;
        m_writingFinished = true;
    }
    m_changed.notify_all();
    notifyListeners();
    markReady();
}

void DownloadReadHead::fail(std::exception_ptr error)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_failure)
            m_failure = std::move(error);
    }
    m_changed.notify_all();
    notifyListeners();
    // Waiters are released on failure too, so being ready doesn't prove that a container exists.
    markReady();
}

void DownloadReadHead::markReady()
{
    // Several paths end here, but the promise may be resolved only once.
    if (!m_readyPromise.future().isDone())
        m_readyPromise.setValue();
}

DownloadReadHead::ChunkWait DownloadReadHead::awaitChunk(qint64 index, const std::atomic<bool> &aborted)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // The order of these checks matters. A failure hides even committed chunks, while the end
        // of writing doesn't: with 3 chunks committed and writing finished, index 2 is available
        // and index 3 has ended. The loop repeats them after each wake, which may concern another
        // chunk or be spurious.
        if (aborted.load())
            return ChunkWait::aborted;
        if (m_failure)
            return ChunkWait::failed;
        if (index < m_committedChunks)
            return ChunkWait::available;
        if (m_writingFinished)
            return ChunkWait::ended;
        m_changed.wait(lock);
    }
}

void DownloadReadHead::wakeAll()
{
    // Taking the mutex orders the wake after a reader's check of its flag.
    { std::lock_guard lock(m_mutex); }
    m_changed.notify_all();
}

std::exception_ptr DownloadReadHead::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

qint64 DownloadReadHead::totalLength() const
{
    std::lock_guard lock(m_mutex);
    // Zero can mean an empty container or none yet; hasContainer() tells them apart.
    return m_header ? m_header->plaintextLength : 0;
}

qint64 DownloadReadHead::committedChunks() const
{
    std::lock_guard lock(m_mutex);
    return m_committedChunks;
}

bool DownloadReadHead::hasContainer() const
{
    std::lock_guard lock(m_mutex);
    return m_header.has_value();
}

DownloadReadHead::ReadGeneration DownloadReadHead::readGeneration() const
{
    std::lock_guard lock(m_mutex);
    if (!m_header)
        throw StateError(QStringLiteral("read head has no container yet"));
    // The file check covers the time between the staging file's move and the call to promoted(),
    // when the flag still says staged.
    const bool staged = !m_promoted && !m_stagingFile.isEmpty() && cachefs::isFile(m_stagingFile);
    return ReadGeneration{staged ? m_stagingFile : m_finalFile, *m_header, m_contentKey};
}

qint64 DownloadReadHead::readableFrom(qint64 offset) const
{
    std::lock_guard lock(m_mutex);
    // A missing header also gives the maximum, as there is no chunk size to calculate with.
    if (m_failure || m_writingFinished || !m_header)
        return std::numeric_limits<qint64>::max();
    // Capped because the last chunk may be partial: 3 chunks of 40 in a 100-byte container give
    // 100, not 120, so offset 90 leaves 10. An offset beyond the written part gives 0.
    const qint64 onDisk = std::min(m_committedChunks * m_header->chunkSize, m_header->plaintextLength);
    return std::max<qint64>(onDisk - offset, 0);
}

bool DownloadReadHead::isGrowing() const
{
    std::lock_guard lock(m_mutex);
    return !m_failure && !m_writingFinished;
}

DownloadReadHead::ListenerId DownloadReadHead::addListener(std::function<void()> listener)
{
    std::lock_guard lock(m_listenerMutex);
    const ListenerId id = ++m_nextListener;
    m_listeners.emplace_back(id, std::make_shared<const std::function<void()>>(std::move(listener)));
    return id;
}

void DownloadReadHead::removeListener(ListenerId id)
{
    std::lock_guard lock(m_listenerMutex);
    std::erase_if(m_listeners, [id](const auto &entry) { return entry.first == id; });
}

void DownloadReadHead::notifyListeners()
{
    // Works on a snapshot, so a listener can add or remove listeners without locking
    // m_listenerMutex twice; the shared pointers keep a removed callable alive until its call
    // returns.
    std::vector<std::shared_ptr<const std::function<void()>>> listeners;
    {
        std::lock_guard lock(m_listenerMutex);
        listeners.reserve(m_listeners.size());
        for (const auto &entry : m_listeners)
            listeners.push_back(entry.second);
    }
    for (const auto &listener : listeners)
        (*listener)();
}

} // namespace qavi
