/*
 * Provides the shared look of the browse screens: a style sheet, painted icons, progress and badge
 * drawing, and small widgets such as rows and headers. Styling hangs on the dynamic property
 * "role", which the factories and widgets set and the style sheet selects on, so a role changed
 * later needs the widget polished again. Ring and badge drawing are free functions that the
 * widgets call from their paint events and that also accept another painter. Back handling works
 * apart from the widgets, through an event filter on the application.
 */
#include "features/downloads/presentation/browse_kit.h"

#include "features/player/presentation/player_glyphs.h"

#include "core/theme/app_theme.h"
#include "core/widgets/cover_art.h"
#include "core/widgets/painted_icon.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

#include <optional>
#include <utility>

namespace qavi {

QString browseStyleSheet()
{
    // The @ words are placeholders, not Qt syntax, and must be replaced by withColourTokens()
    // before the sheet is applied. Selectors with a role match only widgets whose property has
    // exactly that text.
    QString sheet = QStringLiteral(R"(
QLabel[role="screenTitle"] { color: @text; font-size: 26px; font-weight: 700; }
QLabel[role="sectionTitle"] { color: @text; font-size: 20px; font-weight: 700; }
QLabel[role="rowTitle"] { color: @text; font-size: 14px; font-weight: 600; }
QLabel[role="rowSubtitle"] { color: @muted; font-size: 12px; }
QLabel[role="rowWarning"] { color: @error; font-size: 12px; font-weight: 600; }
QLabel[role="muted"] { color: @muted; font-size: 13px; }
QLabel[role="usage"] { color: @light; font-size: 13px; font-weight: 600; }
QLabel[role="count"] { color: @muted; font-size: 14px; font-weight: 600; }
QLabel[role="index"] { color: @muted; font-size: 13px; font-weight: 600; }
QLabel[role="duration"] { color: @muted; font-size: 12px; }
QLabel[role="heroTitle"] { color: @text; font-size: 24px; font-weight: 700; }
QLabel[role="heroSubtitle"] { color: @light; font-size: 14px; }
QLabel[role="heroCount"] { color: @muted; font-size: 13px; font-weight: 600; }
QFrame[role="row"] { background: transparent; border: 1px solid transparent; border-radius: 12px; }
QFrame[role="row"][tappable="true"]:hover { background: @raised; border-color: @border; }
QFrame[role="row"]:focus { border-color: @primary; }
QFrame[role="categoryRow"] { background: @raised; border: 1px solid @border; border-radius: 14px; }
QFrame[role="categoryRow"]:hover, QFrame[role="categoryRow"]:focus { border-color: @primary; }
QFrame[role="row"] QLabel, QFrame[role="categoryRow"] QLabel { background: transparent; border: none; }
QToolButton[role="icon"] { background: transparent; border: none; border-radius: 18px; padding: 4px; }
QToolButton[role="icon"]:hover, QToolButton[role="icon"]:focus { background: @raised; }
QPushButton[role="primary"] { background: @primary; color: @ink; border: none; border-radius: 18px;
                              padding: 11px 22px; font-size: 14px; font-weight: 700; }
QPushButton[role="primary"]:hover, QPushButton[role="primary"]:focus { background: @primaryLight; }
QPushButton[role="text"] { background: transparent; color: @primary; border: none; padding: 8px 12px; font-weight: 600; }
QPushButton[role="text"]:hover, QPushButton[role="text"]:focus { text-decoration: underline; }
QLineEdit[role="search"] { background: @raised; color: @text; border: 1px solid @border; border-radius: 19px;
                           padding: 9px 14px; font-size: 15px; selection-background-color: @primary; }
QLineEdit[role="search"]:focus { border-color: @primary; }
QComboBox { background: @surface; color: @light; border: 1px solid @border; border-radius: 15px;
            padding: 5px 14px; font-size: 13px; font-weight: 600; }
QComboBox:hover, QComboBox:focus { border-color: @primary; }
QComboBox::drop-down { border: none; width: 18px; }
QComboBox QAbstractItemView { background: @raised; color: @text; selection-background-color: @primaryTint;
                              selection-color: @primary; border: 1px solid @border; }
QTabBar { background: transparent; }
QTabBar::tab { background: transparent; color: @muted; padding: 10px 18px; font-size: 14px; font-weight: 600;
               border: none; border-bottom: 2px solid transparent; }
QTabBar::tab:selected { color: @text; border-bottom: 2px solid @primary; }
QTabBar::tab:hover { color: @light; }
QScrollArea { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: @border; border-radius: 3px; min-height: 36px; }
QScrollBar::handle:vertical:hover { background: @muted; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0px; width: 0px; border: none; background: transparent; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QScrollArea > QWidget > QWidget { background: transparent; }
)");
    // An alpha of 36 out of 255 is about 14 percent, a light wash behind the selected entry of a
    // combo box list.
    QColor primaryTint = AppTheme::kPrimary;
    primaryTint.setAlpha(36);
    // The tint is written with HexArgb because the plain name() leaves the alpha out and would
    // give the solid primary colour.
    return AppTheme::withColourTokens(sheet, {
                                                 {"@primaryTint", primaryTint.name(QColor::HexArgb)},
                                                 {"@primaryLight", AppTheme::kPrimary.lighter(112).name()},
                                             });
}

namespace {

// Clears the brush as well, so that ellipses and paths drawn next stay outlines even after a
// fill().
void stroke(QPainter &p, const QColor &color, qreal width = 2.0)
{
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

// Drops the pen, so a filled shape keeps its exact size instead of growing by half a stroke on
// each side.
void fill(QPainter &p, const QColor &color)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
}

// The glyphs the player's controls also show are the player's own, so both look alike.
std::optional<PlayerGlyph> playerGlyphFor(BrowseGlyph glyph)
{
    switch (glyph) {
    case BrowseGlyph::chevron:
        return PlayerGlyph::chevronRight;
    case BrowseGlyph::download:
        return PlayerGlyph::download;
    case BrowseGlyph::retry:
    case BrowseGlyph::refresh:
        return PlayerGlyph::refresh;
    case BrowseGlyph::play:
        return PlayerGlyph::play;
    case BrowseGlyph::shuffle:
        return PlayerGlyph::shuffle;
    default:
        return std::nullopt;
    }
}

// Draws in a square of 24 by 24 units, and the caller scales the painter to the wanted size.
// Glyphs shared with the player are handled first and never reach the second switch, so a new
// glyph needs a case in one of the two or it paints nothing.
void paintBrowseGlyph(QPainter &p, BrowseGlyph glyph, const QColor &color)
{
    if (const auto shared = playerGlyphFor(glyph)) {
        paintGlyph(p, QRectF(0, 0, 24, 24), *shared, color);
        return;
    }
    switch (glyph) {
    case BrowseGlyph::back: {
        stroke(p, color, 2.2);
        QPainterPath path;
        path.moveTo(14.5, 5.5);
        path.lineTo(8, 12);
        path.lineTo(14.5, 18.5);
        p.drawPath(path);
        break;
    }
    case BrowseGlyph::playlist: {
        stroke(p, color);
        p.drawLine(QPointF(3, 6), QPointF(16, 6));
        p.drawLine(QPointF(3, 11), QPointF(16, 11));
        p.drawLine(QPointF(3, 16), QPointF(11, 16));
        fill(p, color);
        QPainterPath head;
        head.moveTo(15, 13);
        head.lineTo(21, 16.5);
        head.lineTo(15, 20);
        head.closeSubpath();
        p.drawPath(head);
        break;
    }
    case BrowseGlyph::album:
        stroke(p, color);
        p.drawEllipse(QRectF(3, 3, 18, 18));
        fill(p, color);
        p.drawEllipse(QRectF(9.5, 9.5, 5, 5));
        break;
    case BrowseGlyph::person:
        stroke(p, color);
        p.drawEllipse(QRectF(8, 3.5, 8, 8));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
        // this is the upper half of the ellipse. Its box reaches down to 27.5, but the arc ends at
        // the middle, 20.5, inside the 24 units.
        p.drawArc(QRectF(4, 13.5, 16, 14), 0, 180 * 16);
        break;
    case BrowseGlyph::note:
        stroke(p, color);
        p.drawLine(QPointF(10, 17), QPointF(10, 4));
        p.drawLine(QPointF(10, 4), QPointF(18, 6.5));
        fill(p, color);
        p.drawEllipse(QRectF(4, 14.5, 7, 5.5));
        break;
    case BrowseGlyph::downloaded: {
        fill(p, color);
        p.drawEllipse(QRectF(2, 2, 20, 20));
        // The tick is drawn over the disc in the background colour, so it looks cut out of it.
        stroke(p, AppTheme::kBackgroundBottom, 2.4);
        QPainterPath tick;
        tick.moveTo(7.5, 12.5);
        tick.lineTo(10.5, 15.5);
        tick.lineTo(16.5, 9);
        p.drawPath(tick);
        break;
    }
    case BrowseGlyph::trash:
        stroke(p, color, 1.9);
        p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
        p.drawLine(QPointF(9.5, 6.5), QPointF(10, 3.5));
        p.drawLine(QPointF(10, 3.5), QPointF(14, 3.5));
        p.drawLine(QPointF(14, 3.5), QPointF(14.5, 6.5));
        p.drawRoundedRect(QRectF(6, 6.5, 12, 14), 2, 2);
        p.drawLine(QPointF(10, 10), QPointF(10, 17));
        p.drawLine(QPointF(14, 10), QPointF(14, 17));
        break;
    case BrowseGlyph::search:
        stroke(p, color, 2.2);
        p.drawEllipse(QRectF(4, 4, 12, 12));
        p.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
        break;
    case BrowseGlyph::remove:
        stroke(p, color, 2);
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.drawLine(QPointF(8, 12), QPointF(16, 12));
        break;
    default:
        break;
    }
}

QPixmap glyphPixmap(BrowseGlyph glyph, const QColor &color, int size)
{
    // The pixmap holds physical pixels: size 22 at a ratio of 2 gives 44 by 44. Without an
    // application object the ratio falls back to 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    // From here the painter works in logical pixels, so the scale below uses size alone;
    // multiplying by the ratio again would draw the glyph too large.
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, so it is cleared before painting, and the transparent
    // fill also gives it an alpha channel.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 24.0, size / 24.0);
    paintBrowseGlyph(p, glyph, color);
    return pixmap;
}

QIcon paintIcon(BrowseGlyph glyph, const QColor &color, int size)
{
    QIcon icon;
    icon.addPixmap(glyphPixmap(glyph, color, size), QIcon::Normal);
    // The disabled state gets its own pixmap at 35 percent opacity; otherwise Qt would derive one
    // through the widget style.
    QColor dim = color;
    dim.setAlphaF(0.35);
    icon.addPixmap(glyphPixmap(glyph, dim, size), QIcon::Disabled);
    return icon;
}

} // namespace

QIcon browseIcon(BrowseGlyph glyph, const QColor &color, int size)
{
    // The lambda captures the parameters by reference, so it may be run only during this call.
    return paintedIcon(PaintedIconFamily::browse, static_cast<int>(glyph), color, size,
                       [&] { return paintIcon(glyph, color, size); });
}

QLabel *makeBrowseLabel(const QString &role, const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Set before the text, because the default format guesses: a track title containing tags would
    // otherwise be rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setProperty("role", role);
    return label;
}

QToolButton *makeIconButton(BrowseGlyph glyph, const QColor &color, const QString &tooltip, QWidget *parent, int size)
{
    auto *button = new QToolButton(parent);
    button->setProperty("role", QStringLiteral("icon"));
    // The icon stays at 22 pixels whatever the size argument, which sets only the side of the
    // clickable square.
    button->setIcon(browseIcon(glyph, color, 22));
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(size, size);
    button->setToolTip(tooltip);
    // The button shows no text, so the tooltip is also what a screen reader announces.
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    return button;
}

ProgressRing::ProgressRing(int side, QWidget *parent) : QWidget(parent), m_side(side)
{
    setFixedSize(side, side);
    // Twelve degrees every 40 ms make 30 steps and one turn in 1.2 seconds.
    m_turn.setInterval(40);
    connect(&m_turn, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 12) % 360;
        update();
    });
    setAccessibleName(QStringLiteral("progress"));
}

void ProgressRing::setProgress(std::optional<double> progress)
{
    // Clamped before the comparison, so a report of 1.2 after 1.0 counts as no change and causes
    // no repaint. No value means unknown progress and a turning arc.
    if (progress)
        progress = std::clamp(*progress, 0.0, 1.0);
    if (progress == m_progress)
        return;
    m_progress = progress;
    updateTimer();
    update();
}

void ProgressRing::updateTimer()
{
    // The timer runs only while the ring is visible and the progress unknown, so hidden or
    // determinate rings do not wake the event loop.
    if (!m_progress && isVisible())
        m_turn.start();
    else
        m_turn.stop();
}

void ProgressRing::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A ring given its progress before being shown has no running timer yet, so the decision is
    // made again here.
    updateTimer();
}

void ProgressRing::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_turn.stop();
}

// Draws a full dim circle and over it either the finished share or, without progress, an arc of
// 100 degrees turned by the angle. The angle, in degrees, is ignored when progress is known.
void paintProgressRing(QPainter &p, const QRectF &bounds, std::optional<double> progress, int angle)
{
    // The painter belongs to the caller, so its pen, brush and render hints are put back at the
    // end.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    const qreal side = std::min(bounds.width(), bounds.height());
    const qreal width = std::max(2.0, side / 9.0);
    const QRectF square(bounds.center().x() - side / 2, bounds.center().y() - side / 2, side, side);
    // The stroke is centred on its path, so an inset by a full stroke width leaves half a width
    // free outside. A side of 36 gives a width of 4 and a circle of 28.
    const QRectF box = square.adjusted(width, width, -width, -width);
    p.setPen(QPen(AppTheme::kBorderDim, width));
    p.drawEllipse(box);
    p.setPen(QPen(AppTheme::kPrimary, width, Qt::SolidLine, Qt::RoundCap));
    if (progress) {
        const double shown = std::clamp(*progress, 0.0, 1.0);
        // The arc starts at twelve o'clock and the negative span runs clockwise: 0.25 gives -1440
        // sixteenths, a quarter turn. At zero only the dim circle is shown.
        if (shown > 0)
            p.drawArc(box, 90 * 16, int(-360 * 16 * shown));
    } else {
        // Negated because positive angles run anticlockwise, so a growing angle turns the arc
        // clockwise.
        p.drawArc(box, -angle * 16, 100 * 16);
    }
    p.restore();
}

void paintDownloadedBadge(QPainter &p, const QRectF &bounds)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(bounds.width(), bounds.height());
    // In bounds that are not square, the badge is a circle on the shorter side, centred.
    const QRectF circle(bounds.center().x() - side / 2, bounds.center().y() - side / 2, side, side);
    p.setPen(Qt::NoPen);
    p.setBrush(AppTheme::kSecondary);
    p.drawEllipse(circle);
    // The mark takes two thirds of the badge.
    const qreal mark = side * 0.66;
    const QRectF box(circle.left() + (side - mark) / 2, circle.top() + (side - mark) / 2, mark, mark);
    // The line is a tenth of the side but at least 1.6, a floor that takes effect for badges under
    // 16 pixels.
    p.setPen(QPen(AppTheme::kBackgroundBottom, std::max(1.6, side / 10.0), Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin));
    QPainterPath tick;
    // The points are fractions of the mark's box, so the tick keeps its shape at any badge size.
    tick.moveTo(box.left() + mark * 0.12, box.top() + mark * 0.52);
    tick.lineTo(box.left() + mark * 0.40, box.top() + mark * 0.78);
    tick.lineTo(box.left() + mark * 0.88, box.top() + mark * 0.24);
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
    p.restore();
}

void ProgressRing::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintProgressRing(p, QRectF(rect()), m_progress, m_angle);
}

DownloadedBadge::DownloadedBadge(int side, QWidget *parent) : QWidget(parent), m_side(side)
{
    setFixedSize(side, side);
}

void DownloadedBadge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintDownloadedBadge(p, QRectF(rect()));
}

QWidget *makeLoadingPanel(QWidget *parent)
{
    auto *panel = new QWidget(parent);
    auto *layout = new QVBoxLayout(panel);
    auto *ring = new ProgressRing(36, panel);
    ring->setObjectName(QStringLiteral("LoadingRing"));
    // With stretches of 1 above and 2 below, a third of the free height lies above the ring, which
    // puts it higher than the centre.
    layout->addStretch(1);
    layout->addWidget(ring, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    return panel;
}

BrowseRow::BrowseRow(QWidget *parent) : QFrame(parent)
{
    setProperty("role", QStringLiteral("row"));
    setProperty("tappable", true);
    setMinimumHeight(56);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(10, 8, 10, 8);
    m_layout->setSpacing(14);
    m_leadingSlot = new QWidget(this);
    auto *slotLayout = new QHBoxLayout(m_leadingSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    // Hidden until setLeading(), because a box layout gives a hidden widget neither room nor
    // spacing, so rows without a leading widget start at the margin.
    m_leadingSlot->hide();
    m_layout->addWidget(m_leadingSlot);
    auto *texts = new QWidget(this);
    auto *textLayout = new QVBoxLayout(texts);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(3);
    m_title = makeBrowseLabel(QStringLiteral("rowTitle"), QString(), texts);
    m_subtitle = makeBrowseLabel(QStringLiteral("rowSubtitle"), QString(), texts);
    m_subtitle->hide();
    textLayout->addStretch(1);
    textLayout->addWidget(m_title);
    textLayout->addWidget(m_subtitle);
    textLayout->addStretch(1);
    // Ignoring the size hint keeps a long title from widening the row; the text column takes the
    // remaining width and elide() cuts the text to it.
    texts->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_layout->addWidget(texts, 1);
    m_trailingAt = m_layout->count();
}

void BrowseRow::setLeading(QWidget *leading)
{
    // The slot becomes the parent and so owns the widget. A second call adds another one beside
    // the first instead of replacing it.
    leading->setParent(m_leadingSlot);
    m_leadingSlot->layout()->addWidget(leading);
    m_leadingSlot->show();
}

void BrowseRow::setTitle(const QString &title)
{
    // The full text is kept apart because the label holds only the shortened one, from which a
    // wider row could not recover the rest.
    m_fullTitle = title;
    elide();
}

void BrowseRow::setSubtitle(const QString &subtitle, bool warning)
{
    m_fullSubtitle = subtitle;
    m_warning = warning;
    // Without a subtitle the label takes no room, and the stretches around the texts centre the
    // title alone.
    m_subtitle->setVisible(!subtitle.isEmpty());
    const QString role = warning ? QStringLiteral("rowWarning") : QStringLiteral("rowSubtitle");
    // A style sheet does not notice a changed property by itself, so the label is polished again
    // to take the new colour and weight. This is skipped when the role stays the same, as in
    // repeated updates.
    if (m_subtitle->property("role").toString() != role) {
        m_subtitle->setProperty("role", role);
        m_subtitle->style()->unpolish(m_subtitle);
        m_subtitle->style()->polish(m_subtitle);
    }
    elide();
}

void BrowseRow::addTrailing(QWidget *widget)
{
    m_layout->addWidget(widget, 0, Qt::AlignVCenter);
}

void BrowseRow::setTappable(bool tappable)
{
    m_tappable = tappable;
    // The hover rule of the style sheet selects on this property, hence the new polish below. The
    // focus policy is left as it was, so an inactive row can still receive the keyboard focus.
    setProperty("tappable", tappable);
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    style()->unpolish(this);
    style()->polish(this);
}

QString BrowseRow::title() const
{
    return m_fullTitle;
}

QString BrowseRow::subtitle() const
{
    return m_fullSubtitle;
}

void BrowseRow::mouseReleaseEvent(QMouseEvent *event)
{
    // Acts on release and only inside the row, so a user can cancel a press by dragging away
    // before letting go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_tappable) {
        Q_EMIT activated();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void BrowseRow::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
        m_tappable) {
        Q_EMIT activated();
        return;
    }
    // Other keys, and the activation keys on an inactive row, go to the base class, which lets
    // them travel on to the parent.
    QFrame::keyPressEvent(event);
}

void BrowseRow::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    elide();
}

void BrowseRow::elide()
{
    // The width is that of the text column, shared by both labels. Before the first layout it may
    // be tiny, so 40 pixels is the least the texts are cut to; a later resize cuts them again from
    // the full strings.
    const int width = std::max(40, m_title->parentWidget()->width());
    m_title->setText(m_title->fontMetrics().elidedText(m_fullTitle, Qt::ElideRight, width));
    m_subtitle->setText(m_subtitle->fontMetrics().elidedText(m_fullSubtitle, Qt::ElideRight, width));
}

CoverArt *makeCover(CoverImageLoader *covers, int side, qreal radius, CoverGradient gradient,
                    const std::optional<QString> &imageUrl, QWidget *parent)
{
    auto *art = new CoverArt(covers, parent);
    art->setSide(side);
    art->setFixedSize(side, side);
    art->setRadius(radius);
    art->setGradient(gradient);
    // Without a URL no image is requested, and the cover has just the gradient set above.
    if (imageUrl)
        art->setImageUrl(*imageUrl);
    return art;
}

SectionHeader::SectionHeader(const QString &title, const QString &backTooltip, QWidget *parent) : QWidget(parent)
{
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    m_back = makeIconButton(BrowseGlyph::back, AppTheme::kText, backTooltip, this);
    m_back->setObjectName(QStringLiteral("BackButton"));
    m_title = makeBrowseLabel(QStringLiteral("sectionTitle"), title, this);
    // A long title does not force the header wider; unlike a row's title it is not shortened with
    // an ellipsis, so title() can read the label back.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_layout->addWidget(m_back);
    m_layout->addWidget(m_title, 1);
    connect(m_back, &QToolButton::clicked, this, &SectionHeader::back);
}

void SectionHeader::setTitle(const QString &title)
{
    m_title->setText(title);
}

QString SectionHeader::title() const
{
    return m_title->text();
}

void SectionHeader::addTrailing(QWidget *widget)
{
    // The title takes all spare width, so added widgets line up at the right edge in the order of
    // the calls.
    m_layout->addWidget(widget);
}

namespace {

// Watches the whole application for the back mouse button and back keys, and runs the handler when
// the press goes to the scope or a widget inside it. As a child of the scope it is deleted with
// it, which also removes the filter.
class SystemBackFilter : public QObject {
public:
    SystemBackFilter(QWidget *scope, std::function<bool()> handler)
        : QObject(scope), m_scope(scope), m_handler(std::move(handler))
    {
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Every event of the application passes through here, so the other types leave before any
        // further work.
        if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::KeyPress)
            return false;
        auto *widget = qobject_cast<QWidget *>(watched);
        // A press is also delivered to the window object, which is not a widget; skipping that
        // keeps one press from being handled there first. A hidden scope does not react, and
        // neither do separate windows such as dialogs, since isAncestorOf() looks only within one
        // window.
        if (!widget || !m_scope || !m_scope->isVisible() || (widget != m_scope && !m_scope->isAncestorOf(widget)))
            return false;
        bool back = false;
        if (event->type() == QEvent::MouseButtonPress)
            back = static_cast<QMouseEvent *>(event)->button() == Qt::BackButton;
        else {
            const auto *key = static_cast<QKeyEvent *>(event);
            // The modifiers must be exactly Alt, so Ctrl+Alt+Left does not go back, while the
            // dedicated back key counts with any modifiers.
            back = (key->key() == Qt::Key_Left && key->modifiers() == Qt::AltModifier) || key->key() == Qt::Key_Back;
        }
        // True from the handler consumes the press; false lets it continue to the widget. A press
        // nobody accepts then moves up through the parents and can ask the handler again, so a
        // handler that declines should change nothing.
        return back && m_handler();
    }

private:
    QPointer<QWidget> m_scope;
    std::function<bool()> m_handler;
};

} // namespace

void interceptSystemBack(QWidget *scope, std::function<bool()> handler)
{
    // The handler must not be empty, since calling an empty std::function throws. Qt asks the
    // filter installed last first, so with nested scopes the later call has precedence.
    if (qApp)
        qApp->installEventFilter(new SystemBackFilter(scope, std::move(handler)));
}

} // namespace qavi
