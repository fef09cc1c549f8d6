#pragma once

#include <QByteArray>

namespace qavi {

// The fixed 54-byte header of an encrypted chunk container: chunk size S, plaintext length L and
// the container's 8-byte nonce prefix. Chunks follow without gaps, each sealed on its own.
struct ChunkContainerHeader {
    static constexpr qint64 kLength = 54;
    static constexpr qint64 kTagLength = 16;

    qint64 chunkSize = 0;
    qint64 plaintextLength = 0;
    QByteArray noncePrefix;

    // ceil(L / S).
    qint64 chunkCount() const;
    // 54 + L + 16 · ceil(L / S). A damaged header that gives 53 or less (negative or overflowing
    // length) throws EncryptedContainerFormatError "encrypted cache: invalid physical length".
    qint64 expectedPhysicalLength() const;
    // Throws EncryptedContainerLengthException unless `actual` is the expected length. Readers of an
    // installed container call it with the file's length before serving any byte.
    void validatePhysicalLength(qint64 actual) const;

    // Where chunk `index` is stored, and how many plaintext bytes it holds.
    qint64 chunkOffset(qint64 index) const { return kLength + index * (chunkSize + kTagLength); }
    qint64 chunkPlaintextLength(qint64 index) const;

    bool operator==(const ChunkContainerHeader &) const = default;
};

} // namespace qavi
