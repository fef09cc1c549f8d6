/*
 * Checks that the theme draws text with the bundled Montserrat faces and that those faces suffice.
 * The theme is applied once to the running application; the tests then ask Qt which font it
 * resolved, which styles are registered and whether glyphs exist.
 */
#include "core/theme/app_theme.h"
#include "support/test_main.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QTest>

using namespace qavi;

class TestAppTheme : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QTest runs this once before the tests; the application font compared below depends on it.
    void initTestCase() { AppTheme::apply(*qApp); }

    void theBundledFontIsUsed_data()
    {
        QTest::addColumn<int>("weight");
        QTest::addColumn<QString>("style");
        QTest::newRow("regular") << 400 << "Regular";
        QTest::newRow("medium") << 500 << "Medium";
        QTest::newRow("semibold") << 600 << "SemiBold";
        QTest::newRow("bold") << 700 << "Bold";
        QTest::newRow("extrabold") << 800 << "ExtraBold";
    }

    void theBundledFontIsUsed()
    {
        QFETCH(int, weight);
        QFETCH(QString, style);
        QVERIFY(AppTheme::loadBundledFonts());
        // Each weight comes from its own file, not a synthesised or fallback face.
        const QFontInfo info(AppTheme::font(14, weight));
        QCOMPARE(info.family(), QStringLiteral("Montserrat"));
        QCOMPARE(info.styleName(), style);
        QCOMPARE(QFontInfo(qApp->font()).family(), QStringLiteral("Montserrat"));
    }

    void onlyTheWeightsInUseAreRegistered()
    {
        QVERIFY(AppTheme::loadBundledFonts());
        QStringList styles = QFontDatabase::styles(QStringLiteral("Montserrat"));
        // The expected list is alphabetical, so sorting keeps the comparison independent of the
        // order in which Qt reports styles.
        styles.sort();
        QCOMPARE(styles, (QStringList{QStringLiteral("Bold"), QStringLiteral("ExtraBold"), QStringLiteral("Medium"),
                                      QStringLiteral("Regular"), QStringLiteral("SemiBold")}));
    }

    void vietnameseTextNeedsNoFallback()
    {
        const QString sample = QStringLiteral("Đang phát nhạc nền – Tiếng Việt ở quán cà phê");
        QFontDatabase::WritingSystem system = QFontDatabase::Vietnamese;
        QVERIFY(QFontDatabase::writingSystems(QStringLiteral("Montserrat")).contains(system));
        const QFontMetrics metrics(AppTheme::font());
        // One QChar is a whole code point here because the sample stays within the Basic
        // Multilingual Plane; a surrogate pair would be split.
        for (const QChar c : sample)
            QVERIFY2(metrics.inFontUcs4(c.unicode()), qPrintable(QString(c)));
    }
};

QAVI_TEST_MAIN(TestAppTheme)
#include "tst_app_theme.moc"
