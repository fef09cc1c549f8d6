// The encrypted chunk container. The first byte picks the part:
//  even: the rest is a container file; a header that parses serialises back to itself, and a file
//        of the announced length is read chunk by chunk with only the container's own errors;
//  odd:  the rest is plaintext, sealed with small chunks and read back at a range the next bytes
//        give; the bytes read are the plaintext's.

#include "fuzz_support.h"

#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/chunk_container_header.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"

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
        try {
            const QByteArray plain =
                codec.decryptRangeBlocking(header, kKey, header.plaintextLength, 0, readerOver(input));
            fuzz::check(plain.size() == header.plaintextLength, "a complete read has another length");
        } catch (const ChunkAuthenticationError &) {
        } catch (const EncryptedContainerFormatError &) {
        }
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
    }
    return 0;
}
