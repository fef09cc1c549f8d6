/*
 * Cuts an incoming body into fixed-size chunks and writes them encrypted to an open container
 * file. The coroutine gathers pieces of any size in a buffer and passes full chunks to ChunkSink,
 * which numbers, seals, writes and reports them. The sink's plaintext total finally shows whether
 * the body matched the header.
 */
#include "features/player/data/downloads/encrypted_container_writer.h"

#include "core/utils/argument_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/container_file.h"

#include <limits>

namespace qavi {

namespace {

constexpr qint64 kChunk = EncryptedChunkCodec::kChunkSize;

// Holds references to its arguments, so they must outlive it: the coroutine frame keeps its own
// parameters, but the caller must keep `file` alive until the task ends.
class ChunkSink {
public:
    ChunkSink(const EncryptedChunkCodec &codec, const ChunkContainerHeader &header, const QByteArray &key,
              const ChunkWrittenCallback &onChunkWritten, ContainerFile &file, const std::function<bool()> &isAborted)
        : m_codec(codec), m_header(header), m_key(key), m_onChunkWritten(onChunkWritten), m_file(file),
          m_isAborted(isAborted)
    {
    }

    void checkAborted() const
    {
        if (m_isAborted && m_isAborted())
            throw EncryptedContainerWriteAborted();
    }

    void writeChunk(QByteArrayView plaintext)
    {
        checkAborted();
        // m_chunks is the next chunk's index; past the 32-bit maximum the cast would wrap to 0 and
        // repeat an index under the same key and nonce prefix.
        if (m_chunks > qint64(std::numeric_limits<quint32>::max()))
            throw StateError(QStringLiteral("container has too many chunks"));
        m_file.write(m_codec.encryptChunk(quint32(m_chunks), m_key, m_header.noncePrefix, plaintext));
        ++m_chunks;
        m_plaintextBytes += plaintext.size();
        if (m_onChunkWritten)
            m_onChunkWritten(m_chunks, m_plaintextBytes);
    }

    qint64 plaintextBytes() const { return m_plaintextBytes; }

private:
    const EncryptedChunkCodec &m_codec;
    const ChunkContainerHeader &m_header;
    const QByteArray &m_key;
    const ChunkWrittenCallback &m_onChunkWritten;
    ContainerFile &m_file;
    const std::function<bool()> &m_isAborted;
    qint64 m_chunks = 0;
    qint64 m_plaintextBytes = 0;
};

} // namespace

Task<> writeEncryptedContainerBody(AudioBodyStream body, EncryptedChunkCodec codec, ChunkContainerHeader header,
                                   QByteArray contentKey, ChunkWrittenCallback onChunkWritten, ContainerFile &file,
                                   std::function<bool()> isAborted, QString label, bool flushPerChunk)
{
    Q_UNUSED(flushPerChunk); // see the header: unbuffered writes are visible once made
    ChunkSink sink(codec, header, contentKey, onChunkWritten, file, isAborted);
    QByteArray buffer;
    try {
        for (;;) {
            sink.checkAborted();
            const auto piece = co_await body->next();
            if (!piece)
                break;
            // Asked again because the abort may have come while the read waited.
            sink.checkAborted();
            buffer.append(*piece);
            // With 150,000 buffered bytes, chunks start at offsets 0 and 65,536, and the last
            // 18,928 bytes wait for the next piece.
            if (buffer.size() >= kChunk) {
                qsizetype offset = 0;
                for (; buffer.size() - offset >= kChunk; offset += kChunk)
                    sink.writeChunk(QByteArrayView(buffer).sliced(offset, kChunk));
                buffer = buffer.sliced(offset);
            }
        }
        sink.checkAborted();
        // Only this last chunk may be shorter; an empty body or an exact multiple of the chunk
        // size adds none here.
        if (!buffer.isEmpty())
            sink.writeChunk(buffer);
    } catch (...) {
        // Cancel the transfer before the failure goes on.
        body.reset();
        throw;
    }
    // A body can end early without an error, so the total is compared; by now its chunks are
    // already written and reported.
    if (sink.plaintextBytes() != header.plaintextLength)
        throw StateError(u"short download for " + label + u": " + QString::number(sink.plaintextBytes()) + u'/' +
                         QString::number(header.plaintextLength) + u" bytes");
}

} // namespace qavi
