// Icons painted from code: the same picture is the same icon, so that screens that set or paint an
// icon again and again (a banner shown at each output return, a toggle painted at each repaint) add
// nothing to the pixmaps Qt keeps for icons.

#include "core/widgets/painted_icon.h"
#include "features/downloads/presentation/browse_kit.h"
#include "features/explore/presentation/explore_style.h"
#include "features/playback_host/presentation/widgets/host_glyphs.h"
#include "features/player/presentation/player_glyphs.h"
#include "features/schedule/presentation/schedule_style.h"
#include "support/process_usage.h"
#include "support/test_main.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <functional>

using namespace qavi;

using IconMaker = std::function<QIcon(const QColor &, int)>;
Q_DECLARE_METATYPE(IconMaker)

namespace {

// Each round sets two icons and paints them: a button's (as the play button changes its glyph) and
// a label's pixmap (as a banner shows its issue). Painted afresh, each round left about 2 KiB in
// the pixmap cache.
constexpr int kRounds = 2000;
constexpr qint64 kHeapGrowthKiB = 512;

} // namespace

class TestPaintedIcon : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theSamePictureIsTheSameIcon_data()
    {
        QTest::addColumn<IconMaker>("icon");
        QTest::newRow("player") << IconMaker([](const QColor &c, int size) { return glyphIcon(PlayerGlyph::play, c, size); });
        QTest::newRow("explore") << IconMaker([](const QColor &c, int size) { return exploreIcon(ExploreGlyph::bookmark, c, size); });
        QTest::newRow("browse") << IconMaker([](const QColor &c, int size) { return browseIcon(BrowseGlyph::download, c, size); });
        QTest::newRow("schedule")
            << IconMaker([](const QColor &c, int size) { return scheduleGlyphIcon(ScheduleGlyph::refresh, c, size); });
        QTest::newRow("host") << IconMaker([](const QColor &c, int size) { return hostGlyphIcon(HostGlyph::speaker, c, size); });
    }
    void theSamePictureIsTheSameIcon()
    {
        QFETCH(IconMaker, icon);
        const QColor gold(0xE8, 0xB9, 0x4A);
        const qint64 first = icon(gold, 18).cacheKey();
        QCOMPARE(icon(gold, 18).cacheKey(), first);
        QCOMPARE(icon(QColor(gold), 18).pixmap(18, 18).cacheKey(), icon(gold, 18).pixmap(18, 18).cacheKey());
        QVERIFY(icon(Qt::white, 18).cacheKey() != first);
        QVERIFY(icon(gold, 20).cacheKey() != first);
        QVERIFY(!icon(gold, 18).pixmap(18, 18).isNull());
    }

    void iconsSetAndPaintedAgainKeepNothing()
    {
        QPushButton button;
        button.resize(48, 48);
        button.setIconSize(QSize(18, 18));
        QLabel label;
        label.resize(24, 24);
        const auto round = [&](int n) {
            const QColor tone = n % 2 ? QColor(Qt::white) : QColor(0xE8, 0xB9, 0x4A);
            button.setIcon(glyphIcon(n % 2 ? PlayerGlyph::play : PlayerGlyph::pause, tone, 18));
            label.setPixmap(glyphIcon(PlayerGlyph::info, tone, 16).pixmap(16, 16));
            button.grab();
            label.grab();
        };
        for (int n = 0; n < 20; ++n)
            round(n);
        const int icons = paintedIconCount();
        const qint64 before = qavi::test::heapInUseKiB();
        for (int n = 0; n < kRounds; ++n)
            round(n);
        const qint64 growth = qavi::test::heapInUseKiB() - before;
        QVERIFY2(growth < kHeapGrowthKiB,
                 qPrintable(QStringLiteral("the heap grew by %1 KiB over %2 rounds").arg(growth).arg(kRounds)));
        QCOMPARE(paintedIconCount(), icons);
    }
};

QAVI_TEST_MAIN(TestPaintedIcon)
#include "tst_painted_icon.moc"
