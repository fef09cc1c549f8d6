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
