/*
 * Encrypts data as separately sealed AES-GCM chunks, so that any byte range can be decrypted by
 * fetching only the chunks that cover it. A plain header carries the chunk size, the plaintext
 * length and a random nonce prefix; prefix and chunk index together form each chunk's nonce. For a
 * range, planRange clips the request and picks the chunks, a caller-supplied reader fetches their
 * stored bytes, and the decrypted pieces are cut to the range. This runs either as an asynchronous
 * stream or as a blocking loop, while openStoredChunk handles one chunk with an opener kept by the
 * caller.
 */
#include "features/player/data/cache/encrypted_chunk_codec.h"

#include "core/crypto/secure_random.h"
#include "core/utils/argument_error.h"
#include "features/player/data/cache/aes_gcm.h"
#include "features/player/data/cache/cache_errors.h"

#include <QtEndian>

#include <algorithm>
#include <limits>

namespace qavi {

namespace {

constexpr char kMagic[4] = {'Q', 'A', 'V', 'I'};
constexpr quint8 kFormatVersion = 2;
constexpr quint8 kCipherAes256Gcm = 1;

// The chunks that cover a clipped range, and how to cut each chunk's plaintext.
struct RangePlan {
    // The defaults describe an empty plan: lastChunk lies below firstChunk, so a walk over the
    // chunks ends before its first read.
    bool empty = true;
    qint64 start = 0;
    // Exclusive, in plaintext bytes like start.
    qint64 end = 0;
    qint64 firstChunk = 0;
    qint64 lastChunk = -1;
};

// Clips the range to the plaintext. With chunks of 100 and a plaintext of 250, start 150 and
// length 500 give the range 150 to 250 and chunks 1 to 2.
RangePlan planRange(const ChunkContainerHeader &header, qint64 length, qint64 start)
{
    if (start < 0)
        throw ArgumentError(QStringLiteral("start"), QStringLiteral("must not be negative"));
    RangePlan plan;
    // A range of no length or beyond the end is empty, not an error. A negative plaintextLength in
    // the header ends here as well.
    if (length <= 0 || start >= header.plaintextLength)
        return plan;
    if (header.chunkSize <= 0)
        throw EncryptedContainerFormatError(QStringLiteral("encrypted cache: zero chunk size"));
    plan.empty = false;
    plan.start = start;
    // Compared by subtraction, because start + length could overflow for a very large length
    // meaning "to the end".
    plan.end = length > header.plaintextLength - start ? header.plaintextLength : start + length;
    plan.firstChunk = start / header.chunkSize;
    // end is exclusive, hence the minus one: a range ending at 200 with chunks of 100 needs chunk
    // 1 last, not chunk 2.
    plan.lastChunk = (plan.end - 1) / header.chunkSize;
    // The nonce has 32 bits for the index; a larger one would wrap and repeat an earlier chunk's
    // nonce.
    if (plan.lastChunk > std::numeric_limits<quint32>::max())
        throw EncryptedContainerFormatError(QStringLiteral("encrypted cache: invalid physical length"));
    return plan;
}

qint64 storedChunkLength(const ChunkContainerHeader &header, qint64 index)
{
    // GCM ciphertext is as long as its plaintext, so only the tag is added.
    return header.chunkPlaintextLength(index) + ChunkContainerHeader::kTagLength;
}

// The requested part of chunk `index`'s plaintext, as a fresh array.
QByteArray cutPiece(const ChunkContainerHeader &header, const RangePlan &plan, qint64 index, const QByteArray &plain)
{
    // For chunks of 100 and the range 150 to 230, chunk 1 yields its bytes 50 to 100 and chunk 2
    // its bytes 0 to 30.
    const qint64 chunkStart = index * header.chunkSize;
    const qint64 from = std::max<qint64>(plan.start - chunkStart, 0);
    const qint64 to = std::min<qint64>(plain.size(), plan.end - chunkStart);
    if (to <= from)
        return {};
    if (from == 0 && to == plain.size())
        return plain; // the decrypted chunk itself: nobody else holds it
    return QByteArray(plain.constData() + from, to - from);
}

// Also keeps the plaintext length, computed as stored size minus tag, from going negative in
// decryptRangeBlocking.
void requireTag(const QByteArray &stored)
{
    if (stored.size() < ChunkContainerHeader::kTagLength)
        throw EncryptedContainerFormatError(QStringLiteral("encrypted cache: truncated chunk"));
}

// Delivers one chunk's piece per call, in order and once. It owns header, key and reader because
// it outlives the call that made it.
class DecryptedRangeStream final : public ByteStream {
public:
    DecryptedRangeStream(ChunkContainerHeader header, QByteArray contentKey, RangePlan plan, RangeReader reader)
        : m_header(std::move(header)), m_key(std::move(contentKey)), m_plan(plan), m_reader(std::move(reader)),
          m_next(plan.firstChunk)
    {
    }

    Task<std::optional<QByteArray>> next() override
    {
        if (m_failed || m_next > m_plan.lastChunk)
            co_return std::nullopt;
        // Advanced before the read, so a chunk is not asked for twice. If the read or the
        // decryption throws, later calls return nullopt; the exception is the only sign that the
        // data is incomplete.
        const qint64 index = m_next++;
        m_failed = true; // finished for good unless the chunk opens
        const QByteArray stored = co_await m_reader(m_header.chunkOffset(index), storedChunkLength(m_header, index));
        requireTag(stored);
        const QByteArray plain =
            EncryptedChunkCodec().decryptChunk(quint32(index), m_key, m_header.noncePrefix, stored);
        m_failed = false;
        co_return cutPiece(m_header, m_plan, index, plain);
    }

private:
    ChunkContainerHeader m_header;
    QByteArray m_key;
    RangePlan m_plan;
    RangeReader m_reader;
    qint64 m_next;
    bool m_failed = false;
};

} // namespace

ChunkContainerHeader EncryptedChunkCodec::buildHeader(qint64 plaintextLength) const
{
    // Each container needs its own random prefix: chunk indexes start at 0 everywhere, so two
    // containers under one key would otherwise share nonces.
    return ChunkContainerHeader{kChunkSize, plaintextLength, secureRandomBytes(kNoncePrefixLength)};
}

QByteArray EncryptedChunkCodec::serializeHeader(const ChunkContainerHeader &header)
{
    // Layout: magic at 0, version at 4, cipher at 5, chunk size at 6, plaintext length at 10,
    // nonce prefix at 18, numbers big-endian. The zero fill pads a prefix that is too short.
    QByteArray bytes(ChunkContainerHeader::kLength, '\0');
    auto *out = reinterpret_cast<uchar *>(bytes.data());
    std::copy(std::begin(kMagic), std::end(kMagic), bytes.data());
    out[4] = kFormatVersion;
    out[5] = kCipherAes256Gcm;
    qToBigEndian<quint32>(quint32(header.chunkSize), out + 6);
    qToBigEndian<quint64>(quint64(header.plaintextLength), out + 10);
    std::copy_n(header.noncePrefix.constData(), std::min<qsizetype>(header.noncePrefix.size(), kNoncePrefixLength),
                bytes.data() + 18);
    return bytes;
}

ChunkContainerHeader EncryptedChunkCodec::parseHeader(QByteArrayView bytes)
{
    // Must precede the reads at fixed offsets below. Bytes after the header are ignored, so a
    // longer buffer may be passed.
    if (bytes.size() < ChunkContainerHeader::kLength)
        throw EncryptedContainerFormatError(QStringLiteral("encrypted cache: truncated header"));
    if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.data()))
        throw EncryptedContainerFormatError(QStringLiteral("encrypted cache: bad magic"));
    const auto *in = reinterpret_cast<const uchar *>(bytes.data());
    if (in[4] != kFormatVersion)
        throw EncryptedContainerFormatError(u"encrypted cache: unsupported version " + QString::number(in[4]));
    if (in[5] != kCipherAes256Gcm)
        throw EncryptedContainerFormatError(u"encrypted cache: unsupported cipher " + QString::number(in[5]));
    const quint32 chunkSize = qFromBigEndian<quint32>(in + 6);
    // planRange divides by the chunk size.
    if (chunkSize == 0)
        throw EncryptedContainerFormatError(QStringLiteral("encrypted cache: zero chunk size"));
    ChunkContainerHeader header;
    header.chunkSize = chunkSize;
    header.plaintextLength = qint64(qFromBigEndian<quint64>(in + 10));
    // Copied out, so the header stays valid after the viewed buffer is gone.
    header.noncePrefix = QByteArray(bytes.data() + 18, kNoncePrefixLength);
    return header;
}

Task<ChunkContainerHeader> EncryptedChunkCodec::readHeader(RangeReader reader) const
{
    // A reader that returns fewer bytes than asked for ends in parseHeader's "truncated header"
    // error.
    const QByteArray bytes = co_await reader(0, ChunkContainerHeader::kLength);
    co_return parseHeader(bytes);
}

QByteArray EncryptedChunkCodec::nonceForChunk(QByteArrayView noncePrefix, quint32 index)
{
    // The prefix is followed by the index as four big-endian bytes, so index 258 ends in 0, 0, 1,
    // 2. Because the index is in the nonce, a chunk moved to another position does not
    // authenticate there.
    QByteArray nonce(kAesGcmNonceLength, '\0');
    std::copy_n(noncePrefix.data(), std::min<qsizetype>(noncePrefix.size(), kNoncePrefixLength), nonce.data());
    qToBigEndian<quint32>(index, reinterpret_cast<uchar *>(nonce.data()) + kNoncePrefixLength);
    return nonce;
}

QByteArray EncryptedChunkCodec::encryptChunk(quint32 index, QByteArrayView contentKey, QByteArrayView noncePrefix,
                                             QByteArrayView plaintext) const
{
    // Under one key and prefix an index may be sealed only once; changed content needs a new
    // prefix from buildHeader.
    return aesGcmSeal(contentKey, nonceForChunk(noncePrefix, index), plaintext);
}

QByteArray EncryptedChunkCodec::decryptChunk(quint32 index, QByteArrayView contentKey, QByteArrayView noncePrefix,
                                             QByteArrayView stored) const
{
    auto plain = aesGcmOpen(contentKey, nonceForChunk(noncePrefix, index), stored);
    // A wrong key, a wrong index and altered or cut bytes all look the same here: the tag does not
    // match.
    if (!plain)
        throw ChunkAuthenticationError();
    return std::move(*plain);
}

std::unique_ptr<ByteStream> EncryptedChunkCodec::decryptRangeStream(ChunkContainerHeader header, QByteArray contentKey,
                                                                    qint64 length, qint64 start,
                                                                    RangeReader reader) const
{
    // Planned at the call, so an invalid range fails here rather than at the first read.
    const RangePlan plan = planRange(header, length, start);
    // The plan was computed above while the header was still intact; here header and key are moved
    // into the stream.
    return std::make_unique<DecryptedRangeStream>(std::move(header), std::move(contentKey), plan, std::move(reader));
}

Task<QByteArray> EncryptedChunkCodec::decryptRange(ChunkContainerHeader header, QByteArray contentKey, qint64 length,
                                                   qint64 start, RangeReader reader) const
{
    QByteArray joined;
    const auto pieces = decryptRangeStream(std::move(header), std::move(contentKey), length, start, std::move(reader));
    // When a chunk fails, the exception discards what was joined so far, so no partial range is
    // returned.
    while (const auto piece = co_await pieces->next())
        joined.append(*piece);
    co_return joined;
}

QByteArray EncryptedChunkCodec::decryptRangeBlocking(const ChunkContainerHeader &header, QByteArrayView contentKey,
                                                     qint64 length, qint64 start,
                                                     const BlockingRangeReader &reader) const
{
    const RangePlan plan = planRange(header, length, start);
    if (plan.empty)
        return {};
    // Sized up front so that whole chunks can be decrypted in place, without a second copy.
    QByteArray joined(plan.end - plan.start, Qt::Uninitialized);
    QByteArray partial;
    for (qint64 index = plan.firstChunk; index <= plan.lastChunk; ++index) {
        const QByteArray stored = reader(header.chunkOffset(index), storedChunkLength(header, index));
        requireTag(stored);
        const qint64 chunkStart = index * header.chunkSize;
        // Taken from the bytes the reader delivered, not from the header.
        const qint64 plainLength = stored.size() - ChunkContainerHeader::kTagLength;
        const QByteArray nonce = nonceForChunk(header.noncePrefix, quint32(index));
        // With chunks of 100 and the range 150 to 350, only chunk 2 lies fully inside and opens at
        // offset 50 of the result. Chunks 1 and 3 go through the partial buffer, which supplies 50
        // bytes each, at offsets 0 and 150.
        if (chunkStart >= plan.start && chunkStart + plainLength <= plan.end) {
            // A chunk inside the range opens straight into its place in the result.
            if (!aesGcmOpenInto(contentKey, nonce, stored, joined.data() + (chunkStart - plan.start)))
                throw ChunkAuthenticationError();
            continue;
        }
        // The tag covers the whole chunk, so an edge chunk must be decrypted completely even if
        // only a few of its bytes are wanted.
        partial.resize(plainLength);
        if (!aesGcmOpenInto(contentKey, nonce, stored, partial.data()))
            throw ChunkAuthenticationError();
        const qint64 from = std::max<qint64>(plan.start - chunkStart, 0);
        const qint64 to = std::min<qint64>(plainLength, plan.end - chunkStart);
        if (to > from)
            std::copy_n(partial.constData() + from, to - from, joined.data() + (chunkStart + from - plan.start));
    }
    return joined;
}

qint64 EncryptedChunkCodec::storedChunkLength(const ChunkContainerHeader &header, qint64 index)
{
    // The namespace must be named: unqualified, the call would find this member function and
    // recurse without end.
    return qavi::storedChunkLength(header, index);
}

qint64 EncryptedChunkCodec::openStoredChunk(const ChunkContainerHeader &header, AesGcmOpener &opener, qint64 index,
                                            QByteArrayView stored, char *out) const
{
    if (header.chunkSize <= 0)
        throw EncryptedContainerFormatError(QStringLiteral("encrypted cache: zero chunk size"));
    // The last test keeps the cast to 32 bits below from wrapping to another chunk's nonce.
    if (index < 0 || index >= header.chunkCount() || index > std::numeric_limits<quint32>::max())
        throw ArgumentError(QStringLiteral("index"), QStringLiteral("is not a chunk of the container"));
    // The caller may pass a view that runs past the chunk. The surplus is cut off, because it
    // would be taken as ciphertext and tag and authentication would fail.
    stored = stored.first(std::min<qsizetype>(stored.size(), qsizetype(qavi::storedChunkLength(header, index))));
    if (stored.size() < ChunkContainerHeader::kTagLength)
        throw EncryptedContainerFormatError(QStringLiteral("encrypted cache: truncated chunk"));
    // The same layout as nonceForChunk, built on the stack to spare an allocation per chunk; the
    // two must stay in step.
    char nonce[kAesGcmNonceLength] = {};
    std::copy_n(header.noncePrefix.constData(), std::min<qsizetype>(header.noncePrefix.size(), kNoncePrefixLength),
                nonce);
    qToBigEndian<quint32>(quint32(index), reinterpret_cast<uchar *>(nonce) + kNoncePrefixLength);
    // No key is passed, so the opener must already hold this container's content key. out needs
    // room for the chunk's plaintext, and after an exception its contents must not be used.
    if (!opener.openInto(QByteArrayView(nonce, kAesGcmNonceLength), stored, out))
        throw ChunkAuthenticationError();
    return stored.size() - ChunkContainerHeader::kTagLength;
}

} // namespace qavi
