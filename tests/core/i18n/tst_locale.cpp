/*
 * Follows the app language from stored preference to published choice, and checks the text
 * catalogues on their own. The controller tests put a LocaleController on a PreferencesStore, or
 * on none, and compare the language it settles on. A choice goes through setLanguage, which writes
 * first: the changed signal follows only once the file holds the new code, and a write that fails
 * leaves the language as it was. Stores live in a temporary directory made by the test that uses
 * them, so none sees another's preferences.
 */
#include "core/i18n/locale_controller.h"
#include "core/storage/atomic_file.h"
#include "core/storage/preferences_store.h"
#include "core/utils/argument_error.h"
#include "support/test_main.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;

class TestLocale : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resolution_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("present");
        QTest::addColumn<int>("language");
        // With present false the key is never written, so the stored column plays no part in this
        // row.
        QTest::newRow("first start") << QString() << false << int(AppLanguage::vi);
        QTest::newRow("english") << "en" << true << int(AppLanguage::en);
        QTest::newRow("vietnamese") << "vi" << true << int(AppLanguage::vi);
        QTest::newRow("other language") << "fr" << true << int(AppLanguage::vi);
        QTest::newRow("empty text") << "" << true << int(AppLanguage::vi);
        // The stored text is matched as a whole: en_US is not cut down to en and falls back to vi
        // like an unknown code. The catalogue lookup is more lenient, as it accepts vi_VN.
        QTest::newRow("with country is not a code") << "en_US" << true << int(AppLanguage::vi);
    }
    void resolution()
    {
        QFETCH(QString, stored);
        QFETCH(bool, present);
        QFETCH(int, language);
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/p.ini");
        if (present)
            store.setString(LocaleController::kPreferenceKey, stored);
        LocaleController controller(&store);
        QCOMPARE(int(controller.language()), language);
    }

    void noStoreMeansVietnamese()
    {
        LocaleController controller(nullptr);
        QCOMPARE(controller.language(), AppLanguage::vi);
        // Without a store nothing can be saved, so the choice fails with the same error as a
        // failed write.
        QCOMPARE(test::failureOf<PreferencesWriteError>(controller.setLanguage(AppLanguage::en)),
                 QStringLiteral("Could not save the preference qavi.locale"));
        QCOMPARE(controller.language(), AppLanguage::vi);
    }

    void choiceIsStoredThenPublishedAndSurvivesARestart()
    {
        QTemporaryDir dir;
        const QString file = dir.path() + u"/p.ini";
        {
            PreferencesStore store(file);
            LocaleController controller(&store);
            QSignalSpy changed(&controller, &LocaleController::changed);
            bool onDiskWhenPublished = false;
            // The file is read inside the handler. A check after the await would also pass if the
            // signal came before the write.
            QObject::connect(&controller, &LocaleController::changed, [&] {
                QFile stored(file);
                onDiskWhenPublished = stored.open(QIODevice::ReadOnly) && stored.readAll().contains("qavi.locale=en");
            });
            auto choosing = controller.setLanguage(AppLanguage::en);
            // Not yet on disk: not yet published.
            QCOMPARE(changed.count(), 0);
            test::await(std::move(choosing));
            QCOMPARE(changed.count(), 1);
            QVERIFY(onDiskWhenPublished);
            QCOMPARE(store.string(LocaleController::kPreferenceKey), std::optional<QString>(QStringLiteral("en")));
            // Choosing the current language again completes without a second signal, so the count
            // stays at 1.
            test::await(controller.setLanguage(AppLanguage::en));
            QCOMPARE(changed.count(), 1);
        }
        // The first store and controller are gone by now, so en can only have come from the file.
        PreferencesStore store(file);
        QCOMPARE(LocaleController(&store).language(), AppLanguage::en);
    }

    void aFailedWriteLeavesTheLanguage()
    {
        QTemporaryDir dir;
        // Puts a plain file where the store needs a directory, so writing blocked/p.ini must fail.
        // The negation means that replaceFileAtomically returns something false on success.
        QVERIFY(!replaceFileAtomically(dir.path() + u"/blocked", "x"));
        PreferencesStore store(dir.path() + u"/blocked/p.ini");
        LocaleController controller(&store);
        QSignalSpy changed(&controller, &LocaleController::changed);
        QCOMPARE(test::failureOf<PreferencesWriteError>(controller.setLanguage(AppLanguage::en)),
                 QStringLiteral("Could not save the preference qavi.locale"));
        QCOMPARE(controller.language(), AppLanguage::vi);
        QCOMPARE(changed.count(), 0);
    }

    void catalogueLookup()
    {
        QCOMPARE(lookupAppLocalizations(QLocale(QLocale::Vietnamese, QLocale::Vietnam)).localeName(), QStringLiteral("vi"));
        QCOMPARE(lookupAppLocalizations(u"vi_VN").localeName(), QStringLiteral("vi"));
        QCOMPARE(lookupAppLocalizations(u"en").localeName(), QStringLiteral("en"));
        // The lookup throws for a language without a catalogue, where the controller would fall
        // back to vi.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, lookupAppLocalizations(u"fr"));
        const AppLocalizations vi(AppLanguage::vi), en(AppLanguage::en);
        QCOMPARE(vi.appTitle(), QStringLiteral("Qavi BGM"));
        QCOMPARE(en.appTitle(), QStringLiteral("Qavi BGM"));
        QCOMPARE(vi.pick(u"Today", u"Hôm nay"), QStringLiteral("Hôm nay"));
        QCOMPARE(en.storageCapacityOverage(QStringLiteral("1.5 GB")),
                 QStringLiteral("Downloads and the playing track hold 1.5 GB over this limit. Delete downloads or raise the limit."));
        QCOMPARE(vi.storageCapacityOverage(QStringLiteral("1.5 GB")),
                 QStringLiteral("Bản tải và bài đang phát đang vượt giới hạn 1.5 GB. Hãy xoá bớt bản tải hoặc tăng giới hạn."));
    }
};

QAVI_TEST_GUILESS_MAIN(TestLocale)
#include "tst_locale.moc"
