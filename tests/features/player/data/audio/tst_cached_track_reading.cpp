// How the player reads a cached track: the content type the service gave is handed to the stream
// when the first bytes agree with it (no typefinding), and the reader, which keeps one decrypted
// chunk, decrypts each chunk once while the stream is read on.
// GStreamer to a fake output; no sound server needed.

#include "features/player/data/audio/encrypted_file_audio_source.h"
#include "features/player/data/audio/gst_app_source_feed.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/cache/encrypted_chunk_codec.h"
#include "support/audio_fixtures.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

const QByteArray kKey(32, 'k');

// Seals `plain` into a container at `path`; its header.
ChunkContainerHeader seal(const QString &path, const QByteArray &plain)
{
    EncryptedChunkCodec codec;
    const ChunkContainerHeader header = codec.buildHeader(plain.size());
    QByteArray sealed = EncryptedChunkCodec::serializeHeader(header);
    for (qint64 i = 0; i < header.chunkCount(); ++i)
        sealed += codec.encryptChunk(quint32(i), kKey, header.noncePrefix, plain.mid(i * header.chunkSize, header.chunkSize));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(sealed) != sealed.size())
        throw std::runtime_error("cannot write the container");
    return header;
}

QByteArray patterned(qint64 length)
{
    QByteArray plain(length, Qt::Uninitialized);
    for (qsizetype i = 0; i < plain.size(); ++i)
        plain[i] = char((i * 2654435761u) >> 11);
    return plain;
}

// Inverts the byte at `offset` of the file at `path`.
void flipByte(const QString &path, qint64 offset)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset))
        throw std::runtime_error("cannot open the container");
    char byte = 0;
    if (!file.getChar(&byte) || !file.seek(offset) || !file.putChar(char(~byte)))
        throw std::runtime_error("cannot change the container");
}

} // namespace

class TestCachedTrackReading : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void capsFollowTheTypeOnlyWhenTheBytesAgree_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("caps");
        const QByteArray frame = QByteArray::fromHex("fffb9064000000000000000000");
        QTest::newRow("mp3 behind a tag") << u"audio/mpeg"_qs << QByteArray("ID3\x04\x00\x00\x00\x00\x01\x00xx", 12)
                                          << QByteArray("application/x-id3");
        QTest::newRow("mp3 frame first") << u"audio/mpeg"_qs << frame
                                         << QByteArray("audio/mpeg, mpegversion=(int)1, layer=(int)3");
        QTest::newRow("type with parameters") << u"Audio/MPEG; charset=binary"_qs << frame
                                              << QByteArray("audio/mpeg, mpegversion=(int)1, layer=(int)3");
        QTest::newRow("mpeg-2 frame left to typefinding") << u"audio/mpeg"_qs << QByteArray::fromHex("fff390640000000000000000")
                                                          << QByteArray();
        QTest::newRow("said mpeg, is wav") << u"audio/mpeg"_qs << QByteArray("RIFF\x24\x00\x00\x00WAVE", 12) << QByteArray();
        QTest::newRow("wav") << u"audio/wav"_qs << QByteArray("RIFF\x24\x00\x00\x00WAVE", 12) << QByteArray("audio/x-wav");
        QTest::newRow("riff that is no wav") << u"audio/wav"_qs << QByteArray("RIFF\x24\x00\x00\x00AVI ", 12) << QByteArray();
        QTest::newRow("flac") << u"audio/flac"_qs << QByteArray("fLaC\x00\x00\x00\x22xxxx", 12) << QByteArray("audio/x-flac");
        QTest::newRow("ogg") << u"audio/ogg"_qs << QByteArray("OggS\x00\x02xxxxxx", 12) << QByteArray("application/ogg");
        QTest::newRow("unknown type") << u"audio/aac"_qs << frame << QByteArray();
        QTest::newRow("no type") << QString() << frame << QByteArray();
        QTest::newRow("too short") << u"audio/wav"_qs << QByteArray("RIFF") << QByteArray();
    }

    void capsFollowTheTypeOnlyWhenTheBytesAgree()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, caps);
        QCOMPARE(AppSourceFeed::capsFor(type, head), caps);
    }

    // The reads a parser makes while loading and playing: the start, tag lookups at the end, then
    // 64 KiB reads that are not aligned with chunks and step back a little each time. Every byte is
    // the plaintext's; the lookups at the other end leave the chunk being read alone, and a read
    // that steps back over a chunk boundary opens only the chunk before the kept one again.
    void readsGoOnWithoutDecryptingAChunkTwice()
    {
        QByteArray plain(10 * EncryptedChunkCodec::kChunkSize - 777, Qt::Uninitialized);
        for (qsizetype i = 0; i < plain.size(); ++i)
            plain[i] = char((i * 2654435761u) >> 11);
        const QString path = m_dir.filePath(u"reads.enc"_qs);
        const ChunkContainerHeader header = seal(path, plain);
        auto binding = std::make_shared<AudioSourceBinding>(u"t1"_qs, 1, PlaybackSourceType::cacheHit);
        EncryptedFileAudioSource source(path, kKey, u"audio/mpeg"_qs, header, binding);
        const auto reader = source.openReader();
        const qint64 total = plain.size();
        const auto expectRead = [&](qint64 offset, qint64 length) {
            const ByteRangeReadResult result = reader->read(offset, length);
            const auto *bytes = std::get_if<QByteArray>(&result);
            if (!bytes)
                return false;
            return *bytes == plain.mid(offset, length);
        };

        QVERIFY(expectRead(0, 12));
        QVERIFY(expectRead(0, 4096));
        QVERIFY(expectRead(total - 128, 128));
        QVERIFY(expectRead(total - 32, 32));
        QVERIFY(expectRead(1034, 4096));
        QCOMPARE(source.chunksDecrypted(), 3);
        for (qint64 offset = 1034; offset < total; offset += 64783)
            QVERIFY2(expectRead(offset, 65536), qPrintable(QString::number(offset)));
        // The two lookups at the end, and the read at 130,600 that starts in chunk 1 while chunk 2
        // is kept: chunk 1 is opened once more, chunk 2 is not.
        QCOMPARE(source.chunksDecrypted(), header.chunkCount() + 3);

        // Reads over three chunks from the middle of one, and again after a jump back.
        QVERIFY(expectRead(100000, 200000));
        QVERIFY(expectRead(5, 3 * EncryptedChunkCodec::kChunkSize));
        QVERIFY(expectRead(total - 70000, 100000));
        QVERIFY(!binding->evidence().has_value());
    }

    // Reads that cover whole chunks open them straight into their result and keep nothing; reads
    // that end inside a chunk keep it. Each row is a series of (offset, length) reads of a
    // container of five full chunks and a short last one (1,000 bytes), and the decryptions the
    // whole series makes. Every read must give exactly the plaintext's bytes.
    void wholeChunkReadsOpenIntoTheirResult_data()
    {
        constexpr qint64 c = EncryptedChunkCodec::kChunkSize;
        const qint64 total = 5 * c + 1000;
        QTest::addColumn<QList<qint64>>("reads");
        QTest::addColumn<qint64>("decryptions");
        QTest::newRow("one whole chunk") << QList<qint64>{c, c} << qint64(1);
        QTest::newRow("every chunk whole, in order") << QList<qint64>{0, c, c, c, 2 * c, c, 3 * c, c, 4 * c, c, 5 * c, c}
                                                     << qint64(6);
        QTest::newRow("every chunk whole, backwards")
            << QList<qint64>{5 * c, c, 4 * c, c, 3 * c, c, 2 * c, c, c, c, 0, c} << qint64(6);
        QTest::newRow("two whole chunks in one read") << QList<qint64>{c, 2 * c} << qint64(2);
        QTest::newRow("the short last chunk whole") << QList<qint64>{5 * c, 1000} << qint64(1);
        QTest::newRow("the short last chunk and past the end") << QList<qint64>{5 * c - 10, 5000} << qint64(2);
        QTest::newRow("the whole file") << QList<qint64>{0, total} << qint64(6);
        QTest::newRow("a whole chunk is not kept") << QList<qint64>{c, c, c + 10, 100} << qint64(2);
        QTest::newRow("from inside a chunk to its end, which is kept")
            << QList<qint64>{100, c - 100, c - 50, 50} << qint64(1);
        QTest::newRow("from inside a chunk over whole ones to an edge") << QList<qint64>{100, 3 * c - 100} << qint64(3);
        QTest::newRow("the kept chunk read whole again") << QList<qint64>{10, 20, 0, c} << qint64(1);
        QTest::newRow("the kept chunk then whole chunks") << QList<qint64>{10, 20, 0, 3 * c} << qint64(3);
        QTest::newRow("whole chunks then one ending inside a chunk")
            << QList<qint64>{0, 2 * c, 2 * c, 100, 2 * c + 100, 100} << qint64(3);
        QTest::newRow("at and past the end") << QList<qint64>{total, 10, total + 5, 10, total - 100, 500} << qint64(1);
        QList<qint64> pieces;
        for (qint64 offset = 0; offset < total; offset += 4096)
            pieces << offset << 4096;
        QTest::newRow("4 KiB pieces") << pieces << qint64(6);
        QList<qint64> uneven;
        for (qint64 offset = 0; offset < total; offset += 5000)
            uneven << offset << 5000;
        QTest::newRow("5,000-byte pieces over the edges") << uneven << qint64(6);
    }

    void wholeChunkReadsOpenIntoTheirResult()
    {
        QFETCH(QList<qint64>, reads);
        QFETCH(qint64, decryptions);
        const QByteArray plain = patterned(5 * EncryptedChunkCodec::kChunkSize + 1000);
        const QString path = m_dir.filePath(u"whole.enc"_qs);
        const ChunkContainerHeader header = seal(path, plain);
        auto binding = std::make_shared<AudioSourceBinding>(u"t1"_qs, 1, PlaybackSourceType::cacheHit);
        EncryptedFileAudioSource source(path, kKey, u"audio/mpeg"_qs, header, binding);
        const auto reader = source.openReader();
        for (qsizetype i = 0; i + 1 < reads.size(); i += 2) {
            const ByteRangeReadResult result = reader->read(reads[i], reads[i + 1]);
            const auto *bytes = std::get_if<QByteArray>(&result);
            QVERIFY2(bytes, qPrintable(QString::number(reads[i])));
            QVERIFY2(*bytes == plain.mid(reads[i], reads[i + 1]), qPrintable(QString::number(reads[i])));
        }
        QCOMPARE(source.chunksDecrypted(), decryptions);
        QVERIFY(!binding->evidence().has_value());
    }

    // One damaged byte (ciphertext or tag) in one chunk: every read that touches that chunk fails
    // and hands out no byte, whatever way it is read (whole, in pieces, across it); the chunks
    // around it, read before or after, still give their plaintext.
    void aDamagedChunkFailsOnlyTheReadsThatTouchIt_data()
    {
        constexpr qint64 c = EncryptedChunkCodec::kChunkSize;
        QTest::addColumn<qint64>("damagedChunk");
        QTest::addColumn<qint64>("damagedAt"); // within the chunk's stored bytes; -1: the tag's last byte
        QTest::addColumn<QList<qint64>>("reads");
        QTest::newRow("read whole, in order")
            << qint64(2) << qint64(7) << QList<qint64>{0, c, c, c, 2 * c, c, 3 * c, c, 4 * c, c, 5 * c, c};
        QTest::newRow("its tag, read whole") << qint64(2) << qint64(-1) << QList<qint64>{c, c, 2 * c, c, 3 * c, c};
        QList<qint64> pieces;
        for (qint64 offset = 0; offset < 3 * c; offset += 4096)
            pieces << offset << 4096;
        QTest::newRow("read in 4 KiB pieces") << qint64(1) << qint64(100) << pieces;
        QTest::newRow("read across it") << qint64(2) << qint64(c - 1)
                                        << QList<qint64>{c + 100, 2 * c, c + 100, 100, 3 * c + 10, 10};
        QTest::newRow("the short last chunk") << qint64(5) << qint64(999) << QList<qint64>{4 * c, c, 5 * c, 1000, 5 * c + 1, 5};
        QTest::newRow("the first chunk, then the rest")
            << qint64(0) << qint64(0) << QList<qint64>{0, 12, 0, c, c, c, 2 * c, c, 10, 10};
    }

    void aDamagedChunkFailsOnlyTheReadsThatTouchIt()
    {
        QFETCH(qint64, damagedChunk);
        QFETCH(qint64, damagedAt);
        QFETCH(QList<qint64>, reads);
        constexpr qint64 c = EncryptedChunkCodec::kChunkSize;
        const QByteArray plain = patterned(5 * c + 1000);
        const QString path = m_dir.filePath(u"damaged.enc"_qs);
        const ChunkContainerHeader header = seal(path, plain);
        const qint64 stored = EncryptedChunkCodec::storedChunkLength(header, damagedChunk);
        flipByte(path, header.chunkOffset(damagedChunk) + (damagedAt < 0 ? stored - 1 : damagedAt));
        auto binding = std::make_shared<AudioSourceBinding>(u"t1"_qs, 1, PlaybackSourceType::cacheHit);
        EncryptedFileAudioSource source(path, kKey, u"audio/mpeg"_qs, header, binding);
        const auto reader = source.openReader();
        for (qsizetype i = 0; i + 1 < reads.size(); i += 2) {
            const qint64 offset = reads[i];
            const qint64 end = std::min(offset + reads[i + 1], qint64(plain.size()));
            const bool touches = offset < (damagedChunk + 1) * c && end > damagedChunk * c;
            const ByteRangeReadResult result = reader->read(offset, reads[i + 1]);
            const auto *bytes = std::get_if<QByteArray>(&result);
            QVERIFY2(bool(bytes) != touches, qPrintable(QString::number(offset)));
            if (bytes)
                QVERIFY2(*bytes == plain.mid(offset, reads[i + 1]), qPrintable(QString::number(offset)));
            else
                QCOMPARE(std::get<ByteRangeReadError>(result).offset, offset);
        }
        const auto evidence = binding->evidence();
        QVERIFY(evidence.has_value());
        QCOMPARE(evidence->cause, AudioFailureCause::integrity);
        QCOMPARE(evidence->byteDomain, std::optional(AudioByteDomain::plaintextRange));
    }

    // The file is cut short while a reader has it open (its length was checked when it opened):
    // the chunks it had already read verify and are served; a chunk the cut took all or part of
    // fails its read (too short to hold a tag, or a tag that no longer verifies), and no read hands
    // out a byte that was not verified.
    void aFileCutShortWhileOpenFailsTheChunksItLost_data()
    {
        constexpr qint64 c = EncryptedChunkCodec::kChunkSize;
        QTest::addColumn<qint64>("cutInChunk");
        QTest::addColumn<qint64>("cutAt"); // stored bytes of that chunk left
        QTest::newRow("inside a chunk") << qint64(4) << qint64(c / 2);
        QTest::newRow("inside a tag") << qint64(4) << qint64(c + 3);
        QTest::newRow("at a chunk's start") << qint64(4) << qint64(0);
        QTest::newRow("leaving less than a tag") << qint64(5) << qint64(10);
    }

    void aFileCutShortWhileOpenFailsTheChunksItLost()
    {
        QFETCH(qint64, cutInChunk);
        QFETCH(qint64, cutAt);
        constexpr qint64 c = EncryptedChunkCodec::kChunkSize;
        const QByteArray plain = patterned(5 * c + 1000);
        const QString path = m_dir.filePath(u"cut.enc"_qs);
        const ChunkContainerHeader header = seal(path, plain);
        auto binding = std::make_shared<AudioSourceBinding>(u"t1"_qs, 1, PlaybackSourceType::cacheHit);
        EncryptedFileAudioSource source(path, kKey, u"audio/mpeg"_qs, header, binding);
        const auto reader = source.openReader();
        // Opens the file and reads its first chunks.
        QCOMPARE(std::get<QByteArray>(reader->read(0, 100)), plain.first(100));
        QVERIFY(QFile::resize(path, header.chunkOffset(cutInChunk) + cutAt));

        // The chunk cut, alone and as the end of a longer read, then whole chunks beyond it.
        for (const auto &[offset, length] : {std::pair{cutInChunk * c, c}, std::pair{(cutInChunk - 1) * c + 5, c},
                                             std::pair{cutInChunk * c + 7, qint64(3)}}) {
            const ByteRangeReadResult result = reader->read(offset, length);
            QVERIFY2(std::holds_alternative<ByteRangeReadError>(result), qPrintable(QString::number(offset)));
        }
        // What was read before the cut still verifies; the part of the file left reads on.
        QCOMPARE(std::get<QByteArray>(reader->read(c + 1, 2 * c)), plain.mid(c + 1, 2 * c));
        QCOMPARE(std::get<QByteArray>(reader->read(3 * c, c)), plain.mid(3 * c, c));
        QVERIFY(binding->evidence().has_value());
    }

    // The bytes a read hands out stay what they were while they are held, however the reader goes
    // on: reads within the kept chunk share its buffer, and the chunks opened after them, or a
    // failure, or the reader's end, must not reach those bytes. Every result is kept to the end
    // and compared there.
    void bytesHandedOutStayWhileTheReaderGoesOn_data()
    {
        constexpr qint64 c = EncryptedChunkCodec::kChunkSize;
        QTest::addColumn<QList<qint64>>("reads");
        QList<qint64> pieces;
        for (qint64 offset = 0; offset < 5 * c + 1000; offset += 4096)
            pieces << offset << 4096;
        QTest::newRow("4 KiB pieces to the end") << pieces;
        QList<qint64> uneven;
        for (qint64 offset = 100; offset < 5 * c + 1000; offset += 3000)
            uneven << offset << 3000;
        QTest::newRow("pieces over the edges") << uneven;
        QTest::newRow("back and forth") << QList<qint64>{10, 100, 2 * c + 5, 50, 20, 100, c, c, 30, 4096, 5 * c, 1000,
                                                          40, 200, 2 * c - 100, 200, 2 * c + 10, 10};
        QTest::newRow("past the damaged chunk") << QList<qint64>{10, 100, 3 * c + 10, 10, 20, 100, 4 * c + 5, 10};
    }

    void bytesHandedOutStayWhileTheReaderGoesOn()
    {
        QFETCH(QList<qint64>, reads);
        constexpr qint64 c = EncryptedChunkCodec::kChunkSize;
        const QByteArray plain = patterned(5 * c + 1000);
        const QString path = m_dir.filePath(u"held.enc"_qs);
        const ChunkContainerHeader header = seal(path, plain);
        const bool damaged = QByteArray(QTest::currentDataTag()) == "past the damaged chunk";
        if (damaged)
            flipByte(path, header.chunkOffset(3) + 5);
        auto binding = std::make_shared<AudioSourceBinding>(u"t1"_qs, 1, PlaybackSourceType::cacheHit);
        EncryptedFileAudioSource source(path, kKey, u"audio/mpeg"_qs, header, binding);
        auto reader = source.openReader();
        // What each read gave, next to what it should have given.
        std::vector<std::pair<QByteArray, QByteArray>> held;
        for (qsizetype i = 0; i + 1 < reads.size(); i += 2) {
            ByteRangeReadResult result = reader->read(reads[i], reads[i + 1]);
            const bool touchesDamage = damaged && reads[i] / c == 3;
            QVERIFY2(std::holds_alternative<QByteArray>(result) != touchesDamage, qPrintable(QString::number(reads[i])));
            if (!touchesDamage)
                held.emplace_back(std::get<QByteArray>(std::move(result)), plain.mid(reads[i], reads[i + 1]));
        }
        reader.reset();
        for (size_t i = 0; i < held.size(); ++i)
            QVERIFY2(held[i].first == held[i].second, qPrintable(QStringLiteral("read %1").arg(i)));
    }

    // A tagged MP3 of several chunks from the cache, loaded and played to its end, whether the
    // content type given agrees with the bytes or not.
    void aCachedTrackPlaysThrough_data()
    {
        QTest::addColumn<QString>("type");
        QTest::newRow("type known") << u"audio/mpeg"_qs;
        QTest::newRow("type wrong") << u"audio/flac"_qs;
    }

    void aCachedTrackPlaysThrough()
    {
        QFETCH(QString, type);
        const QByteArray mp3 = test::encodeWithGStreamer(m_dir.path(), u"cached"_qs, test::toneWav(440, 8s, 0.3),
                                                         test::AudioFormat::mp3, 320);
        QVERIFY(mp3.startsWith("ID3"));
        const QString path = m_dir.filePath(u"cached.enc"_qs);
        const ChunkContainerHeader header = seal(path, mp3);
        QVERIFY(header.chunkCount() >= 4);
        auto binding = std::make_shared<AudioSourceBinding>(u"t1"_qs, 1, PlaybackSourceType::cacheHit);
        auto source = std::make_shared<EncryptedFileAudioSource>(path, kKey, type, header, binding);

        GstAudioPlayer::Options options;
        options.sinkFactory = QStringLiteral("fakesink");
        options.fakeSinkSync = false;
        GstAudioPlayer player(std::move(options));
        test::TaskProbe<> loading(player.setSource(AudioSource::fromByteRange(source)));
        QVERIFY(loading.waitDone(10s));
        QVERIFY2(loading.succeeded(), qPrintable(loading.errorText()));
        const qint64 afterLoad = source->chunksDecrypted();
        test::TaskProbe<> playing(player.play());
        QVERIFY(QTest::qWaitFor([&] { return player.processingState() == AudioProcessingState::completed; }, 20000));
        QVERIFY(player.duration().has_value());
        QVERIFY2(std::abs(std::chrono::duration_cast<std::chrono::milliseconds>(*player.duration()).count() - 8000) < 150,
                 qPrintable(QString::number(player.duration()->count())));
        const qint64 decrypted = source->chunksDecrypted();
        qInfo() << type << ":" << afterLoad << "decryptions to load," << decrypted << "to the end, for"
                << header.chunkCount() << "chunks";
        QVERIFY(decrypted >= header.chunkCount());
        QVERIFY(!binding->evidence().has_value());
        test::await(player.dispose());
    }
};

QAVI_TEST_GUILESS_MAIN(TestCachedTrackReading)
#include "tst_cached_track_reading.moc"
