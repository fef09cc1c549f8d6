/*
 * Loads zlib at run time through loadRuntimeApi and checks the table of function pointers it hands
 * back. One macro list per table names the functions twice: once to declare the struct's fields,
 * once inside the resolver that fills them, so the two cannot drift apart. A good load gives a
 * table and an empty error; a failed one gives no table and an error naming what was not found.
 */
#include "core/platform/runtime_library.h"
#include "support/test_main.h"

#include <QTest>

#include <zlib.h>

// Declared only: a function that no library defines.
extern "C" int qavi_no_such_function(void);

namespace {

#define ZLIB_FUNCTIONS(X) X(zlibVersion) X(crc32)
struct ZlibApi {
    ZLIB_FUNCTIONS(QAVI_RUNTIME_FUNCTION)
};

#define WITH_MISSING_FUNCTIONS(X) X(zlibVersion) X(qavi_no_such_function)
struct WithMissingApi {
    WITH_MISSING_FUNCTIONS(QAVI_RUNTIME_FUNCTION)
};

} // namespace

using namespace qavi;

class TestRuntimeLibrary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aLoadedLibraryIsCalledThroughItsTable()
    {
        // The resolver's null return reports that no function was missing.
        const auto loaded = loadRuntimeApi<ZlibApi>(QStringLiteral("z"), 1, [](QLibrary &library, ZlibApi &api) {
            ZLIB_FUNCTIONS(QAVI_RUNTIME_RESOLVE)
            return static_cast<const char *>(nullptr);
        });
        QVERIFY2(loaded.api, qPrintable(loaded.error));
        QVERIFY(loaded.error.isEmpty());
        const char text[] = "hello";
        // The length 5 leaves out the array's terminating zero; counting it would change the
        // checksum.
        QCOMPARE(loaded.api->crc32(0, reinterpret_cast<const Bytef *>(text), 5), uLong(0x3610a686));
        QCOMPARE(QByteArray(loaded.api->zlibVersion()).left(1), QByteArray(ZLIB_VERSION).left(1));
    }

    void aMissingLibraryOrFunctionLeavesNoTableAndSaysWhy_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("errorHolds");
        QTest::newRow("no such library") << QStringLiteral("qavi-no-such-library")
                                         << QStringLiteral("qavi-no-such-library");
        QTest::newRow("no such function") << QStringLiteral("z") << QStringLiteral("no function qavi_no_such_function");
    }

    void aMissingLibraryOrFunctionLeavesNoTableAndSaysWhy()
    {
        QFETCH(QString, library);
        QFETCH(QString, errorHolds);
        // Inside the lambda, library is the QLibrary parameter, which hides the fetched name.
        const auto loaded = loadRuntimeApi<WithMissingApi>(library, 1, [](QLibrary &library, WithMissingApi &api) {
            WITH_MISSING_FUNCTIONS(QAVI_RUNTIME_RESOLVE)
            return static_cast<const char *>(nullptr);
        });
        QVERIFY(!loaded.api);
        QVERIFY2(loaded.error.contains(errorHolds), qPrintable(loaded.error));
    }
};

QAVI_TEST_GUILESS_MAIN(TestRuntimeLibrary)
#include "tst_runtime_library.moc"
