// Byte-level failure evidence of a prepared source and the rule that picks the explaining error.

#include "features/player/data/audio/source_failure_evidence.h"
#include "support/test_main.h"

#include <QTest>

#include <thread>

using namespace qavi;

namespace qavi {
// Complete here; the audio HTTP client declares the real list.
enum class AudioTlsFailureCategory { unclassifiedTlsFailure, missingKnownRoot };
} // namespace qavi

namespace {

// A cancellation as the rule sees it: the second base sets it apart from a plain failure, while
// runtime_error lets textOf catch it like the others.
class FetchAborted : public std::runtime_error, public AudioSourceCancellation {
public:
    FetchAborted() : std::runtime_error("AudioFetchAborted") {}
};

std::exception_ptr error(const char *text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

// An exception_ptr can be read only by rethrowing it. Null is handled first because rethrowing a
// null pointer is undefined behaviour.
QString textOf(const std::exception_ptr &e)
{
    if (!e)
        return QStringLiteral("none");
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &x) {
        return QString::fromUtf8(x.what());
    }
}

} // namespace

class TestSourceFailureEvidence : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void explainingCause_data()
    {
        // The columns hold names, not exceptions; the test turns each name into an error whose
        // text is that name, so the chosen error can be recognised by its text.
        QTest::addColumn<QString>("lastRead");
        QTest::addColumn<QString>("evidence");
        QTest::addColumn<QString>("expected");
        // "abort" stands for a cancellation, "-" for none.
        QTest::newRow("no candidates") << "-" << "-" << "none";
        // With two real failures the last read error goes before the evidence.
        QTest::newRow("read failure first") << "read" << "evidence" << "read";
        QTest::newRow("evidence alone") << "-" << "evidence" << "evidence";
        QTest::newRow("abort then transfer") << "abort" << "transfer" << "transfer";
        // Cancellations explain nothing, so when no other candidate exists the reported error is
        // returned. This differs from the first row, where there are no candidates at all and the
        // result is null.
        QTest::newRow("all cancellations") << "abort" << "abort" << "reported";
        QTest::newRow("single cancellation") << "-" << "abort" << "reported";
    }

    void explainingCause()
    {
        QFETCH(QString, lastRead);
        QFETCH(QString, evidence);
        QFETCH(QString, expected);
        const auto make = [](const QString &name) -> std::exception_ptr {
            if (name == u"-")
                return nullptr;
            if (name == u"abort")
                return std::make_exception_ptr(FetchAborted());
            return std::make_exception_ptr(std::runtime_error(name.toStdString()));
        };
        const auto cause = explainingCauseOf(error("reported"), make(lastRead), make(evidence));
        QCOMPARE(textOf(cause), expected);
    }

    // A later record must not replace the first: the transfer failure is the root, and the decoder
    // error recorded after it is dropped whole, with none of its fields mixed in.
    void theFirstEvidenceStays()
    {
        AudioSourceBinding binding(QStringLiteral("t1"), 3, PlaybackSourceType::downloadThrough);
        // Before anything is recorded a snapshot is empty, whatever epoch is asked for.
        QVERIFY(!binding.snapshot(1));
        AudioSourceFailureEvidence transfer;
        transfer.stage = AudioFailureStage::transfer;
        transfer.cause = AudioFailureCause::tls;
        transfer.byteDomain = AudioByteDomain::plaintextRange;
        transfer.failedChunk = 5;
        // The range matches chunk 5 at 65536 bytes per chunk: 5 × 65536 = 327680 is the first byte
        // and 6 × 65536 = 393216 the first byte after it.
        transfer.rangeStart = 327680;
        transfer.rangeEndExclusive = 393216;
        transfer.tlsCategory = AudioTlsFailureCategory::missingKnownRoot;
        transfer.error = error("AudioTlsFailure");
        binding.record(transfer);
        AudioSourceFailureEvidence decoder;
        decoder.stage = AudioFailureStage::decoder;
        decoder.cause = AudioFailureCause::decoder;
        decoder.error = error("decode");
        binding.record(decoder);

        // The snapshot joins three origins: track id, generation 3 and source type from the
        // constructor, epoch 9 from this argument, and the rest from the recorded evidence.
        const auto failure = binding.snapshot(9);
        QVERIFY(failure);
        QCOMPARE(failure->trackId, QStringLiteral("t1"));
        QCOMPARE(failure->selectionEpoch, qint64(9));
        QCOMPARE(failure->sourceGeneration, qint64(3));
        QCOMPARE(failure->sourceType, PlaybackSourceType::downloadThrough);
        QCOMPARE(failure->stage, AudioFailureStage::transfer);
        QCOMPARE(failure->cause, AudioFailureCause::tls);
        QCOMPARE(failure->failedChunk, std::optional<qint64>(5));
        QCOMPARE(failure->rangeStart, std::optional<qint64>(327680));
        QVERIFY(failure->tlsCategory == AudioTlsFailureCategory::missingKnownRoot);
        QCOMPARE(textOf(failure->error), QStringLiteral("AudioTlsFailure"));
    }

    // Eight threads record at once into one binding. Which of them comes first is left open, so
    // the test asks only that a complete record remains.
    void readersMayRecordFromAnyThread()
    {
        AudioSourceBinding binding(QStringLiteral("t2"), 1, PlaybackSourceType::cacheHit);
        std::vector<std::thread> readers;
        for (int i = 0; i < 8; ++i) {
            // The index is captured by value because the loop changes it while the threads run.
            readers.emplace_back([&binding, i] {
                AudioSourceFailureEvidence evidence;
                evidence.rangeStart = i;
                binding.record(evidence);
            });
        }
        // Joining comes before the read, and before the vector goes out of scope: destroying a
        // thread that is still joinable ends the process.
        for (auto &reader : readers)
            reader.join();
        QVERIFY(binding.evidence()->rangeStart.has_value());
    }

    // The expected texts are spelled out, so a renamed enumerator cannot silently change what is
    // stored.
    void storageTexts()
    {
        QCOMPARE(playbackSourceTypeStorageText(PlaybackSourceType::cacheHit), QStringLiteral("cache_hit"));
        QCOMPARE(playbackSourceTypeStorageText(PlaybackSourceType::downloadThrough), QStringLiteral("download_through"));
        QCOMPARE(playbackSourceTypeStorageText(PlaybackSourceType::direct), QStringLiteral("direct"));
        // The message is the fixed type name; the texts of the wrapped errors, x and y, do not
        // appear in it.
        const PlaybackSourceFailure failure(error("x"), error("y"), std::nullopt);
        QCOMPARE(QString::fromUtf8(failure.what()), QStringLiteral("PlaybackSourceFailure"));
    }
};

QAVI_TEST_GUILESS_MAIN(TestSourceFailureEvidence)
#include "tst_source_failure_evidence.moc"
