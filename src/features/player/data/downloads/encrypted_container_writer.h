#pragma once

#include "core/async/task.h"
#include "features/player/data/cache/byte_stream.h"
#include "features/player/data/cache/chunk_container_header.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace qavi {

class ContainerFile;

// A response body: the byte pieces of an HTTP body in order. Destroying it cancels the transfer
// behind it; a failure of the transfer is thrown from next().
using AudioBodyStream = std::unique_ptr<ByteStream>;

// Told after each chunk reached the file: chunks written so far, plaintext bytes written so far.
using ChunkWrittenCallback = std::function<void(qint64 chunksWritten, qint64 plaintextBytesWritten)>;

// Streams `body` into sealed 65,536-byte chunks appended to `file`, which is open for writing and
// positioned right after the header. Strictly sequential: chunk i is on the file before
// `onChunkWritten` reports i + 1 chunks, so a reader that follows a running download reads only
// reported chunks.
//
// `isAborted` is asked before each body piece is taken, before each chunk is sealed and at the
// end; a yes throws EncryptedContainerWriteAborted. When the body carried another number of
// bytes than the header announces, throws StateError "short download for <label>: <written>/<L>
// bytes". Body, cipher and file errors pass unchanged. On any failure the body is cancelled first.
// The file is neither closed nor deleted here.
//
// Writes are unbuffered, so every chunk is visible to other readers of the file as soon as it is
// reported; `flushPerChunk` asks for exactly that and needs no extra work (no fsync on the event
// loop for a staging file).
Task<> writeEncryptedContainerBody(AudioBodyStream body, EncryptedChunkCodec codec, ChunkContainerHeader header,
                                   QByteArray contentKey, ChunkWrittenCallback onChunkWritten, ContainerFile &file,
                                   std::function<bool()> isAborted, QString label, bool flushPerChunk = false);

} // namespace qavi
