#pragma once

#include "core/async/task.h"
#include "features/player/data/cache/aes_gcm.h"
#include "features/player/data/cache/byte_stream.h"
#include "features/player/data/cache/chunk_container_header.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <memory>

namespace qavi {

// Reads `count` bytes at file offset `offset` of a container; fewer at the end of the file.
using RangeReader = std::function<Task<QByteArray>(qint64 offset, qint64 count)>;
// The same for code that may not suspend (the audio streaming threads).
using BlockingRangeReader = std::function<QByteArray(qint64 offset, qint64 count)>;
// Reads up to `count` bytes at file offset `offset` into `out`; the number read (fewer at the end).
using BlockingBufferReader = std::function<qint64(qint64 offset, char *out, qint64 count)>;

// The encrypted chunk container: builds, parses, seals and opens it. Every track's audio is cut
// into 65,536-byte chunks, each sealed with AES-256-GCM under the track's content key with the
// nonce "prefix ‖ chunk index", so a reader decrypts only the chunks that cover a range, and a
// reader can follow a download chunk by chunk.
//
// Holds no state: one instance serves every reader and writer, on any thread.
class EncryptedChunkCodec {
public:
    static constexpr qint64 kChunkSize = 65536;
    static constexpr qsizetype kNoncePrefixLength = 8;

    // A header for `plaintextLength` bytes with chunk size 65,536 and 8 fresh random prefix bytes.
    ChunkContainerHeader buildHeader(qint64 plaintextLength) const;
    // The 54 header bytes (reserved bytes zero).
    static QByteArray serializeHeader(const ChunkContainerHeader &header);
    // The header in the first 54 bytes; throws EncryptedContainerFormatError ("encrypted cache:
    // truncated header", "bad magic", "unsupported version <n>", "unsupported cipher <n>",
    // "zero chunk size"). Bytes 26-53 are not looked at.
    static ChunkContainerHeader parseHeader(QByteArrayView bytes);
    // Reads the first 54 bytes through `reader` and parses them.
    Task<ChunkContainerHeader> readHeader(RangeReader reader) const;

    // The 12-byte nonce of chunk `index`: the prefix, then the index as a big-endian uint32.
    static QByteArray nonceForChunk(QByteArrayView noncePrefix, quint32 index);
    // Chunk `index` sealed: ciphertext followed by the 16-byte tag.
    QByteArray encryptChunk(quint32 index, QByteArrayView contentKey, QByteArrayView noncePrefix,
                            QByteArrayView plaintext) const;
    // The plaintext of one stored chunk; throws ChunkAuthenticationError when its tag does not verify.
    QByteArray decryptChunk(quint32 index, QByteArrayView contentKey, QByteArrayView noncePrefix,
                            QByteArrayView stored) const;

    // The plaintext bytes [start, min(start + length, L)), one fresh piece per covering chunk, in
    // order. A chunk is read only when the consumer asks for the next piece; destroying the stream
    // stops reading. Nothing is read when `length` ≤ 0 or `start` ≥ L.
    // Failures: EncryptedContainerFormatError "encrypted cache: truncated chunk" for a read of
    // fewer than 16 bytes, ChunkAuthenticationError, and the reader's own errors, unchanged.
    std::unique_ptr<ByteStream> decryptRangeStream(ChunkContainerHeader header, QByteArray contentKey, qint64 length,
                                                   qint64 start, RangeReader reader) const;
    // The same bytes as one array.
    Task<QByteArray> decryptRange(ChunkContainerHeader header, QByteArray contentKey, qint64 length, qint64 start,
                                  RangeReader reader) const;
    // The same bytes, read and decrypted without suspending.
    QByteArray decryptRangeBlocking(const ChunkContainerHeader &header, QByteArrayView contentKey, qint64 length,
                                    qint64 start, const BlockingRangeReader &reader) const;
    // The stored bytes of chunk `index` (< the header's chunk count): its ciphertext and tag.
    static qint64 storedChunkLength(const ChunkContainerHeader &header, qint64 index);
    // Chunk `index` opened from `stored` (the bytes read at its offset, fewer only where the file
    // ended) straight into `out`, which has room for its whole plaintext
    // (ChunkContainerHeader::chunkPlaintextLength), under `opener` (the content key's). The number
    // of bytes written. Failures as decryptRangeBlocking; `out` then holds no usable bytes.
    qint64 openStoredChunk(const ChunkContainerHeader &header, AesGcmOpener &opener, qint64 index,
                           QByteArrayView stored, char *out) const;
};

} // namespace qavi
