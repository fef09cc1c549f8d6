/*
 * Supplies the look of the schedule UI: a Qt style sheet, labels tagged for it, and small vector
 * glyphs. The sheet picks widgets by dynamic properties such as role, card and banner, so a widget
 * gets its styling by carrying the right property value rather than through a class of its own.
 * Glyphs all come from one painting routine, which the icon builder runs on off-screen pixmaps and
 * the glyph widget runs directly in its paint event. The eliding label keeps its complete text
 * apart from the shown text and recomputes the latter whenever text, width, font or style changes.
 */
#include "features/schedule/presentation/schedule_style.h"

#include "core/theme/app_theme.h"
#include "core/widgets/painted_icon.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QEvent>
#include <QPixmap>

#include <utility>

namespace qavi {

// Builds the sheet on each call by handing the template and four derived colours to the theme.
// Words starting with @ are placeholders, not Qt syntax, so the template can't be used as a style
// sheet before they are replaced.
QString scheduleStyleSheet()
{
    // Order and specificity matter here. "QFrame[card] QLabel" outranks a plain "QLabel[role]"
    // rule and clears background and border, which is why the day chip is styled a second time
    // with the card selector in front; without that rule a chip inside a card would lose its fill.
    QString sheet = QStringLiteral(R"(
QLabel[role="screenTitle"] { color: @text; font-size: 26px; font-weight: 700; }
QLabel[role="cardTitle"] { color: @text; font-size: 16px; font-weight: 600; }
QLabel[role="slotTimes"] { color: @text; font-size: 20px; font-weight: 700; }
QLabel[role="note"] { color: @light; font-size: 13px; }
QLabel[role="muted"] { color: @muted; font-size: 13px; }
QLabel[role="caption"] { color: @muted; font-size: 12px; }
QLabel[role="error"] { color: @error; font-size: 13px; font-weight: 600; }
QLabel[role="overnight"] { color: @secondary; font-size: 12px; font-weight: 600; }
QLabel[role="channel"] { color: @text; font-size: 14px; font-weight: 600; }
QLabel[role="channelMissing"] { color: @error; font-size: 14px; font-weight: 600; }
QLabel[role="source"] { color: @muted; font-size: 12px; }
QLabel[role="zone"] { color: @primary; font-size: 13px; font-weight: 600; }
QLabel[role="sheetTitle"] { color: @text; font-size: 20px; font-weight: 700; }
QLabel[role="fieldLabel"] { color: @muted; font-size: 12px; font-weight: 600; }
QLabel[role="fieldValue"] { color: @text; font-size: 28px; font-weight: 700; }
QLabel[role="dayChip"] { color: @ink; background: @primary; border-radius: 9px; padding: 2px 8px;
                         font-size: 11px; font-weight: 700; }
QLabel[role="emptyBadge"] { color: @muted; background: @surface; border: 1px solid @border; border-radius: 9px;
                            padding: 2px 8px; font-size: 11px; font-weight: 700; }
QFrame[card="true"] { background: @raised; border: 1px solid @border; border-radius: 14px; }
QFrame[card="true"]:hover { border-color: @primaryDim; }
QFrame[card="true"] QLabel { background: transparent; border: none; }
QFrame[card="true"] QLabel[role="dayChip"] { color: @primary; background: @primaryChip; border: 1px solid @primaryDim;
                                             border-radius: 9px; padding: 2px 8px; font-size: 11px; font-weight: 700; }
QFrame[banner="true"] { background: @primaryTint; border: 1px solid @primary; border-radius: 12px; }
QFrame[banner="true"] QLabel { background: transparent; border: none; }
QFrame[notice="true"] { background: @raised; border: 1px solid @border; border-radius: 14px; }
QFrame[notice="true"] QLabel { background: transparent; border: none; }
QPushButton[role="primary"] { background: @primary; color: @ink; border: none; border-radius: 12px;
                              padding: 13px 16px; font-size: 15px; font-weight: 700; }
QPushButton[role="primary"]:hover, QPushButton[role="primary"]:focus { background: @primaryHover; }
QPushButton[role="primary"]:disabled { background: @border; color: @muted; }
QPushButton[role="secondary"] { background: @surface; color: @text; border: 1px dashed @border; border-radius: 12px;
                                padding: 12px 14px; font-size: 14px; font-weight: 600; }
QPushButton[role="secondary"]:hover, QPushButton[role="secondary"]:focus { border-color: @primary; color: @primary; }
QPushButton[role="text"] { background: transparent; color: @primary; border: none; padding: 6px 8px; font-weight: 700; }
QPushButton[role="text"]:hover, QPushButton[role="text"]:focus { text-decoration: underline; }
QPushButton[role="danger"] { background: @error; color: @ink; border: none; border-radius: 10px;
                             padding: 10px 16px; font-size: 14px; font-weight: 700; }
QPushButton[role="quiet"] { background: transparent; color: @light; border: 1px solid @border; border-radius: 10px;
                            padding: 10px 16px; font-size: 14px; font-weight: 600; }
QPushButton[role="dayChoice"] { background: @surface; color: @light; border: 1px solid @border; border-radius: 17px;
                                min-width: 44px; min-height: 34px; font-size: 13px; font-weight: 700; }
QPushButton[role="dayChoice"]:checked { background: @primary; color: @ink; border-color: @primary; }
QPushButton[role="dayChoice"]:hover { border-color: @primary; }
QToolButton[role="icon"] { background: transparent; border: none; border-radius: 18px; padding: 6px; }
QToolButton[role="icon"]:hover, QToolButton[role="icon"]:focus { background: @surface; }
QToolButton[role="icon"]::menu-indicator { image: none; width: 0px; }
QMenu { background: @raised; color: @text; border: 1px solid @border; border-radius: 10px; padding: 6px; }
QMenu::item { padding: 8px 18px; border-radius: 6px; font-size: 14px; }
QMenu::item:selected { background: @surface; }
QMenu::item:disabled { color: @muted; }
QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
)");
    // The tints are the primary colour at reduced opacity: alpha 30 of 255 is about 12%, 120 about
    // 47% and 38 about 15%. Whatever lies behind them shows through.
    QColor primaryTint = AppTheme::kPrimary;
    primaryTint.setAlpha(30);
    QColor primaryDim = AppTheme::kPrimary;
    primaryDim.setAlpha(120);
    QColor primaryChip = AppTheme::kPrimary;
    primaryChip.setAlpha(38);
    // HexArgb is needed to keep the alpha: the tint's 30 becomes the leading 1e in #1eRRGGBB,
    // while a plain name() would drop it and give a solid colour. The hover shade is opaque, so
    // the short form is enough. All four names begin with @primary, itself a token, so in a
    // textual replacement the longer names have to go first.
    return AppTheme::withColourTokens(sheet, {
                                                 {"@primaryChip", primaryChip.name(QColor::HexArgb)},
                                                 {"@primaryTint", primaryTint.name(QColor::HexArgb)},
                                                 {"@primaryDim", primaryDim.name(QColor::HexArgb)},
                                                 {"@primaryHover", AppTheme::kPrimary.lighter(112).name()},
                                             });
}

// The label belongs to the parent; with a null parent the caller must delete it. Plain text format
// makes markup in the text appear literally instead of being rendered. The role has to match a
// selector in the sheet, and changing it once the label has been styled needs a re-polish to show.
QLabel *makeScheduleLabel(const QString &role, const QString &text, QWidget *parent, bool wrap)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(wrap);
    label->setProperty("role", role);
    return label;
}

// Draws a glyph in grid coordinates scaled to the shorter side of the box, so it keeps its
// proportions in a box that isn't square. The painter's state is saved first and restored at the
// end, which lets the cases change pen and brush freely.
void paintScheduleGlyph(QPainter &painter, const QRectF &box, ScheduleGlyph glyph, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = qMin(box.width(), box.height());
    const QPointF c = box.center();
    // A 24-unit design grid centred in the box.
    auto p = [&](qreal x, qreal y) { return QPointF(c.x() + (x - 12) * s / 24, c.y() + (y - 12) * s / 24); };
    // Maps both corners through p, so width and height scale along with the position.
    auto r = [&](qreal x, qreal y, qreal w, qreal h) { return QRectF(p(x, y), p(x + w, y + h)); };
    // The stroke is two grid units wide but never thinner than 1.4: a size of 24 gives 2, while 12
    // would give 1 and is raised to 1.4 to stay visible.
    QPen pen(color, qMax<qreal>(1.4, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (glyph) {
    case ScheduleGlyph::lock:
        painter.drawRoundedRect(r(5, 11, 14, 10), s / 16, s / 16);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
        // this is the upper half of the ellipse. It ends at y 10, and the two short lines carry it
        // down to the body at y 11.
        painter.drawArc(r(8, 4, 8, 12), 0, 180 * 16);
        painter.drawLine(p(8, 10), p(8, 11));
        painter.drawLine(p(16, 10), p(16, 11));
        painter.setBrush(color);
        painter.drawEllipse(p(12, 16), s / 20, s / 20);
        break;
    // The crescent is a circle with a second one, shifted up and to the right, cut out of it. What
    // remains is the lower left part.
    case ScheduleGlyph::moon: {
        QPainterPath outer;
        outer.addEllipse(r(4, 4, 16, 16));
        QPainterPath bite;
        bite.addEllipse(r(9, 1, 15, 15));
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(outer.subtracted(bite));
        break;
    }
    case ScheduleGlyph::sync:
    case ScheduleGlyph::refresh: {
        // The arc runs from 40 to 290 degrees, leaving a gap on the right; the arrowhead sits at
        // the 40 degree end. Both glyphs share this, and sync adds two clock hands inside.
        painter.drawArc(r(5, 5, 14, 14), 40 * 16, 250 * 16);
        QPolygonF head;
        head << p(17.5, 3.5) << p(18.8, 8.8) << p(13.6, 8.0);
        painter.setBrush(color);
        painter.drawPolygon(head);
        if (glyph == ScheduleGlyph::sync) {
            painter.setBrush(Qt::NoBrush);
            painter.drawLine(p(12, 9), p(12, 12.5));
            painter.drawLine(p(12, 12.5), p(14.5, 14));
        }
        break;
    }
    case ScheduleGlyph::plus:
        painter.drawLine(p(12, 5), p(12, 19));
        painter.drawLine(p(5, 12), p(19, 12));
        break;
    case ScheduleGlyph::more:
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        for (qreal y : {6.0, 12.0, 18.0})
            painter.drawEllipse(p(12, y), s / 13, s / 13);
        break;
    case ScheduleGlyph::trash:
        painter.drawLine(p(4.5, 7), p(19.5, 7));
        painter.drawLine(p(10, 4), p(14, 4));
        painter.drawRoundedRect(r(6.5, 7, 11, 13), s / 24, s / 24);
        painter.drawLine(p(10, 10.5), p(10, 16.5));
        painter.drawLine(p(14, 10.5), p(14, 16.5));
        break;
    case ScheduleGlyph::queue:
        painter.drawLine(p(4, 6), p(16, 6));
        painter.drawLine(p(4, 11), p(16, 11));
        // The last line stops at x 11 to leave room for the play triangle, which starts at x 14.
        painter.drawLine(p(4, 16), p(11, 16));
        painter.setBrush(color);
        {
            QPolygonF play;
            play << p(14, 13.5) << p(14, 19.5) << p(20, 16.5);
            painter.drawPolygon(play);
        }
        break;
    case ScheduleGlyph::chevron:
        painter.drawLine(p(9, 5.5), p(15.5, 12));
        painter.drawLine(p(15.5, 12), p(9, 18.5));
        break;
    case ScheduleGlyph::equalizer:
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        // The three bars stand on a common base at y 20 (10+10, 4+16, 13+7). Their corner radius
        // is in painter units and doesn't scale with the glyph.
        painter.drawRoundedRect(r(4, 10, 3.5, 10), 1, 1);
        painter.drawRoundedRect(r(10.25, 4, 3.5, 16), 1, 1);
        painter.drawRoundedRect(r(16.5, 13, 3.5, 7), 1, 1);
        break;
    case ScheduleGlyph::clock:
        painter.drawEllipse(r(4, 4, 16, 16));
        painter.drawLine(p(12, 7.5), p(12, 12));
        painter.drawLine(p(12, 12), p(15, 14));
        break;
    }
    painter.restore();
}

namespace {

// Renders the glyph at single and double pixel density, each in a normal and a dimmed variant. For
// size 20 the pixmaps are 20 and 40 pixels wide, yet both are painted in a 20 by 20 box because
// the device pixel ratio is set before the painter opens.
QIcon paintIcon(ScheduleGlyph glyph, const QColor &color, int size)
{
    QIcon icon;
    for (int scale : {1, 2}) {
        QPixmap pixmap(size * scale, size * scale);
        pixmap.setDevicePixelRatio(scale);
        // A new pixmap has undefined content, so it must be cleared before the strokes go on.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintScheduleGlyph(painter, QRectF(0, 0, size, size), glyph, color);
        // Painting has to finish before the pixmap is handed to the icon.
        painter.end();
        icon.addPixmap(pixmap, QIcon::Normal);
        QPixmap dim(size * scale, size * scale);
        dim.setDevicePixelRatio(scale);
        dim.fill(Qt::transparent);
        QPainter dimPainter(&dim);
        QColor muted = color;
        // Sets the opacity outright rather than scaling it, so a colour that was already
        // translucent also ends up at 35%.
        muted.setAlphaF(0.35);
        paintScheduleGlyph(dimPainter, QRectF(0, 0, size, size), glyph, muted);
        dimPainter.end();
        icon.addPixmap(dim, QIcon::Disabled);
    }
    return icon;
}

} // namespace

QIcon scheduleGlyphIcon(ScheduleGlyph glyph, const QColor &color, int size)
{
    // The callback captures the parameters by reference and is therefore valid only during this
    // call.
    return paintedIcon(PaintedIconFamily::schedule, static_cast<int>(glyph), color, size,
                       [&] { return paintIcon(glyph, color, size); });
}

ScheduleElidedLabel::ScheduleElidedLabel(const QString &role, QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setProperty("role", role);
    // With an ignored horizontal policy the layout doesn't hold space for the full text, so a long
    // name can't push its neighbours aside.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// Text must be set through here: a direct setText would be overwritten from m_full at the next
// elide. The tooltip always carries the complete text.
void ScheduleElidedLabel::setFullText(const QString &text)
{
    m_full = text;
    setToolTip(text);
    elide();
}

QSize ScheduleElidedLabel::minimumSizeHint() const
{
    return QSize(0, QLabel::minimumSizeHint().height());
}

QSize ScheduleElidedLabel::sizeHint() const
{
    // Measures the full text, not the shown one; otherwise a label once shortened would go on
    // asking for its shortened width.
    return QSize(fontMetrics().horizontalAdvance(m_full) + 4, QLabel::sizeHint().height());
}

void ScheduleElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ScheduleElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    // Both events can alter the font metrics, and with them the point where the text has to be
    // cut.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        elide();
}

void ScheduleElidedLabel::elide()
{
    const QString shown = fontMetrics().elidedText(m_full, Qt::ElideRight, qMax(0, width()));
    // setText can trigger a new layout pass, so it is skipped when the visible text stays the
    // same.
    if (shown != text())
        setText(shown);
}

ScheduleGlyphView::ScheduleGlyphView(ScheduleGlyph glyph, const QColor &color, int size, QWidget *parent)
    : QWidget(parent), m_glyph(glyph), m_color(color)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
}

void ScheduleGlyphView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The widget's fixed square is the whole box, so the size given at construction sets the
    // glyph's scale and stroke width.
    paintScheduleGlyph(painter, QRectF(rect()), m_glyph, m_color);
}

} // namespace qavi
