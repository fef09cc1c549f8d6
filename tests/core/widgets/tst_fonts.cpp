#include "core/widgets/placeholder_page.h"
#include "support/test_main.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QTest>

// Without fonts every glyph renders as a box and nothing complains; this catches a machine that
// lacks them (fonts-dejavu-core) before a screen silently shows boxes.
class TestFonts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void vietnameseGlyphsAreCovered()
    {
        qavi::PlaceholderPage page(QStringLiteral("Đăng nhập"));
        const QFontMetrics metrics(page.font());
        QVERIFY(!QFontInfo(page.font()).family().isEmpty());
        const QString letters = QStringLiteral("ắằẳẵặấầẩẫậếềểễệốồổỗộớờởỡợứừửữựỳỷỹỵĐđƠơƯư");
        for (const QChar c : letters)
            QVERIFY2(metrics.inFont(c), qPrintable(QString(c)));
    }
};

QAVI_TEST_MAIN(TestFonts)
#include "tst_fonts.moc"
