// Which failures count as "called off" rather than "failed": the cancellation errors of the fetch,
// the container writer and the download-through, and nothing else.

#include "features/player/data/audio/download_through_session.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/downloads/audio_fetch_errors.h"
#include "support/test_main.h"

#include <QTest>

#include <functional>

using namespace qavi;
using namespace std::chrono_literals;

using ErrorFactory = std::function<std::exception_ptr()>;
// QFETCH and addColumn store values in QVariant, which needs the type registered.
Q_DECLARE_METATYPE(ErrorFactory)

namespace {

// Builds the exception only when the factory is called. Arguments are captured by value, so a row
// can be stored and run later; a string literal decays to a pointer, which is fine because
// literals live as long as the program. Naming E explicitly keeps the exact type inside the
// exception_ptr.
template<typename E, typename... Args>
ErrorFactory factory(Args... args)
{
    return [args...] { return std::make_exception_ptr(E(args...)); };
}

// An exception_ptr can only be read by rethrowing it. Anything not derived from std::exception
// would escape to the caller.
QString textOf(const std::exception_ptr &e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &x) {
        return QString::fromUtf8(x.what());
    }
}

} // namespace

class TestAudioSourceCancellation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void classification_data()
    {
        QTest::addColumn<ErrorFactory>("make");
        QTest::addColumn<bool>("cancellation");
        QTest::addColumn<QString>("text");
        QTest::newRow("fetch aborted") << factory<AudioFetchAborted>() << true << "AudioFetchAborted";
        QTest::newRow("container write aborted")
            << factory<EncryptedContainerWriteAborted>() << true << "EncryptedContainerWriteAborted";
        QTest::newRow("download-through cancelled") << factory<DownloadThroughCanceled>(QStringLiteral("t1")) << true
                                                    << "DownloadThroughCanceled: t1";
        QTest::newRow("http failure") << factory<AudioHttpFailure>(503) << false << "AudioHttpFailure: 503";
        QTest::newRow("invalid range")
            << factory<InvalidAudioRangeException>(QStringLiteral("short body")) << false
            << "InvalidAudioRangeException: short body";
        QTest::newRow("body stalled") << factory<AudioBodyStalled>(Duration(30s)) << false << "the audio body stalled";
        // Named like a cancellation but not one of the source's own, so it must count as a
        // failure. The missing text makes the test skip the message check.
        QTest::newRow("operation cancelled") << factory<OperationCancelled>() << false << QString();
        // Carries the same message as a real fetch abort, so a classifier that compared text
        // instead of type would fail on this row.
        QTest::newRow("plain runtime error") << factory<std::runtime_error>("AudioFetchAborted") << false
                                             << "AudioFetchAborted";
    }

    void classification()
    {
        QFETCH(ErrorFactory, make);
        QFETCH(bool, cancellation);
        QFETCH(QString, text);
        const auto error = make();
        QCOMPARE(isAudioSourceCancellation(error), cancellation);
        if (!text.isEmpty())
            QCOMPARE(textOf(error), text);
    }

    void theFetchAbortIsStillAFetchError()
    {
        // Catch sites that handle every fetch failure keep seeing the abort.
        bool caught = false;
        try {
            throw AudioFetchAborted();
        } catch (const AudioFetchError &e) {
            caught = e.text() == u"AudioFetchAborted";
        }
        QVERIFY(caught);
    }

    // Rethrowing a null exception_ptr is undefined behaviour, so the classifier has to answer this
    // case before it looks inside.
    void noErrorIsNoCancellation() { QVERIFY(!isAudioSourceCancellation(nullptr)); }
};

QAVI_TEST_GUILESS_MAIN(TestAudioSourceCancellation)
#include "tst_audio_source_cancellation.moc"
