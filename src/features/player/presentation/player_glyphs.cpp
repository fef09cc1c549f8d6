/*
 * Paints the player's icons from lines, arcs and filled polygons on a 24-unit grid, either
 * straight onto a caller's painter or into a QIcon. For an icon, glyphIcon hands paintedIcon a
 * callback that renders pixmaps through paintGlyph, so both ways share the same shapes. The small
 * helpers set the painter's pen and brush and leave them set, so the order of stroke, fill and
 * draw calls matters within a glyph. paintGlyph saves and restores the painter around all of this,
 * so its caller's state is untouched.
 */
#include "features/player/presentation/player_glyphs.h"

#include "core/widgets/painted_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace qavi {

namespace {

// Shapes are drawn on a 24 × 24 grid and scaled into the box.
void stroke(QPainter &p, const QColor &color, qreal width = 2)
{
    // The width is in grid units and grows with the painter's scale: 2 units become 4 px in a 48
    // px box. Round caps and joins soften the ends and corners of open lines.
    QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
}

void fill(QPainter &p, const QColor &color)
{
    // Without a pen the shape ends exactly at its coordinates; a pen left over from stroke() would
    // widen it by half its width.
    p.setPen(Qt::NoPen);
    p.setBrush(color);
}

QPainterPath triangle(QPointF a, QPointF b, QPointF c)
{
    QPainterPath path;
    path.moveTo(a);
    path.lineTo(b);
    path.lineTo(c);
    path.closeSubpath();
    return path;
}

// Leaves the painter in fill style with no pen, so a caller that adds sound waves or a cross must
// call stroke() again first.
void speaker(QPainter &p, const QColor &color)
{
    fill(p, color);
    QPainterPath body;
    body.moveTo(3, 9);
    body.lineTo(7, 9);
    body.lineTo(12, 4.5);
    body.lineTo(12, 19.5);
    body.lineTo(7, 15);
    body.lineTo(3, 15);
    body.closeSubpath();
    p.drawPath(body);
}

void repeatShape(QPainter &p, const QColor &color)
{
    stroke(p, color);
    QPainterPath path;
    // The second moveTo starts a separate line. The two halves are half-turn copies of each other
    // about the grid's centre (12, 12): (5, 11) answers to (19, 13), and the arrow tip (21, 7) to
    // (3, 17). Moving a point in one half needs the same change in the other.
    path.moveTo(5, 11);
    path.lineTo(5, 9);
    path.quadTo(5, 7, 7, 7);
    path.lineTo(18, 7);
    path.moveTo(19, 13);
    path.lineTo(19, 15);
    path.quadTo(19, 17, 17, 17);
    path.lineTo(6, 17);
    p.drawPath(path);
    fill(p, color);
    p.drawPath(triangle({17, 4}, {21, 7}, {17, 10}));
    p.drawPath(triangle({7, 14}, {3, 17}, {7, 20}));
}

void cloud(QPainter &p, const QColor &color)
{
    stroke(p, color);
    QPainterPath path;
    path.moveTo(7, 18);
    path.quadTo(3, 18, 3, 14.5);
    path.quadTo(3, 11, 7, 11);
    path.quadTo(8, 6, 12.5, 6);
    path.quadTo(17, 6, 17.5, 10.5);
    path.quadTo(21, 11, 21, 14.5);
    path.quadTo(21, 18, 17.5, 18);
    path.closeSubpath();
    p.drawPath(path);
}

} // namespace

// Maps the 24-unit grid onto `box` and draws one glyph there. Width and height scale separately,
// so a box that is not square stretches the shape and its lines.
void paintGlyph(QPainter &painter, const QRectF &box, PlayerGlyph glyph, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The move comes before the scaling so that the box's corner counts in the caller's units.
    // With a box at (10, 10) of 48 × 48, grid point (12, 12) lands at (34, 34).
    painter.translate(box.topLeft());
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    QPainter &p = painter;
    // Each enumerator has its own case and there is no default, so a glyph added to the enum draws
    // nothing until it gets a case here.
    switch (glyph) {
    case PlayerGlyph::play:
        fill(p, color);
        p.drawPath(triangle({7, 4.5}, {20, 12}, {7, 19.5}));
        break;
    case PlayerGlyph::pause:
        fill(p, color);
        p.drawRoundedRect(QRectF(6, 5, 4, 14), 1, 1);
        p.drawRoundedRect(QRectF(14, 5, 4, 14), 1, 1);
        break;
    case PlayerGlyph::previous:
        fill(p, color);
        // Mirrors `next` about x = 12: the bar at 5 to 7.5 matches 16.5 to 19, and the triangle's
        // tip at 8.5 matches 15.5.
        p.drawRoundedRect(QRectF(5, 5, 2.5, 14), 1, 1);
        p.drawPath(triangle({19, 5}, {8.5, 12}, {19, 19}));
        break;
    case PlayerGlyph::next:
        fill(p, color);
        p.drawRoundedRect(QRectF(16.5, 5, 2.5, 14), 1, 1);
        p.drawPath(triangle({5, 5}, {15.5, 12}, {5, 19}));
        break;
    case PlayerGlyph::shuffle: {
        stroke(p, color);
        QPainterPath path;
        path.moveTo(3, 7);
        path.cubicTo(10, 7, 12, 17, 18, 17);
        path.moveTo(3, 17);
        path.cubicTo(10, 17, 12, 7, 18, 7);
        p.drawPath(path);
        fill(p, color);
        p.drawPath(triangle({17, 4}, {21, 7}, {17, 10}));
        p.drawPath(triangle({17, 14}, {21, 17}, {17, 20}));
        break;
    }
    case PlayerGlyph::repeat:
        repeatShape(p, color);
        break;
    case PlayerGlyph::repeatOff:
        repeatShape(p, color);
        // repeatShape() ends in fill style with no pen, so without this call the slash would not
        // show.
        stroke(p, color, 2);
        p.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    case PlayerGlyph::volumeOff:
        speaker(p, color);
        stroke(p, color);
        p.drawLine(QPointF(15.5, 9.5), QPointF(20.5, 14.5));
        p.drawLine(QPointF(20.5, 9.5), QPointF(15.5, 14.5));
        break;
    case PlayerGlyph::volumeDown:
        speaker(p, color);
        stroke(p, color);
        // Starting at -60° and sweeping 120° counter-clockwise centres the arc on three o'clock,
        // facing away from the speaker. volumeUp repeats this arc and adds a larger one around it.
        p.drawArc(QRectF(10, 8, 7, 8), -60 * 16, 120 * 16);
        break;
    case PlayerGlyph::volumeUp:
        speaker(p, color);
        stroke(p, color);
        p.drawArc(QRectF(10, 8, 7, 8), -60 * 16, 120 * 16);
        p.drawArc(QRectF(9, 4, 12, 16), -60 * 16, 120 * 16);
        break;
    case PlayerGlyph::queue:
        stroke(p, color);
        p.drawLine(QPointF(3, 6), QPointF(16, 6));
        p.drawLine(QPointF(3, 11), QPointF(16, 11));
        p.drawLine(QPointF(3, 16), QPointF(11, 16));
        fill(p, color);
        p.drawPath(triangle({15, 13}, {21, 16.5}, {15, 20}));
        break;
    case PlayerGlyph::cast:
        stroke(p, color);
        p.drawRoundedRect(QRectF(3, 4, 18, 13), 2, 2);
        p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
        fill(p, color);
        p.drawPath(triangle({9.5, 14}, {12, 10}, {14.5, 14}));
        break;
    case PlayerGlyph::collapse: {
        stroke(p, color, 2.2);
        QPainterPath path;
        path.moveTo(5, 9);
        path.lineTo(12, 16);
        path.lineTo(19, 9);
        p.drawPath(path);
        break;
    }
    case PlayerGlyph::close:
        stroke(p, color, 2.2);
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case PlayerGlyph::download: {
        stroke(p, color, 2.2);
        p.drawLine(QPointF(12, 4), QPointF(12, 15));
        QPainterPath head;
        head.moveTo(7, 10.5);
        head.lineTo(12, 15.5);
        head.lineTo(17, 10.5);
        p.drawPath(head);
        p.drawLine(QPointF(5, 20), QPointF(19, 20));
        break;
    }
    case PlayerGlyph::refresh:
        stroke(p, color, 2.2);
        // The arc runs counter-clockwise from 40° to 330°, which leaves a 70° gap on the right;
        // the arrowhead sits at its 40° end.
        p.drawArc(QRectF(4.5, 4.5, 15, 15), 40 * 16, 290 * 16);
        fill(p, color);
        p.drawPath(triangle({14, 3}, {20.5, 4.5}, {17.5, 10}));
        break;
    case PlayerGlyph::openFull: {
        stroke(p, color, 2);
        QPainterPath path;
        path.moveTo(14, 4);
        path.lineTo(20, 4);
        path.lineTo(20, 10);
        path.moveTo(20, 4);
        path.lineTo(13.5, 10.5);
        path.moveTo(10, 20);
        path.lineTo(4, 20);
        path.lineTo(4, 14);
        path.moveTo(4, 20);
        path.lineTo(10.5, 13.5);
        p.drawPath(path);
        break;
    }
    case PlayerGlyph::info:
        stroke(p, color, 2);
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
        fill(p, color);
        p.drawEllipse(QRectF(10.8, 6.8, 2.4, 2.4));
        break;
    case PlayerGlyph::cloudOff:
        cloud(p, color);
        stroke(p, color, 2);
        p.drawLine(QPointF(3, 3), QPointF(21, 21));
        break;
    case PlayerGlyph::wifiOff:
        stroke(p, color, 2);
        // Both boxes are centred on (12, 15), with radii 10 and 6, so the arcs are concentric.
        // Each runs from 40° to 140°, symmetric about the vertical.
        p.drawArc(QRectF(2, 5, 20, 20), 40 * 16, 100 * 16);
        p.drawArc(QRectF(6, 9, 12, 12), 40 * 16, 100 * 16);
        fill(p, color);
        p.drawEllipse(QRectF(10.5, 16.5, 3, 3));
        stroke(p, color, 2);
        p.drawLine(QPointF(3, 3), QPointF(21, 21));
        break;
    case PlayerGlyph::networkCheck:
        stroke(p, color, 2);
        p.drawArc(QRectF(2, 5, 20, 20), 45 * 16, 90 * 16);
        p.drawArc(QRectF(6, 9, 12, 12), 45 * 16, 90 * 16);
        {
            QPainterPath tick;
            tick.moveTo(12, 18);
            tick.lineTo(15, 21);
            tick.lineTo(21, 14);
            p.drawPath(tick);
        }
        break;
    case PlayerGlyph::storage: {
        stroke(p, color, 2);
        QPainterPath card;
        card.moveTo(9, 3);
        card.lineTo(18, 3);
        card.quadTo(19, 3, 19, 4);
        card.lineTo(19, 20);
        card.quadTo(19, 21, 18, 21);
        card.lineTo(6, 21);
        card.quadTo(5, 21, 5, 20);
        card.lineTo(5, 7);
        // Closing the path draws the slanted corner from (5, 7) back to (9, 3).
        card.closeSubpath();
        p.drawPath(card);
        p.drawLine(QPointF(10, 7), QPointF(10, 10));
        p.drawLine(QPointF(13, 7), QPointF(13, 10));
        p.drawLine(QPointF(16, 7), QPointF(16, 10));
        break;
    }
    case PlayerGlyph::errorOutline:
        stroke(p, color, 2);
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.drawLine(QPointF(12, 7.5), QPointF(12, 13));
        fill(p, color);
        p.drawEllipse(QRectF(10.8, 15, 2.4, 2.4));
        break;
    case PlayerGlyph::chevronRight: {
        stroke(p, color, 2.2);
        QPainterPath path;
        path.moveTo(9, 5);
        path.lineTo(16, 12);
        path.lineTo(9, 19);
        p.drawPath(path);
        break;
    }
    case PlayerGlyph::supportAgent: {
        // A headset: the band, two ear cups and the microphone on its boom.
        stroke(p, color, 2);
        // The upper half circle ends at (20, 11) and (4, 11), inside the areas of the ear cups,
        // which are filled later and cover the line's ends.
        p.drawArc(QRectF(4, 3, 16, 16), 0, 180 * 16);
        QPainterPath boom;
        boom.moveTo(19, 17);
        boom.quadTo(19, 20.5, 14.5, 20.5);
        p.drawPath(boom);
        fill(p, color);
        p.drawRoundedRect(QRectF(2.5, 10, 4.5, 7.5), 1.5, 1.5);
        p.drawRoundedRect(QRectF(17, 10, 4.5, 7.5), 1.5, 1.5);
        p.drawRoundedRect(QRectF(10.5, 19, 4.5, 3), 1.5, 1.5);
        break;
    }
    }
    painter.restore();
}

namespace {

// Renders four pixmaps: normal and disabled, each at single and double pixel density, so that Qt
// can pick a sharp one for the screen.
QIcon paintIcon(PlayerGlyph glyph, const QColor &color, int size)
{
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) {
        for (const bool enabled : {true, false}) {
            QPixmap pixmap(QSize(size, size) * ratio);
            // Must be set before the painter opens: the painter then works in logical units, and
            // the same box of `size` fits both densities. At size 24 the pixmaps are 24 and 48
            // pixels wide, and both are drawn as 24.
            pixmap.setDevicePixelRatio(ratio);
            // A new pixmap's pixels are undefined until filled.
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            QColor tone = color;
            // Scales the colour's own alpha rather than replacing it: 1.0 becomes 0.35, and 0.5
            // becomes 0.175.
            if (!enabled)
                tone.setAlphaF(color.alphaF() * 0.35);
            paintGlyph(painter, QRectF(0, 0, size, size), glyph, tone);
            // Painting has to finish before the icon takes the pixmap.
            painter.end();
            icon.addPixmap(pixmap, enabled ? QIcon::Normal : QIcon::Disabled);
        }
    }
    return icon;
}

} // namespace

QIcon glyphIcon(PlayerGlyph glyph, const QColor &color, int size)
{
    // The callback holds the parameters by reference, so it is valid only until this function
    // returns.
    return paintedIcon(PaintedIconFamily::player, static_cast<int>(glyph), color, size,
                       [&] { return paintIcon(glyph, color, size); });
}

} // namespace qavi
