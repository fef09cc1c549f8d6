// The encrypted chunk container. The first byte picks the part:
//  even: the rest is a container file; a header that parses serialises back to itself, and a file
//        of the announced length is read chunk by chunk with only the container's own errors; its
//        chunks opened one after another under one key schedule (as the player's reader opens
//        them) give the same bytes, or fail where the range read fails;
//  odd:  the rest is plaintext, sealed with small chunks and read back at a range the next bytes
//        give; the bytes read are the plaintext's, and so are those of every chunk opened under one
//        key schedule.

#include "fuzz_support.h"

#include "features/player/data/cache/aes_gcm.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/chunk_container_header.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"

#include <optional>

using namespace qavi;

namespace {

const QByteArray kKey(32, '\x5a');

BlockingRangeReader readerOver(const QByteArray &file)
{
    return [file](qint64 offset, qint64 count) {
        if (offset < 0 || offset >= file.size() || count <= 0)
            return QByteArray();
        return file.mid(offset, qsizetype(std::min<qint64>(count, file.size() - offset)));
    };
}

QByteArray seal(const ChunkContainerHeader &header, const QByteArray &plaintext)
{
    QByteArray file = EncryptedChunkCodec::serializeHeader(header);
    for (qint64 i = 0; i < header.chunkCount(); ++i)
        file += EncryptedChunkCodec().encryptChunk(quint32(i), kKey, header.noncePrefix,
                                                   QByteArrayView(plaintext).sliced(i * header.chunkSize,
                                                                                    header.chunkPlaintextLength(i)));
    return file;
}

// Every chunk of `file` opened in turn under one key schedule, joined; none when one of them fails.
std::optional<QByteArray> openEachChunk(const ChunkContainerHeader &header, const QByteArray &file)
{
    const EncryptedChunkCodec codec;
    AesGcmOpener opener(kKey);
    QByteArray joined;
    bool failed = false;
    for (qint64 i = 0; i < header.chunkCount(); ++i) {
        const qint64 at = header.chunkOffset(i);
        const QByteArrayView stored =
            QByteArrayView(file).sliced(std::min<qint64>(at, file.size()))
                .first(std::min<qint64>(EncryptedChunkCodec::storedChunkLength(header, i),
                                        std::max<qint64>(file.size() - at, 0)));
        QByteArray plain(header.chunkPlaintextLength(i), Qt::Uninitialized);
        try {
            const qint64 count = codec.openStoredChunk(header, opener, i, stored, plain.data());
            fuzz::check(count == plain.size(), "a chunk of a whole file opened short");
            joined += plain.first(count);
        } catch (const ChunkAuthenticationError &) {
            failed = true; // the next chunk must still open under the same schedule
        } catch (const EncryptedContainerFormatError &) {
            failed = true;
        }
    }
    if (failed)
        return std::nullopt;
    return joined;
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    ChunkContainerHeader header;
    header.chunkSize = 64;
    header.plaintextLength = 150;
    header.noncePrefix = QByteArray("nonce-8b");
    const QByteArray plaintext(150, 'm');
    return {QByteArray(1, '\0') + seal(header, plaintext),
            QByteArray(1, '\0') + EncryptedChunkCodec::serializeHeader(EncryptedChunkCodec().buildHeader(0)),
            QByteArray(1, '\1') + QByteArray("\x10\x03\x20") + QByteArray(300, 'q')};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray input = fuzz::bytesOf(data + 1, size - 1);
    const EncryptedChunkCodec codec;
    if (data[0] % 2 == 0) {
        ChunkContainerHeader header;
        try {
            header = EncryptedChunkCodec::parseHeader(input);
        } catch (const EncryptedContainerFormatError &) {
            return 0;
        }
        fuzz::check(EncryptedChunkCodec::parseHeader(EncryptedChunkCodec::serializeHeader(header)) == header,
                    "header does not serialise back to itself");
        try {
            header.validatePhysicalLength(input.size());
        } catch (const EncryptedContainerFormatError &) {
            return 0;
        } catch (const EncryptedContainerLengthException &) {
            return 0;
        }
        fuzz::check(header.expectedPhysicalLength() == input.size(), "accepted length differs");
        // Bounded work: a valid length means at most the input's size in chunks.
        std::optional<QByteArray> ranged;
        try {
            const QByteArray plain =
                codec.decryptRangeBlocking(header, kKey, header.plaintextLength, 0, readerOver(input));
            fuzz::check(plain.size() == header.plaintextLength, "a complete read has another length");
            ranged = plain;
        } catch (const ChunkAuthenticationError &) {
        } catch (const EncryptedContainerFormatError &) {
        }
        fuzz::check(openEachChunk(header, input) == ranged, "chunks opened one by one differ from the range read");
    } else {
        if (input.size() < 3)
            return 0;
        ChunkContainerHeader header;
        header.chunkSize = 1 + quint8(input[0]);
        header.noncePrefix = QByteArray("prefix-8");
        const QByteArray plaintext = input.mid(3);
        header.plaintextLength = plaintext.size();
        const QByteArray file = seal(header, plaintext);
        header.validatePhysicalLength(file.size());
        const qint64 start = plaintext.isEmpty() ? 0 : quint8(input[1]) % plaintext.size();
        const qint64 length = quint8(input[2]);
        const QByteArray read = codec.decryptRangeBlocking(header, kKey, length, start, readerOver(file));
        fuzz::check(read == plaintext.mid(start, length), "sealed bytes read back differently");
        fuzz::check(openEachChunk(header, file) == plaintext, "sealed chunks opened one by one differ");
    }
    return 0;
}
