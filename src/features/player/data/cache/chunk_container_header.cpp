/*
 * Derives the layout of a container from chunk size and plaintext length, and compares the
 * resulting file length with the real one.
 */
#include "features/player/data/cache/chunk_container_header.h"

#include "features/player/data/cache/cache_errors.h"

#include <algorithm>
#include <limits>

namespace qavi {

qint64 ChunkContainerHeader::chunkCount() const
{
    if (chunkSize <= 0 || plaintextLength <= 0)
        return 0;
    // Rounds up without adding to the length first, which could overflow: 150 bytes in chunks of
    // 64 give 2 + 1 = 3.
    return plaintextLength / chunkSize + (plaintextLength % chunkSize != 0 ? 1 : 0);
}

qint64 ChunkContainerHeader::expectedPhysicalLength() const
{
    // Computed wide: a damaged header may hold any 64-bit length.
    const __int128 length = __int128(kLength) + plaintextLength + __int128(kTagLength) * chunkCount();
    if (length <= kLength - 1 || length > std::numeric_limits<qint64>::max())
        throw EncryptedContainerFormatError(QStringLiteral("encrypted cache: invalid physical length"));
    return qint64(length);
}

void ChunkContainerHeader::validatePhysicalLength(qint64 actual) const
{
    const qint64 expected = expectedPhysicalLength();
    if (actual != expected)
        throw EncryptedContainerLengthException(expected, actual);
}

qint64 ChunkContainerHeader::chunkPlaintextLength(qint64 index) const
{
    // With the same numbers chunk 2 holds 150 - 128 = 22 bytes, and chunk 3 is clamped from -42 to
    // 0.
    return std::clamp<qint64>(plaintextLength - index * chunkSize, 0, chunkSize);
}

} // namespace qavi
