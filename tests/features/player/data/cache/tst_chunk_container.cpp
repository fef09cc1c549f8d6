/*
 * Checks the encrypted chunk container from both ends: the header codec, the writer that seals a
 * body stream into chunks, and the range reads that open them. Many cases build a container in a
 * temporary folder with writeContainer and read it back through MemoryReader, which logs what the
 * codec asks for. One reading goes through independentDecrypt, which shares no code with the
 * codec. ListBody plays the download, and its BodyTrace outlives it, so a case can see how far the
 * writer got. The header goes into the file before the body, because chunk offsets count from byte
 * 54.
 */
#include "core/utils/argument_error.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/container_file.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "features/player/data/downloads/encrypted_container_writer.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QCoroTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <openssl/evp.h>

using namespace qavi;
using qavi::test::failureText;

namespace {

// Plaintext bytes in a full chunk, 65536 here. A stored chunk takes S + 16 bytes, since its GCM
// tag follows the ciphertext, so chunk i begins at 54 + i * (S + 16), and chunk 1 at 65606.
constexpr qint64 S = EncryptedChunkCodec::kChunkSize;

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A fixed AES-256 key with the bytes 0xA0 to 0xBF. No two bytes are equal, so a key read in
// another order would not open what this one sealed.
QByteArray testKey()
{
    QByteArray key(32, '\0');
    for (int i = 0; i < 32; ++i)
        key[i] = char(0xA0 + i);
    return key;
}

// Deterministic filler: the same length and seed give the same bytes, so a case can call it again
// instead of keeping the plaintext. A shorter result is a prefix of a longer one.
QByteArray patternBytes(qint64 length, int seed = 7)
{
    QByteArray bytes(length, Qt::Uninitialized);
    quint32 state = quint32(seed);
    for (qint64 i = 0; i < length; ++i) {
        // The sequence relies on unsigned arithmetic wrapping modulo 2^32; a signed type would
        // overflow.
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods; the lowest bit merely alternates.
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// What happened to a body stream.
struct BodyTrace {
    // Also the read position of ListBody::next(), so it stays put on a pull that ends the stream
    // or fails.
    int piecesTaken = 0;
    // Set when the writer pulls once more after the last piece. A body that is dropped early or
    // fails leaves it false.
    bool finished = false;
    // Set by the destructor of ListBody, which shows that the writer has let go of the body.
    bool destroyed = false;
};

// A body that hands out its pieces in order, optionally failing or suspending on the way.
class ListBody final : public ByteStream {
public:
    // The trace must not be null, as next() and the destructor write to it. failAfter is the
    // number of pieces handed out before next() throws.
    ListBody(QList<QByteArray> pieces, std::shared_ptr<BodyTrace> trace, int failAfter, bool suspendBetween)
        : m_pieces(std::move(pieces)), m_trace(std::move(trace)), m_failAfter(failAfter),
          m_suspendBetween(suspendBetween)
    {
    }
    ~ListBody() override { m_trace->destroyed = true; }

    Task<std::optional<QByteArray>> next() override
    {
        // Even a zero-length sleep goes through the event loop, so the writer really suspends
        // between pieces.
        if (m_suspendBetween)
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        // Checked before the end of the list, so a failAfter equal to the number of pieces throws
        // instead of finishing. With -1 it cannot match, since the count starts at 0 and grows.
        if (m_failAfter == m_trace->piecesTaken)
            throw std::runtime_error("connection reset");
        if (m_trace->piecesTaken == m_pieces.size()) {
            m_trace->finished = true;
            co_return std::nullopt;
        }
        co_return m_pieces.at(m_trace->piecesTaken++);
    }

private:
    QList<QByteArray> m_pieces;
    std::shared_ptr<BodyTrace> m_trace;
    int m_failAfter;
    bool m_suspendBetween;
};

// By default the body neither fails nor suspends, and its trace is a throwaway. Pass a trace to
// inspect the body after the writer has taken ownership of it.
AudioBodyStream bodyOf(QList<QByteArray> pieces, std::shared_ptr<BodyTrace> trace = std::make_shared<BodyTrace>(),
                       int failAfter = -1, bool suspendBetween = false)
{
    return std::make_unique<ListBody>(std::move(pieces), std::move(trace), failAfter, suspendBetween);
}

// The last piece may be shorter: 200000 bytes cut by 7777 give 25 full pieces and one of 5575.
// Empty input gives no pieces, not one empty piece. For other input pieceSize must be positive, or
// the loop would not advance.
QList<QByteArray> split(const QByteArray &bytes, qsizetype pieceSize)
{
    QList<QByteArray> pieces;
    for (qsizetype offset = 0; offset < bytes.size(); offset += pieceSize)
        pieces << bytes.mid(offset, pieceSize);
    return pieces;
}

// A range reader over bytes in memory that records every read.
struct MemoryReader {
    QByteArray bytes;
    // Offset and requested count of the reads, in the order they arrived. The count is what was
    // asked for, even where fewer bytes were returned.
    QList<std::pair<qint64, qint64>> reads;

    // The returned function keeps a pointer to this object, so the MemoryReader must stay in place
    // for as long as a stream may still read.
    RangeReader reader()
    {
        return [this](qint64 offset, qint64 count) -> Task<QByteArray> {
            reads << std::pair{offset, count};
            // mid() clips at the end of the bytes, so a cut container reaches the codec as a short
            // read and not as an error from the reader.
            co_return bytes.mid(offset, count);
        };
    }
};

// The container's bytes, written the way both writers of the player write them.
QByteArray writeContainer(const QString &path, const ChunkContainerHeader &header, const QByteArray &key,
                          QList<QByteArray> pieces, QList<std::pair<qint64, qint64>> *progress = nullptr)
{
    const EncryptedChunkCodec codec;
    auto file = ContainerFile::openForWriting(path);
    // The body writer appends sealed chunks and no header, so the 54 header bytes have to be in
    // place first.
    file.write(EncryptedChunkCodec::serializeHeader(header));
    test::await(writeEncryptedContainerBody(
        bodyOf(std::move(pieces)), codec, header, key,
        [progress](qint64 chunks, qint64 bytes) {
            if (progress)
                *progress << std::pair{chunks, bytes};
        },
        file, [] { return false; }, QStringLiteral("track-1")));
    // Closed before the file is read back, so the second handle sees the finished container.
    file.close();
    QFile in(path);
    in.open(QIODevice::ReadOnly);
    return in.readAll();
}

// Reads a container with OpenSSL directly, by the format's definition alone.
QByteArray independentDecrypt(const QByteArray &container, const QByteArray &key)
{
    // The fields sit at fixed offsets in big-endian order: chunk size at 6, plaintext length at
    // 10, nonce prefix at 18, first chunk at 54.
    const auto *bytes = reinterpret_cast<const uchar *>(container.constData());
    const quint32 chunkSize = qFromBigEndian<quint32>(bytes + 6);
    const quint64 length = qFromBigEndian<quint64>(bytes + 10);
    QByteArray plain;
    qint64 offset = 54;
    for (quint32 index = 0; quint64(plain.size()) < length; ++index) {
        // The last chunk holds what remains: a length of 100000 gives 65536 and then 34464.
        const int chunkPlain = int(std::min<quint64>(chunkSize, length - quint64(plain.size())));
        // The nonce is the 8-byte prefix from the header followed by the chunk index as four
        // big-endian bytes. This ties a chunk to its position.
        uchar nonce[12];
        std::memcpy(nonce, bytes + 18, 8);
        qToBigEndian<quint32>(index, nonce + 8);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
        // The nonce length is set after the cipher is chosen and before the nonce is given, which
        // is why initialisation takes two calls.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const uchar *>(key.constData()), nonce);
        QByteArray out(chunkPlain, '\0');
        int len = 0;
        EVP_DecryptUpdate(ctx, reinterpret_cast<uchar *>(out.data()), &len, bytes + offset, chunkPlain);
        // The expected tag has to be in the context before the final call, which compares it. The
        // cast only suits the call's signature; the tag is read, not changed.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uchar *>(bytes + offset + chunkPlain));
        // For GCM this call adds no plaintext. It returns 1 when the tag matches, and until then
        // the decrypted bytes prove nothing.
        const int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<uchar *>(out.data()) + len, &len);
        EVP_CIPHER_CTX_free(ctx);
        if (ok != 1)
            return QByteArray("TAG MISMATCH");
        plain += out;
        offset += chunkPlain + 16;
    }
    // Bytes left over after the last chunk count as a mismatch too. With a length of 0 the loop is
    // skipped, and the container must be exactly 54 bytes.
    return offset == container.size() ? plain : QByteArray("LENGTH MISMATCH");
}

} // namespace

// The slots share no members, so they can run alone or in another order. A slot ending in _data
// fills the table whose rows Qt Test feeds to the slot of the same name without that ending.
class TestChunkContainer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void headerGoldenBytes()
    {
        const ChunkContainerHeader header{S, 100000, hex("0102030405060708")};
        // In order: four magic bytes, version 02, cipher 01, chunk size 00010000 (65536), length
        // 186a0 (100000) in eight bytes, and the nonce prefix. That makes 26 bytes, and 28 zero
        // bytes fill the header to 54.
        const QByteArray expected = hex("5141564902010001000000000000000186a00102030405060708") + QByteArray(28, '\0');
        QCOMPARE(EncryptedChunkCodec::serializeHeader(header), expected);
        QCOMPARE(EncryptedChunkCodec::parseHeader(expected), header);
    }

    // The prefix must differ even for equal lengths. Chunk indexes restart at 0 in each container,
    // so a repeated prefix under one key would repeat nonces, which breaks GCM.
    void buildHeaderDrawsAFreshPrefix()
    {
        const EncryptedChunkCodec codec;
        const auto a = codec.buildHeader(10);
        const auto b = codec.buildHeader(10);
        QCOMPARE(a.chunkSize, S);
        QCOMPARE(a.plaintextLength, 10);
        QCOMPARE(a.noncePrefix.size(), 8);
        QVERIFY(a.noncePrefix != b.noncePrefix);
    }

    // The physical length is 54 plus the plaintext plus 16 for each chunk begun. 65536 bytes fit
    // one chunk and give 65606; one byte more opens a second chunk and adds 17, giving 65623.
    void physicalLength_data()
    {
        QTest::addColumn<qint64>("plaintext");
        QTest::addColumn<qint64>("physical");
        // Empty plaintext has no chunk at all, not an empty chunk with a tag, so the header is the
        // whole container.
        QTest::newRow("0") << qint64(0) << qint64(54);
        QTest::newRow("1") << qint64(1) << qint64(71);
        QTest::newRow("65536") << qint64(65536) << qint64(65606);
        QTest::newRow("65537") << qint64(65537) << qint64(65623);
        QTest::newRow("100000") << qint64(100000) << qint64(100086);
    }
    void physicalLength()
    {
        QFETCH(qint64, plaintext);
        QFETCH(qint64, physical);
        const ChunkContainerHeader header{S, plaintext, QByteArray(8, 'n')};
        QCOMPARE(header.expectedPhysicalLength(), physical);
        // A match returns quietly; a mismatch would throw and fail the row.
        header.validatePhysicalLength(physical);

        // And a container that the writer produces has exactly that length.
        QTemporaryDir dir;
        const QByteArray container = writeContainer(dir.filePath(QStringLiteral("c.enc")), header, testKey(),
                                                    split(patternBytes(plaintext), 1000));
        QCOMPARE(qint64(container.size()), physical);
    }

    // 100000 bytes need two chunks, so 54 + 100000 + 32 = 100086 is expected and 100085 is one
    // byte short. The numbers travel in the exception's accessors, while its text is the bare
    // class name.
    void lengthCheckCarriesBothLengths()
    {
        const ChunkContainerHeader header{S, 100000, QByteArray(8, 'n')};
        try {
            header.validatePhysicalLength(100085);
            QFAIL("no failure");
        } catch (const EncryptedContainerLengthException &error) {
            QCOMPARE(QByteArray(error.what()), QByteArray("EncryptedContainerLengthException"));
            QCOMPARE(error.expected(), 100086);
            QCOMPARE(error.actual(), 100085);
        }
    }

    void parseHeaderRefusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        const QByteArray good = EncryptedChunkCodec::serializeHeader({S, 5, QByteArray(8, 'p')});
        // Changes one byte in a copy, so the good header stays intact for the rows that follow.
        auto with = [&](int offset, char value) {
            QByteArray copy = good;
            copy[offset] = value;
            return copy;
        };
        QByteArray zeroChunk = good;
        zeroChunk.replace(6, 4, QByteArray(4, '\0'));
        // One byte below the 54 that a header needs.
        QTest::newRow("truncated") << good.left(53) << "encrypted cache: truncated header";
        QTest::newRow("magic") << with(0, 'X') << "encrypted cache: bad magic";
        QTest::newRow("version") << with(4, 3) << "encrypted cache: unsupported version 3";
        // Where char is signed this byte is negative. The expected text shows that it has to be
        // reported as an unsigned value, 200 and not -56.
        QTest::newRow("cipher") << with(5, char(200)) << "encrypted cache: unsupported cipher 200";
        QTest::newRow("zero chunk size") << zeroChunk << "encrypted cache: zero chunk size";
        // Magic is checked before the version, the version before the cipher.
        QTest::newRow("order") << with(0, 'X').replace(4, 2, "\x09\x09") << "encrypted cache: bad magic";
    }
    void parseHeaderRefusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(failureText<EncryptedContainerFormatError>([&] { EncryptedChunkCodec::parseHeader(bytes); }), text);
    }

    // Fills the 28 bytes after the nonce prefix with 0xff. Parsing must still succeed, so a reader
    // does not depend on their being zero.
    void reservedBytesAreNotRead()
    {
        QByteArray bytes = EncryptedChunkCodec::serializeHeader({S, 5, QByteArray(8, 'p')});
        bytes.replace(26, 28, QByteArray(28, '\xff'));
        QCOMPARE(EncryptedChunkCodec::parseHeader(bytes).plaintextLength, 5);
    }

    // parseHeader lets the negative length through, and the check of the physical length catches
    // it. The failure is a format error, not a length exception, because no file size could match
    // such a header.
    void damagedLengthIsAFormatError()
    {
        QByteArray bytes = EncryptedChunkCodec::serializeHeader({S, 5, QByteArray(8, 'p')});
        bytes.replace(10, 8, QByteArray(8, '\xff')); // -1 as a signed length
        const auto header = EncryptedChunkCodec::parseHeader(bytes);
        QCOMPARE(failureText<EncryptedContainerFormatError>([&] { header.validatePhysicalLength(54); }),
                 QStringLiteral("encrypted cache: invalid physical length"));
    }

    void containerOpensByAnIndependentReading()
    {
        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        // The 7777-byte pieces used below do not divide 65536 evenly, so the writer has to split
        // pieces across chunks.
        const QByteArray plain = patternBytes(200000);
        const auto header = codec.buildHeader(plain.size());
        const QByteArray container =
            writeContainer(dir.filePath(QStringLiteral("c.enc")), header, testKey(), split(plain, 7777));
        QCOMPARE(independentDecrypt(container, testKey()), plain);

        // And the codec reads back what an independent sealing produced: the first chunk sealed by hand.
        QCOMPARE(container.mid(54, 16), EncryptedChunkCodec().encryptChunk(0, testKey(), header.noncePrefix,
                                                                          plain.left(S)).left(16));
    }

    // chunksRead lists the chunk indexes fetched, in order; pieceSizes lists the plaintext pieces
    // handed out, one for each chunk touched.
    void rangeReads_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QList<qint64>>("chunksRead");
        QTest::addColumn<QList<qint64>>("pieceSizes");
        // L = 300,000: chunks 0-3 full, chunk 4 holds 37,856 bytes.
        QTest::newRow("one byte in chunk 3") << 3 * S + 5 << qint64(1) << QList<qint64>{3} << QList<qint64>{1};
        QTest::newRow("across a boundary") << S - 10 << qint64(20) << QList<qint64>{0, 1} << QList<qint64>{10, 10};
        // The range runs from 100 to 196708, which is 100 bytes into chunk 3. So the first piece
        // loses 100 bytes at its front, two chunks come whole, and the last piece has 100 bytes.
        QTest::newRow("seek spanning chunks") << qint64(100) << 3 * S << QList<qint64>{0, 1, 2, 3}
                                              << QList<qint64>{S - 100, S, S, 100};
        // Ten bytes are left before the end at 300000, all in chunk 4, which begins at plaintext
        // offset 262144.
        QTest::newRow("clipped at the end") << qint64(299990) << qint64(1000) << QList<qint64>{4}
                                            << QList<qint64>{10};
        // From here on the range holds no bytes. That is an empty result without a read, not an
        // error, unlike a negative start.
        QTest::newRow("starts at L") << qint64(300000) << qint64(10) << QList<qint64>{} << QList<qint64>{};
        QTest::newRow("starts past L") << qint64(400000) << qint64(10) << QList<qint64>{} << QList<qint64>{};
        QTest::newRow("zero length") << qint64(10) << qint64(0) << QList<qint64>{} << QList<qint64>{};
        QTest::newRow("negative length") << qint64(10) << qint64(-5) << QList<qint64>{} << QList<qint64>{};
    }
    void rangeReads()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, length);
        QFETCH(QList<qint64>, chunksRead);
        QFETCH(QList<qint64>, pieceSizes);

        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        const QByteArray plain = patternBytes(300000);
        const auto header = codec.buildHeader(plain.size());
        MemoryReader memory{writeContainer(dir.filePath(QStringLiteral("c.enc")), header, testKey(), {plain}), {}};

        QList<qint64> sizes;
        QByteArray joined;
        test::await(coInvoke([&]() -> Task<> {
            const auto pieces = codec.decryptRangeStream(header, testKey(), length, start, memory.reader());
            while (const auto piece = co_await pieces->next()) {
                sizes << piece->size();
                joined += *piece;
            }
        }));
        QCOMPARE(sizes, pieceSizes);
        // The expected end is worked out apart from the codec: 299990 + 1000 is clipped to 300000,
        // and a negative length counts as 0.
        const qint64 end = std::clamp<qint64>(start + std::max<qint64>(length, 0), 0, plain.size());
        QCOMPARE(joined, start < plain.size() && length > 0 ? plain.mid(start, end - start) : QByteArray());

        // The log is examined here, before decryptRange below adds its own reads to it.
        QList<qint64> read;
        for (const auto &[offset, count] : memory.reads) {
            // The division rounds down, so the next comparison is what proves that a read began
            // exactly at a stored chunk, for example at 196710 for chunk 3.
            const qint64 index = (offset - 54) / (S + 16);
            QCOMPARE(offset, 54 + index * (S + 16));
            // Even a one-byte range fetches the whole stored chunk, because the tag covers the
            // full ciphertext and cannot be checked on a part.
            QCOMPARE(count, header.chunkPlaintextLength(index) + 16);
            read << index;
        }
        QCOMPARE(read, chunksRead);

        // The joined and the blocking forms give the same bytes.
        QCOMPARE(test::await(codec.decryptRange(header, testKey(), length, start, memory.reader())), joined);
        const BlockingRangeReader blocking = [&](qint64 offset, qint64 count) { return memory.bytes.mid(offset, count); };
        QCOMPARE(codec.decryptRangeBlocking(header, testKey(), length, start, blocking), joined);
    }

    // An empty body leaves the 54 header bytes alone, and asking for 100 bytes then returns none
    // without calling the reader.
    void emptyContainerYieldsNothing()
    {
        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        const auto header = codec.buildHeader(0);
        MemoryReader memory{writeContainer(dir.filePath(QStringLiteral("c.enc")), header, testKey(), {}), {}};
        QCOMPARE(memory.bytes.size(), 54);
        QCOMPARE(test::await(codec.decryptRange(header, testKey(), 100, 0, memory.reader())), QByteArray());
        QVERIFY(memory.reads.isEmpty());
    }

    void stoppingTheStreamStopsReading()
    {
        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        const auto header = codec.buildHeader(4 * S);
        MemoryReader memory{
            writeContainer(dir.filePath(QStringLiteral("c.enc")), header, testKey(), {patternBytes(4 * S)}), {}};
        QByteArray first;
        // One piece is pulled and the stream is then dropped. A single logged read afterwards
        // shows that chunks are fetched on demand and not ahead.
        test::await(coInvoke([&]() -> Task<> {
            const auto pieces = codec.decryptRangeStream(header, testKey(), 4 * S, 0, memory.reader());
            first = (co_await pieces->next()).value_or(QByteArray());
        }));
        QCOMPARE(first.size(), S);
        QCOMPARE(memory.reads.size(), 1);
    }

    // Damage that leaves at least a tag's worth of bytes shows up as an authentication failure; a
    // chunk with fewer bytes than a tag is reported as truncated.
    void damagedContainersFail_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("text");
        QTest::newRow("swapped chunks") << "swap" << "AES-256-GCM authentication failed";
        QTest::newRow("flipped bit") << "flip" << "AES-256-GCM authentication failed";
        QTest::newRow("wrong key") << "key" << "AES-256-GCM authentication failed";
        QTest::newRow("short last chunk") << "short" << "AES-256-GCM authentication failed";
        QTest::newRow("chunk cut below a tag") << "cut" << "encrypted cache: truncated chunk";
    }
    void damagedContainersFail()
    {
        QFETCH(QString, damage);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        const auto header = codec.buildHeader(3 * S);
        QByteArray bytes =
            writeContainer(dir.filePath(QStringLiteral("c.enc")), header, testKey(), {patternBytes(3 * S)});
        const qint64 stored = S + 16;
        QByteArray key = testKey();
        // Moved to the damaged chunk where that is not chunk 0, since a range read opens just the
        // chunks it touches.
        qint64 start = 0;
        if (damage == u"swap") {
            // Copied out before chunk 1 overwrites it. Both stored chunks have the same size, so
            // the offsets after them do not move.
            const QByteArray first = bytes.mid(54, stored);
            bytes.replace(54, stored, bytes.mid(54 + stored, stored));
            bytes.replace(54 + stored, stored, first);
        } else if (damage == u"flip") {
            // Byte 100 of chunk 1 lies outside the ten bytes requested below, yet the read must
            // fail, since the tag covers the whole chunk.
            bytes[54 + stored + 100] = char(bytes[54 + stored + 100] ^ 0x01);
            start = S;
        } else if (damage == u"key") {
            key[0] = char(key[0] ^ 0x80);
        } else if (damage == u"short") {
            // Chunk 2 keeps 65542 of its 65552 stored bytes, still more than a tag, so
            // authentication rejects it. The length check would notice the loss without the key.
            bytes.chop(10);
            start = 2 * S;
            QVERIFY_THROWS_EXCEPTION(EncryptedContainerLengthException, header.validatePhysicalLength(bytes.size()));
        } else if (damage == u"cut") {
            // Leaves 10 bytes of chunk 2, fewer than the 16 of a tag, so there is nothing to
            // authenticate.
            bytes.truncate(54 + 2 * stored + 10);
            start = 2 * S;
        }
        MemoryReader memory{bytes, {}};
        QString seen = QStringLiteral("<no failure>");
        try {
            test::await(codec.decryptRange(header, key, 10, start, memory.reader()));
        } catch (const std::exception &error) {
            seen = QString::fromUtf8(error.what());
        }
        QCOMPARE(seen, text);
        if (damage == u"swap") {
            // Both swapped chunks fail: their nonces encode their positions.
            QVERIFY_THROWS_EXCEPTION(ChunkAuthenticationError,
                                     test::await(codec.decryptRange(header, key, 10, S, memory.reader())));
            // Chunk 2 was not moved and still opens: a damaged chunk does not spoil the others.
            QCOMPARE(test::await(codec.decryptRange(header, key, 10, 2 * S, memory.reader())),
                     patternBytes(3 * S).mid(2 * S, 10));
        }
    }

    // A negative start is an argument error, whereas a start past the end gives an empty result.
    // The reader has no bytes to offer, so the refusal cannot come from the data.
    void negativeStartIsRefused()
    {
        const EncryptedChunkCodec codec;
        MemoryReader memory;
        QVERIFY_THROWS_EXCEPTION(ArgumentError,
                                 test::await(codec.decryptRange({S, 10, QByteArray(8, 'p')}, testKey(), 5, -1,
                                                                memory.reader())));
    }

    void readHeaderThroughAFile()
    {
        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        const auto header = codec.buildHeader(70000);
        writeContainer(dir.filePath(QStringLiteral("c.enc")), header, testKey(), {patternBytes(70000)});
        auto file = std::make_shared<const ContainerFile>(ContainerFile::openForReading(dir.filePath("c.enc")));
        const auto reader = rangeReaderFor(file);
        const auto read = test::await(codec.readHeader(reader));
        QCOMPARE(read, header);
        read.validatePhysicalLength(file->size());
        // The range crosses a boundary: 6 bytes come from chunk 0 and 14 from chunk 1, which holds
        // 4464.
        QCOMPARE(test::await(codec.decryptRange(read, testKey(), 20, 65530, reader)), patternBytes(70000).mid(65530, 20));
    }

    // ---- writer ----

    void chunkBoundariesDoNotDependOnPieces()
    {
        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        const QByteArray plain = patternBytes(200000);
        // Both containers use this one header. A second buildHeader call would draw another nonce
        // prefix, and the byte comparison below could not hold.
        const auto header = codec.buildHeader(plain.size());
        QList<std::pair<qint64, qint64>> bytewise;
        QList<std::pair<qint64, qint64>> whole;
        const QByteArray a = writeContainer(dir.filePath("a.enc"), header, testKey(), split(plain, 1), &bytewise);
        const QByteArray b = writeContainer(dir.filePath("b.enc"), header, testKey(), {plain}, &whole);
        // Progress counts finished chunks and total plaintext bytes, without tags or header. The
        // last step is the short chunk: 196608 + 3392 = 200000.
        const QList<std::pair<qint64, qint64>> expected{{1, 65536}, {2, 131072}, {3, 196608}, {4, 200000}};
        QCOMPARE(bytewise, expected);
        QCOMPARE(whole, expected);
        QCOMPARE(a, b);
        QCOMPARE(a.size(), 200000 + 54 + 4 * 16); // last chunk: 3,392 bytes
    }

    void chunksReachTheFileBeforeTheyAreReported()
    {
        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        const QByteArray plain = patternBytes(3 * S + 5);
        const auto header = codec.buildHeader(plain.size());
        const QString path = dir.filePath("c.enc");
        auto file = ContainerFile::openForWriting(path);
        file.write(EncryptedChunkCodec::serializeHeader(header));
        // Opened after the header is written but before a chunk exists, so whatever it reads later
        // was written while it was open.
        auto reader = std::make_shared<const ContainerFile>(ContainerFile::openForReading(path));
        QList<QByteArray> seen;
        test::await(writeEncryptedContainerBody(
            bodyOf(split(plain, 10000), std::make_shared<BodyTrace>(), -1, /*suspendBetween=*/true), codec, header,
            testKey(),
            [&](qint64 chunks, qint64 bytes) {
                // A follower reads the newest reported chunk through its own descriptor.
                const qint64 index = chunks - 1;
                // The callback gets a count, so the newest chunk has index chunks - 1. Reading it
                // here fails unless its ciphertext and tag were flushed before the report.
                const QByteArray stored = reader->readAt(header.chunkOffset(index), header.chunkPlaintextLength(index) + 16);
                seen << codec.decryptChunk(quint32(index), testKey(), header.noncePrefix, stored);
                QCOMPARE(bytes, std::min<qint64>(chunks * S, plain.size()));
            },
            file, [] { return false; }, QStringLiteral("t"), /*flushPerChunk=*/true));
        QCOMPARE(seen.join(), plain);
    }

    void shortAndLongBodies_data()
    {
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<qint64>("delivered");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("chunks");
        // One byte is missing, so the writer seals a chunk of 65535 bytes and reports it, and then
        // fails on the total.
        QTest::newRow("short") << qint64(65536) << qint64(65535) << "short download for t-9: 65535/65536 bytes" << 1;
        // Too many bytes raise the same error as too few. The 20 bytes still fit one chunk, which
        // is sealed and reported before the totals are compared.
        QTest::newRow("long") << qint64(10) << qint64(20) << "short download for t-9: 20/10 bytes" << 1;
        QTest::newRow("exact short chunk") << qint64(65535) << qint64(65535) << "" << 1;
    }
    void shortAndLongBodies()
    {
        QFETCH(qint64, announced);
        QFETCH(qint64, delivered);
        QFETCH(QString, text);
        QFETCH(int, chunks);
        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        const auto header = codec.buildHeader(announced);
        auto file = ContainerFile::openForWriting(dir.filePath("c.enc"));
        int reported = 0;
        QString seen;
        try {
            test::await(writeEncryptedContainerBody(bodyOf(split(patternBytes(delivered), 4096)), codec, header,
                                                    testKey(), [&](qint64, qint64) { ++reported; }, file,
                                                    [] { return false; }, QStringLiteral("t-9")));
        } catch (const StateError &error) {
            seen = QString::fromUtf8(error.what());
        }
        QCOMPARE(seen, text);
        QCOMPARE(reported, chunks);
        // No header was written to this file, so it holds one sealed chunk: the delivered bytes
        // and a 16-byte tag, for example 36 for the long body.
        QCOMPARE(file.size(), delivered + 16);
    }

    void abortBetweenPiecesStopsBeforeSealing()
    {
        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        const auto header = codec.buildHeader(2 * S);
        auto file = ContainerFile::openForWriting(dir.filePath("c.enc"));
        auto trace = std::make_shared<BodyTrace>();
        bool aborted = false;
        int reported = 0;
        // Four pieces of half a chunk each, so the first one cannot complete a chunk by itself.
        auto body = bodyOf(split(patternBytes(2 * S), S / 2), trace);
        // Abort once the first half-chunk piece was taken, before the piece that completes the chunk.
        auto isAborted = [&] {
            // False while no piece has been taken, and latched once the first one has, so later
            // polls agree.
            if (trace->piecesTaken == 1)
                aborted = true;
            return aborted;
        };
        bool thrown = false;
        try {
            test::await(writeEncryptedContainerBody(std::move(body), codec, header, testKey(),
                                                    [&](qint64, qint64) { ++reported; }, file, isAborted,
                                                    QStringLiteral("t")));
        } catch (const EncryptedContainerWriteAborted &error) {
            thrown = true;
            QCOMPARE(QByteArray(error.what()), QByteArray("EncryptedContainerWriteAborted"));
            // The body was cancelled before the failure arrived here.
            QVERIFY(trace->destroyed);
        }
        QVERIFY(thrown);
        // The half chunk was held back and dropped: no progress, no second pull, and no bytes in
        // the file, which has no header here either.
        QCOMPARE(reported, 0);
        QCOMPARE(trace->piecesTaken, 1);
        QVERIFY(!trace->finished);
        QCOMPARE(file.size(), 0);
    }

    void bodyErrorsPassUnchanged()
    {
        QTemporaryDir dir;
        const EncryptedChunkCodec codec;
        const auto header = codec.buildHeader(3 * S);
        auto file = ContainerFile::openForWriting(dir.filePath("c.enc"));
        auto trace = std::make_shared<BodyTrace>();
        int reported = 0;
        const QString text = failureText<std::runtime_error>([&] {
            // Each piece is one full chunk. Two are delivered, and the third pull throws.
            test::await(writeEncryptedContainerBody(bodyOf(split(patternBytes(3 * S), S), trace, /*failAfter=*/2),
                                                    codec, header, testKey(), [&](qint64, qint64) { ++reported; },
                                                    file, [] { return false; }, QStringLiteral("t")));
        });
        QCOMPARE(text, QStringLiteral("connection reset"));
        // Both complete chunks were sealed and reported before the error came through, and the
        // body was still released.
        QCOMPARE(reported, 2);
        QVERIFY(trace->destroyed);
    }
};

QAVI_TEST_GUILESS_MAIN(TestChunkContainer)
#include "tst_chunk_container.moc"
