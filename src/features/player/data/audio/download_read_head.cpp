#include "features/player/data/audio/download_read_head.h"

#include "core/utils/argument_error.h"
#include "features/player/data/cache/container_file.h"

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
    markReady();
}

void DownloadReadHead::chunkCommitted(qint64 count)
{
    {
        std::lock_guard lock(m_mutex);
        m_committedChunks = std::max(m_committedChunks, count);
    }
    m_changed.notify_all();
}

void DownloadReadHead::writingFinished()
{
    {
        std::lock_guard lock(m_mutex);
        m_writingFinished = true;
    }
    m_changed.notify_all();
}

void DownloadReadHead::promoted()
{
    {
        std::lock_guard lock(m_mutex);
        m_promoted = true;
    }
    m_changed.notify_all();
}

void DownloadReadHead::serveCommitted(ChunkContainerHeader header, QByteArray contentKey)
{
    {
        std::lock_guard lock(m_mutex);
        m_committedChunks = (header.plaintextLength + header.chunkSize - 1) / header.chunkSize;
        m_header = std::move(header);
        m_contentKey = std::move(contentKey);
        m_promoted = true;
        m_writingFinished = true;
    }
    m_changed.notify_all();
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
    markReady();
}

void DownloadReadHead::markReady()
{
    if (!m_readyPromise.future().isDone())
        m_readyPromise.setValue();
}

DownloadReadHead::ChunkWait DownloadReadHead::awaitChunk(qint64 index, const std::atomic<bool> &aborted)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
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
    const bool staged = !m_promoted && !m_stagingFile.isEmpty() && cachefs::isFile(m_stagingFile);
    return ReadGeneration{staged ? m_stagingFile : m_finalFile, *m_header, m_contentKey};
}

} // namespace qavi
