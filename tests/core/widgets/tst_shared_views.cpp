/*
 * Checks the widgets and layout rules that screens share, from width breakpoints to cover art.
 * Static helpers are compared with numbers worked out by hand, and live widgets are driven with
 * mouse events and setters. The cover art test runs its own HTTPS server on loopback and counts
 * requests, which shows what is fetched and also what is not. Results that arrive through the
 * event loop, such as layout or downloads, are awaited with QTRY_COMPARE.
 */
#include "core/theme/app_theme.h"
#include "core/theme/breakpoints.h"
#include "core/widgets/content_bounds.h"
#include "core/widgets/cover_art.h"
#include "core/images/cover_image_loader.h"
#include "core/widgets/dialog_paragraph.h"
#include "core/widgets/equalizer.h"
#include "core/widgets/muted_message.h"
#include "core/widgets/seek_bar.h"
#include "core/widgets/taxonomy_chip.h"
#include "support/loopback_https.h"
#include "support/test_main.h"

#include <QApplication>
#include <QBuffer>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace qavi;

// Allows Breakpoint as the type of a data column.
Q_DECLARE_METATYPE(Breakpoint)

namespace {

// Encodes a one-colour picture in memory, so the server's answers need no files on disk.
QByteArray pngOf(QSize size, QColor color)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    // The buffer writes into bytes through this pointer, so bytes has to outlive it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file suffix to tell it from.
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

class TestSharedViews : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void breakpoints_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<Breakpoint>("breakpoint");
        // -1 stands for "no limit"; the test maps an absent optional to the same number.
        QTest::addColumn<int>("maxWidth");
        // The rows sit on both sides of each limit: 600 and 1024 already belong to the wider
        // class.
        QTest::newRow("599") << 599 << Breakpoint::compact << -1;
        QTest::newRow("600") << 600 << Breakpoint::medium << 900;
        QTest::newRow("1023") << 1023 << Breakpoint::medium << 900;
        QTest::newRow("1024") << 1024 << Breakpoint::expanded << 1120;
    }

    void breakpoints()
    {
        QFETCH(int, width);
        QFETCH(Breakpoint, breakpoint);
        QFETCH(int, maxWidth);
        QCOMPARE(breakpointForWidth(width), breakpoint);
        QCOMPARE(isWide(breakpoint), width >= 600);
        QCOMPARE(contentMaxWidth(breakpoint).value_or(-1), maxWidth);
    }

    void contentBoundsFollowTheWindow()
    {
        QWidget window;
        auto *child = new QWidget;
        // With nullopt the limit comes from the breakpoint of the width, as the two sizes below
        // show.
        auto *bounds = new ContentBounds(child, std::nullopt, &window);
        window.resize(500, 300);
        bounds->setGeometry(window.rect());
        window.show();
        // 500 is compact, which has no limit, so the child fills the window.
        QTRY_COMPARE(child->geometry(), QRect(0, 0, 500, 300));

        window.resize(1200, 300);
        bounds->setGeometry(window.rect());
        // 1200 is expanded with a limit of 1120; the remaining 80 is split, which leaves 40 on the
        // left.
        QTRY_COMPARE(child->geometry(), QRect(40, 0, 1120, 300));
        // An explicit limit works the same way: (1200 - 300) / 2 = 450.
        QCOMPARE(ContentBounds::boundedRect(QRect(0, 0, 1200, 10), 300), QRect(450, 0, 300, 10));
    }

    void seekBarClampsAndReports()
    {
        QCOMPARE(SeekBar::clampedProgress(1.7), 1.0);
        QCOMPARE(SeekBar::clampedProgress(-0.2), 0.0);
        // The thumb is 12 wide, so its left edge travels 300 - 12 = 288. Progress is clamped
        // first, so 1.7 ends there too, and 0.5 gives 144.
        QCOMPARE(SeekBar::thumbLeft(1.7, 300), 288.0);
        QCOMPARE(SeekBar::thumbLeft(0.0, 300), 0.0);
        QCOMPARE(SeekBar::thumbLeft(0.5, 300), 144.0);
        QCOMPARE(SeekBar::fractionAt(-5, 300), std::optional<double>(0.0));
        // A bar without width has no position to report; the empty result avoids a division by
        // zero.
        QCOMPARE(SeekBar::fractionAt(10, 0), std::nullopt);

        SeekBar bar;
        bar.resize(300, 12);
        bar.setShowThumb(true);
        // Showing the thumb makes the bar as tall as the thumb; without it the height is 4, as
        // checked at the end.
        QCOMPARE(bar.height(), SeekBar::kThumbSize);
        QSignalSpy seeks(&bar, &SeekBar::seekRequested);
        QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(150, 6));
        QCOMPARE(seeks.count(), 0); // not seekable: no reaction
        bar.setSeekable(true);
        QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(150, 6));
        // 150 of 300 is 0.5. takeFirst() also empties the spy, so the next one reads the drag's
        // signal and not this one.
        QCOMPARE(seeks.takeFirst().at(0).toDouble(), 0.5);
        // A drag is a move event whose changed button is none while the left one is held. Its x of
        // -5 lies outside the bar and must clamp to 0.
        QMouseEvent drag(QEvent::MouseMove, QPointF(-5, 6), bar.mapToGlobal(QPointF(-5, 6)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&bar, &drag);
        QCOMPARE(seeks.takeFirst().at(0).toDouble(), 0.0);
        bar.setShowThumb(false);
        QCOMPARE(bar.height(), 4);
    }

    void equalizerRunsOnlyWhilePlaying()
    {
        // Arguments are full height, bar index, phase and playing. Bar 0 is full at phase 0.5 and
        // at its lowest, 30 percent, at phase 0.
        QCOMPARE(Equalizer::barHeight(14, 0, 0.5, true), 14.0);
        QCOMPARE(Equalizer::barHeight(14, 0, 0.0, true), 14 * 0.3);
        QCOMPARE(Equalizer::barHeight(14, 5, 0.5, true), Equalizer::barHeight(14, 0, 0.5, true));
        // Bar 2 is shifted against bar 0 and peaks at phase 0.1. The tolerance absorbs
        // floating-point error.
        QVERIFY(qAbs(Equalizer::barHeight(10, 2, 0.1, true) - 10 * (0.3 + 0.7 * 1.0)) < 1e-9);

        Equalizer equalizer(4, 14);
        equalizer.show();
        QVERIFY(!equalizer.isAnimating());
        for (double h : equalizer.barHeights())
            QCOMPARE(h, 14 * 0.3);
        // Four bars of 3 and the three gaps of 2 between them: 18.
        QCOMPARE(equalizer.width(), 4 * 3 + 3 * 2);

        equalizer.setPlaying(true);
        QVERIFY(equalizer.isAnimating());
        // Hiding stops the animation but keeps the playing state, so show() resumes it without
        // another setPlaying().
        equalizer.hide();
        QVERIFY(!equalizer.isAnimating());
        equalizer.show();
        QVERIFY(equalizer.isAnimating());
        equalizer.setPlaying(false);
        QVERIFY(!equalizer.isAnimating());
    }

    void chipsLeaveTheSelectionToTheirOwner()
    {
        TaxonomyChip chip(QStringLiteral("Cà phê"));
        QSignalSpy taps(&chip, &TaxonomyChip::clicked);
        QTest::mouseClick(&chip, Qt::LeftButton);
        QCOMPARE(taps.count(), 1);
        // A plain checkable button would toggle itself on the click. The chip only reports the tap
        // and waits for its owner to call setSelected().
        QVERIFY(!chip.isSelected());
        chip.setSelected(true);
        QVERIFY(chip.isSelected());
        QVERIFY(chip.isCheckable());
        QCOMPARE(chip.height(), 36);
    }

    void mutedMessageWithAndWithoutAction()
    {
        MutedMessage message(QStringLiteral("<b>Nothing here</b>"));
        QCOMPARE(message.actionButton(), nullptr);
        int actions = 0;
        message.setAction(QStringLiteral("Retry"), [&actions] { ++actions; });
        QVERIFY(message.actionButton());
        QTest::mouseClick(message.actionButton(), Qt::LeftButton);
        QCOMPARE(actions, 1);
        // An empty label and callback take the button away again, so the accessor must return null
        // and not the old button.
        message.setAction({}, {});
        QCOMPARE(message.actionButton(), nullptr);

        DialogParagraph paragraph(QStringLiteral("Một đoạn văn bản dài để kiểm tra việc xuống dòng trong hộp thoại."));
        // The narrow width wraps the text into more lines, so it needs more height.
        QVERIFY(paragraph.heightForWidth(120) > paragraph.heightForWidth(1000));
        // The height includes the gap below, so it must exceed the gap even when the text hardly
        // wraps.
        QVERIFY(paragraph.heightForWidth(1000) > DialogParagraph::kGapAfter);
    }

    void captionsAreUpperCase_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("shown");
        QTest::newRow("latin") << "morning cafe" << "MORNING CAFE";
        QTest::newRow("diacritics") << "cà phê sáng" << "CÀ PHÊ SÁNG";
        // These letters lie outside ASCII and need Unicode case mapping.
        QTest::newRow("d with stroke") << "đêm nhạc ơi ưu" << "ĐÊM NHẠC ƠI ƯU";
    }

    void captionsAreUpperCase()
    {
        QFETCH(QString, caption);
        QFETCH(QString, shown);
        // A caption needs no picture, so the view works without a loader.
        CoverArt art(nullptr);
        art.setCaption(caption);
        QCOMPARE(art.displayedCaption(), shown);
    }

    void coverArtLoadsOnlyWhatItMay()
    {
        const auto tls = test::LoopbackTls::create();
        QHttpServer server;
        // The handler runs in this thread's event loop, so a plain counter is enough.
        int requests = 0;
        const QByteArray png = pngOf(QSize(40, 40), Qt::red);
        server.route(QStringLiteral("/art/<arg>"), [&](const QString &name) {
            // Counted before the name is looked at, so refused and missing pictures count too.
            ++requests;
            if (name == u"ok.png")
                return QHttpServerResponse("image/png", png);
            if (name == u"huge.png")
                return QHttpServerResponse("image/png", QByteArray(CoverImageLoader::kMaxBytes + 1024, 'x'));
            // One pixel over the limit in a tiny file, so the byte limit cannot be what refuses
            // it.
            if (name == u"wide.png")
                return QHttpServerResponse("image/png", pngOf(QSize(CoverImageLoader::kMaxDimension + 1, 2), Qt::blue));
            return QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound);
        });
        const quint16 port = test::listenHttps(server, tls);
        QVERIFY(port);
        CoverImageLoader loader;
        // Set before the first load, so that the loader accepts the loopback server's certificate.
        loader.setSslConfiguration(tls.clientConfiguration());

        CoverArt art(&loader);
        art.setSide(64);
        art.setCaption(QStringLiteral("Chill"));
        // Blank: the gradient, no request.
        art.setImageUrl(QStringLiteral("   "));
        QCOMPARE(art.shown(), CoverArt::Shown::fallback);
        // Plain http is never fetched.
        art.setImageUrl(QStringLiteral("http://127.0.0.1:%1/art/ok.png").arg(port));
        QCOMPARE(art.shown(), CoverArt::Shown::fallback);
        // Covers both addresses above: neither reached the server.
        QCOMPARE(requests, 0);

        art.setImageUrl(test::loopbackHttpsUrl(port, QStringLiteral("/art/ok.png")).toString());
        // Read before the event loop runs, so the answer cannot have arrived yet.
        QCOMPARE(art.shown(), CoverArt::Shown::loading);
        QTRY_COMPARE(art.shown(), CoverArt::Shown::image);
        QCOMPARE(requests, 1);

        // A missing, an oversized and an overly wide picture all end on the gradient; the picture
        // loaded before must not stay.
        for (const auto *name : {"/art/missing.png", "/art/huge.png", "/art/wide.png"}) {
            art.setImageUrl(test::loopbackHttpsUrl(port, QString::fromLatin1(name)).toString());
            QTRY_COMPARE(art.shown(), CoverArt::Shown::fallback);
        }

        // Loaded once: a second view of the same art asks nothing.
        const int before = requests;
        // A new view with the same loader: the loaded picture is kept by the loader, not by the
        // view.
        CoverArt again(&loader);
        again.setImageUrl(test::loopbackHttpsUrl(port, QStringLiteral("/art/ok.png")).toString());
        QTRY_COMPARE(again.shown(), CoverArt::Shown::image);
        QCOMPARE(requests, before);
    }
};

QAVI_TEST_THEMED_MAIN(TestSharedViews)

#include "tst_shared_views.moc"
