/*
 * Checks the two pages shown when a player's music is not running: the single-mode page, which
 * offers a retry and in some cases a change of output, and the multi-mode page, which leads back
 * to the player list. A click on retry goes to the recording port, whose held promise lets the
 * test look at the page while the retry runs and then end it. Whether the detail line shows
 * depends on two things together, the mark of a failed last retry and whether a retry runs now.
 * The expected texts are spelled out in English and Vietnamese in the data functions, so a
 * reworded message has to be changed there too.
 */
#include "core/i18n/locale_controller.h"
#include "core/storage/preferences_store.h"
#include "features/playback_host/presentation/widgets/host_runtime_failure.h"
#include "../host_snapshot_fixtures.h"
#include "recording_host_port.h"
#include "support/screenshots.h"
#include "support/test_main.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;

class TestHostRuntimeFailure : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void singleModeSaysWhyAndRetries_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<bool>("concernsOutput");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("detail");
        // The two English rows share the detail text and differ in the message: concernsOutput
        // picks the message and has no say in the detail.
        QTest::newRow("start failed")
            << AppLanguage::en << false << "Music couldn't start on this computer. Try again."
            << "That didn't work. Check the audio output, then try again.";
        QTest::newRow("output unavailable")
            << AppLanguage::en << true
            << "Music can't play because the audio output isn't available. Check that the speakers or sound card are "
               "connected, then try again."
            << "That didn't work. Check the audio output, then try again.";
        QTest::newRow("output unavailable, Vietnamese")
            << AppLanguage::vi << true
            << "Chưa phát nhạc được vì ngõ ra âm thanh không khả dụng. Hãy kiểm tra loa hoặc card âm thanh đã được kết "
               "nối rồi thử lại."
            << "Chưa thành công. Hãy kiểm tra ngõ ra âm thanh rồi thử lại.";
    }

    void singleModeSaysWhyAndRetries()
    {
        QFETCH(AppLanguage, language);
        QFETCH(bool, concernsOutput);
        QFETCH(QString, message);
        QFETCH(QString, detail);
        // Declared before the store, so the folder is removed after the store that keeps its file
        // there has been destroyed.
        QTemporaryDir folder;
        PreferencesStore preferences(folder.filePath(QStringLiteral("preferences.ini")));
        LocaleController locale(&preferences);
        test::await(locale.setLanguage(language));
        RecordingHostPort port(hostSnapshot(HostSurfaceRunning{}, UsageMode::single,
                                            {hostRow(QStringLiteral("dev-a"), QStringLiteral("Bar"), QStringLiteral("Lounge"))},
                                            QStringLiteral("dev-a")));
        int outputPages = 0;
        // The true is the mark of a failed last retry, which is why the detail line is there from
        // the start.
        SingleModeRuntimeFailure failure({&port, &locale, {}, {}}, QStringLiteral("dev-a"), concernsOutput, true,
                                         [&outputPages] { ++outputPages; });
        failure.resize(800, 600);
        failure.show();
        QCOMPARE(failure.messageLabel()->text(), message);
        QCOMPARE(failure.accessibleName(), message);
        // The last retry failed and none runs: it says so.
        QCOMPARE(failure.detailLabel()->text(), detail);
        QVERIFY(failure.detailLabel()->isVisible());
        // The button is null unless the failure concerns the output, so its uses further down are
        // guarded.
        QCOMPARE(failure.changeOutputButton() != nullptr, concernsOutput);
        saveScreenshot(failure, u"host-single-runtime-failure-" + (concernsOutput ? QStringLiteral("output-") : QStringLiteral("start-")) +
                                    languageCode(language));

        // While a retry runs both buttons wait and the old failure is not repeated.
        port.heldRetry.emplace();
        failure.retryButton()->click();
        QVERIFY(failure.isRetrying());
        QVERIFY(!failure.retryButton()->isEnabled());
        if (failure.changeOutputButton())
            QVERIFY(!failure.changeOutputButton()->isEnabled());
        QVERIFY(!failure.detailLabel()->isVisible());
        // Qt ignores click() on a disabled button, so this one starts no second retry; the
        // recorded calls hold one entry.
        failure.retryButton()->click();
        // Set while the retry is still held, so the failure is in place when setValue() lets it
        // go.
        port.failing = QStringList{"retryBoundOutput"};
        port.heldRetry->setValue();
        // A failed retry is swallowed; the snapshot's mark tells the rest.
        QCOMPARE(port.calls, QStringList{"retryBoundOutput dev-a"});
        QVERIFY(!failure.isRetrying());
        QVERIFY(failure.retryButton()->isEnabled());
        // The mark of the last retry was not changed, so its line returns as soon as the retry
        // ends. Clearing the mark takes it away.
        QVERIFY(failure.detailLabel()->isVisible());
        failure.setRetryFailed(false);
        QVERIFY(!failure.detailLabel()->isVisible());

        if (failure.changeOutputButton()) {
            failure.changeOutputButton()->click();
            QCOMPARE(outputPages, 1);
        }
    }

    void multiModeSendsBackToTheList_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("button");
        QTest::newRow("en") << AppLanguage::en << "This player is not running. Go back to the player list to check it."
                            << "Open player list";
        QTest::newRow("vi") << AppLanguage::vi << "Bộ phát này chưa chạy. Hãy quay lại danh sách bộ phát để kiểm tra."
                            << "Mở danh sách bộ phát";
    }

    void multiModeSendsBackToTheList()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, message);
        QFETCH(QString, button);
        int opened = 0;
        // This page gets texts and a callback but no port: it starts nothing itself.
        MultiModeRuntimeUnavailable unavailable(AppLocalizations(language), [&opened] { ++opened; });
        unavailable.resize(800, 600);
        unavailable.show();
        QCOMPARE(unavailable.messageLabel()->text(), message);
        QCOMPARE(unavailable.openPlayerListButton()->text(), button);
        unavailable.openPlayerListButton()->click();
        QCOMPARE(opened, 1);
        saveScreenshot(unavailable, u"host-multi-runtime-unavailable-" + languageCode(language));
    }
};

QAVI_TEST_THEMED_MAIN(TestHostRuntimeFailure)
#include "tst_host_runtime_failure.moc"
