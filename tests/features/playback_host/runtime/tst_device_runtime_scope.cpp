/*
 * Checks how a device runtime's scope turns its identity into storage paths, preference keys and
 * log records. The path function is driven directly by data rows, one table for accepted input and
 * one for refused input with the exact error. The two scope tests then compare the single-device
 * form, which adds nothing to keys and has no identity to give, with the per-device form, where
 * the device ID marks the key, the directory and the log records.
 */
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "core/utils/argument_error.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

class TestDeviceRuntimeScope : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void storageDirectory_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<bool>("hasNamespace");
        QTest::addColumn<QString>("child");
        QTest::addColumn<QString>("expected");
        // Without a namespace the child sits directly under the root, with no "devices" level.
        QTest::newRow("no namespace") << QString() << false << "reporting" << "/app/reporting";
        QTest::newRow("namespace") << "dev-1" << true << "reporting" << "/app/devices/ZGV2LTE/reporting";
        // The namespace is encoded as URL-safe base64 and the "=" padding is dropped: the two
        // bytes of "ab" encode to "YWI=", so the segment is "YWI".
        QTest::newRow("padding removed") << "ab" << true << "downloads" << "/app/devices/YWI/downloads";
        // Nine input bytes give twelve characters and no padding. The slashes and dots vanish into
        // the encoding, so the ID stays one segment under "devices".
        QTest::newRow("slashes cannot escape") << "../../etc" << true << "x" << "/app/devices/Li4vLi4vZXRj/x";
        // The encoding works on UTF-8 bytes: "á" takes two, so the six characters are seven bytes,
        // which encode to ten characters once the two padding signs are gone.
        QTest::newRow("unicode id") << "Quán-1" << true << "x" << "/app/devices/UXXDoW4tMQ/x";
    }
    void storageDirectory()
    {
        QFETCH(QString, ns);
        QFETCH(bool, hasNamespace);
        QFETCH(QString, child);
        QFETCH(QString, expected);
        // The flag, not the text, decides whether a namespace is passed, so a row can tell "none"
        // apart from an empty string.
        const auto storageNamespace = hasNamespace ? std::optional<QString>(ns) : std::nullopt;
        QCOMPARE(deviceRuntimeStorageDirectoryForNamespace(QStringLiteral("/app"), storageNamespace, child), expected);
    }

    void refusedNames_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("child");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("message");
        const QString segment = QStringLiteral("must be one safe path segment");
        const QString opaque = QStringLiteral("must be a canonical opaque ID");
        QTest::newRow("child with slash") << QString() << "a/b" << "child" << segment;
        QTest::newRow("child with backslash") << QString() << "a\\b" << "child" << segment;
        QTest::newRow("empty child") << QString() << "" << "child" << segment;
        QTest::newRow("dot") << QString() << "." << "child" << segment;
        QTest::newRow("dot dot") << QString() << ".." << "child" << segment;
        // The NUL is joined in as a QChar because a plain C string would end at it, and the row
        // would then pass just "a", a valid name.
        QTest::newRow("nul") << QString() << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << "child" << segment;
        QTest::newRow("namespace with leading blank") << " dev" << "x" << "deviceId" << opaque;
        QTest::newRow("namespace with trailing blank") << "dev " << "x" << "deviceId" << opaque;
        QTest::newRow("empty namespace") << "" << "x" << "deviceId" << opaque;
    }
    void refusedNames()
    {
        QFETCH(QString, ns);
        QFETCH(QString, child);
        QFETCH(QString, argument);
        QFETCH(QString, message);
        // Null and empty mean different things here. The child rows pass QString(), which is null
        // and becomes "no namespace"; the last row passes "", which is not null, so it reaches the
        // ID check and is refused.
        const auto storageNamespace = ns.isNull() ? std::nullopt : std::optional<QString>(ns);
        try {
            deviceRuntimeStorageDirectoryForNamespace(QStringLiteral("/app"), storageNamespace, child);
            // Reached only when nothing was thrown; without it a wrongly accepted name would pass
            // the test unnoticed.
            QFAIL("accepted");
        } catch (const ArgumentError &error) {
            QCOMPARE(error.name(), argument);
            QCOMPARE(error.message(), message);
        }
    }

    void singleDeviceScope()
    {
        test::InstalledLogger installed;
        const auto scope = DeviceRuntimeScope::singleDevice(&installed.logger);
        QCOMPARE(scope.storageNamespace(), std::nullopt);
        QCOMPARE(scope.startReason(), DeviceRuntimeStartReason::coldStart);
        // Outside a device runtime the preference key comes back unchanged.
        QCOMPARE(scope.preferenceKey(QStringLiteral("qavi.playerVolume")), QStringLiteral("qavi.playerVolume"));
        try {
            (void)scope.identity();
            QFAIL("identity outside a device runtime");
        } catch (const StateError &error) {
            QCOMPARE(QString::fromUtf8(error.what()),
                     QStringLiteral("DeviceRuntimeIdentity is only available inside a Device runtime"));
        }
        scope.logger().info(QStringLiteral("t"), QStringLiteral("m"));
        QCOMPARE(installed.sink.records.back().provenance, singleDeviceProcessProvenance());

        // Without a process logger the scope still logs, into a private one.
        const auto orphan = DeviceRuntimeScope::singleDevice(nullptr);
        orphan.logger().info(QStringLiteral("t"), QStringLiteral("m"));
        // A count of one shows both that the fallback logger kept the record and that it filed it
        // under the single-device provenance.
        QCOMPARE(orphan.logger().logger().recent(singleDeviceProcessProvenance()).size(), std::size_t(1));
    }

    void deviceScope()
    {
        // The process logger starts with the single-device provenance, so the record found under
        // host-1 and dev-1 below can owe its provenance only to the scope.
        AppLogger logger(singleDeviceProcessProvenance());
        const auto scope = DeviceRuntimeScope::forDevice(logger, {QStringLiteral("host-1"), QStringLiteral("dev-1")},
                                                         DeviceRuntimeStartReason::outputRecovery);
        QCOMPARE(scope.identity().deviceId, QStringLiteral("dev-1"));
        // The key takes the plain device ID after a dot, whereas the directory below takes the
        // encoded form of the same ID.
        QCOMPARE(scope.preferenceKey(QStringLiteral("qavi.playerVolume")), QStringLiteral("qavi.playerVolume.dev-1"));
        QCOMPARE(scope.storageDirectory(QStringLiteral("/app"), QStringLiteral("reporting")),
                 QStringLiteral("/app/devices/ZGV2LTE/reporting"));
        scope.logger().info(QStringLiteral("t"), QStringLiteral("m"));
        QCOMPARE(logger.recent(LogProvenance::device(QStringLiteral("host-1"), QStringLiteral("dev-1"))).size(),
                 std::size_t(1));
    }
};

QAVI_TEST_GUILESS_MAIN(TestDeviceRuntimeScope)
#include "tst_device_runtime_scope.moc"
