/*
 * Draws the host pages' icons as vector strokes and turns them into icons for buttons. The shapes
 * are given on a 24 by 24 grid that paintHostGlyph() maps onto whatever box it gets, so one
 * description serves every size. hostGlyphIcon() passes a drawing callback to paintedIcon(); that
 * callback paints the glyph into pixmaps for two pixel densities, each in a normal and a faded
 * disabled tone.
 */
#include "features/playback_host/presentation/widgets/host_glyphs.h"

#include "core/widgets/painted_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace qavi {

// Each case starts from an outline pen in `color` with no brush and changes them only for parts
// that are filled. The outer save() and restore() keep those changes from the caller's painter.
void paintHostGlyph(QPainter &painter, const QRectF &box, HostGlyph glyph, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = qMin(box.width(), box.height());
    const QPointF c = box.center();
    // Maps a grid point into the box, scaled by the shorter side and centred. In a 48 by 24 box at
    // the origin s is 24 and the centre is (24, 12), so p(0, 0) lands on (12, 0) and p(24, 24) on
    // (36, 24).
    auto p = [&](qreal x, qreal y) { return QPointF(c.x() + (x - 12) * s / 24, c.y() + (y - 12) * s / 24); };
    auto r = [&](qreal x, qreal y, qreal w, qreal h) { return QRectF(p(x, y), p(x + w, y + h)); };
    // The stroke is two grid units wide, with a floor of 1.4 that takes over below a size of 16.8:
    // at 24 it is 2, at 16 it would be 1.33 and becomes 1.4.
    QPen pen(color, qMax<qreal>(1.4, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    auto speakerBody = [&] {
        QPolygonF body;
        body << p(3.5, 9.5) << p(7.5, 9.5) << p(12, 5) << p(12, 19) << p(7.5, 14.5) << p(3.5, 14.5);
        painter.drawPolygon(body);
    };
    switch (glyph) {
    case HostGlyph::settings: {
        // Eight teeth, 45 degrees apart, reach from radius 6.2 to 8.6. The ring drawn next has
        // radius 6.2 as well, so each tooth starts on it.
        for (int i = 0; i < 8; ++i) {
            const qreal angle = i * M_PI / 4;
            painter.drawLine(p(12 + 6.2 * std::cos(angle), 12 + 6.2 * std::sin(angle)),
                             p(12 + 8.6 * std::cos(angle), 12 + 8.6 * std::sin(angle)));
        }
        painter.drawEllipse(r(5.8, 5.8, 12.4, 12.4));
        painter.drawEllipse(r(9.3, 9.3, 5.4, 5.4));
        break;
    }
    case HostGlyph::logOut:
        painter.drawLine(p(10, 4.5), p(5.5, 4.5));
        painter.drawLine(p(5.5, 4.5), p(5.5, 19.5));
        painter.drawLine(p(5.5, 19.5), p(10, 19.5));
        painter.drawLine(p(10, 12), p(20, 12));
        painter.drawLine(p(16, 8), p(20, 12));
        painter.drawLine(p(16, 16), p(20, 12));
        break;
    case HostGlyph::search:
        painter.drawEllipse(r(4, 4, 12, 12));
        painter.drawLine(p(14.5, 14.5), p(20, 20));
        break;
    case HostGlyph::close:
        painter.drawLine(p(6, 6), p(18, 18));
        painter.drawLine(p(18, 6), p(6, 18));
        break;
    case HostGlyph::add:
        painter.drawLine(p(12, 5), p(12, 19));
        painter.drawLine(p(5, 12), p(19, 12));
        break;
    case HostGlyph::refresh: {
        // drawArc() counts in sixteenths of a degree, counterclockwise from three o'clock, hence
        // the factor 16. This arc runs from 40 to 290 degrees and leaves its gap on the right; the
        // filled head sits at the 40 degree end.
        painter.drawArc(r(5, 5, 14, 14), 40 * 16, 250 * 16);
        QPolygonF head;
        head << p(17.5, 3.5) << p(18.8, 8.8) << p(13.6, 8.0);
        painter.setBrush(color);
        painter.drawPolygon(head);
        break;
    }
    case HostGlyph::speaker:
        speakerBody();
        // Both waves span 60 degrees either side of three o'clock, so they bulge to the right,
        // away from the speaker's body.
        painter.drawArc(r(10, 8, 6, 8), -60 * 16, 120 * 16);
        painter.drawArc(r(9, 5, 11, 14), -60 * 16, 120 * 16);
        break;
    case HostGlyph::volumeOff:
        speakerBody();
        painter.drawLine(p(15, 9.5), p(20, 14.5));
        painter.drawLine(p(20, 9.5), p(15, 14.5));
        break;
    // The pen stays on around the filled triangle, so its round joins soften the corners and widen
    // the shape by half a stroke.
    case HostGlyph::play: {
        QPolygonF play;
        play << p(7.5, 5) << p(7.5, 19) << p(19, 12);
        painter.setBrush(color);
        painter.drawPolygon(play);
        break;
    }
    case HostGlyph::pause:
        // Without a pen the bars keep their exact width of 3.8 units and the gap between them
        // stays open. The corner radius of 1 is in painter units and does not grow with the glyph.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(r(6.5, 5, 3.8, 14), 1, 1);
        painter.drawRoundedRect(r(13.7, 5, 3.8, 14), 1, 1);
        break;
    case HostGlyph::more:
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        for (qreal y : {6.0, 12.0, 18.0})
            painter.drawEllipse(p(12, y), s / 13, s / 13);
        break;
    case HostGlyph::unlink: {
        // Two chain links pulled apart, with the break marked between them.
        painter.save();
        // From here the origin is the glyph's centre, turned 45 degrees counterclockwise, so
        // lengths are scaled with `u` instead of going through p(). The links run from -10.5 to -2
        // and from 2 to 10.5, leaving 4 units between them. The inner restore() must come before
        // the break marks, which use p() again.
        painter.translate(p(12, 12));
        painter.rotate(-45);
        const qreal u = s / 24;
        painter.drawRoundedRect(QRectF(-10.5 * u, -3 * u, 8.5 * u, 6 * u), 3 * u, 3 * u);
        painter.drawRoundedRect(QRectF(2 * u, -3 * u, 8.5 * u, 6 * u), 3 * u, 3 * u);
        painter.restore();
        painter.drawLine(p(14.5, 4), p(14, 6.5));
        painter.drawLine(p(17.5, 6.5), p(20, 6));
        painter.drawLine(p(9.5, 20), p(10, 17.5));
        painter.drawLine(p(6.5, 17.5), p(4, 18));
        break;
    }
    case HostGlyph::cloudOff: {
        QPainterPath cloud;
        cloud.moveTo(p(7, 18));
        cloud.cubicTo(p(2.5, 18), p(2.5, 11.5), p(7, 11.5));
        cloud.cubicTo(p(7.5, 6), p(15, 5), p(16.5, 10));
        cloud.cubicTo(p(21.5, 10), p(21.5, 18), p(17, 18));
        // Closes the outline from (17, 18) back to (7, 18), which makes the cloud's flat base.
        cloud.closeSubpath();
        painter.drawPath(cloud);
        painter.drawLine(p(4, 4), p(20, 20));
        break;
    }
    case HostGlyph::speakerGroup:
        painter.drawRoundedRect(r(3, 4, 9, 16), s / 16, s / 16);
        painter.drawEllipse(r(5, 12, 5, 5));
        painter.drawEllipse(p(7.5, 7.5), s / 28, s / 28);
        painter.drawLine(p(15, 6), p(20, 6));
        painter.drawLine(p(20, 6), p(20, 20));
        painter.drawLine(p(20, 20), p(15, 20));
        break;
    case HostGlyph::warning: {
        QPolygonF triangle;
        triangle << p(12, 3.5) << p(21, 19.5) << p(3, 19.5);
        painter.drawPolygon(triangle);
        painter.drawLine(p(12, 9.5), p(12, 14));
        // The brush is set only after the triangle is drawn; set earlier, it would fill the
        // triangle and hide the mark inside. The info and pin glyphs keep the same order.
        painter.setBrush(color);
        painter.drawEllipse(p(12, 16.8), s / 28, s / 28);
        break;
    }
    case HostGlyph::check:
        painter.drawLine(p(5, 12.5), p(10, 17.5));
        painter.drawLine(p(10, 17.5), p(19.5, 7));
        break;
    case HostGlyph::info:
        painter.drawEllipse(r(3.5, 3.5, 17, 17));
        painter.drawLine(p(12, 11), p(12, 16.5));
        painter.setBrush(color);
        painter.drawEllipse(p(12, 7.8), s / 28, s / 28);
        break;
    case HostGlyph::lock:
        painter.drawRoundedRect(r(5, 10.5, 14, 10), s / 16, s / 16);
        painter.drawArc(r(8, 4, 8, 12), 0, 180 * 16);
        // The shackle's half circle ends at height 10, while the body starts at 10.5; these two
        // short lines close the gap.
        painter.drawLine(p(8, 10), p(8, 10.5));
        painter.drawLine(p(16, 10), p(16, 10.5));
        break;
    case HostGlyph::signIn:
        painter.drawLine(p(14, 4.5), p(18.5, 4.5));
        painter.drawLine(p(18.5, 4.5), p(18.5, 19.5));
        painter.drawLine(p(18.5, 19.5), p(14, 19.5));
        painter.drawLine(p(4, 12), p(14, 12));
        painter.drawLine(p(10, 8), p(14, 12));
        painter.drawLine(p(10, 16), p(14, 12));
        break;
    case HostGlyph::pin:
        painter.drawRoundedRect(r(3, 6.5, 18, 11), s / 14, s / 14);
        painter.setBrush(color);
        for (const qreal x : {7.5, 12.0, 16.5})
            painter.drawEllipse(p(x, 12), s / 22, s / 22);
        break;
    case HostGlyph::computer:
        painter.drawRoundedRect(r(3, 4.5, 18, 12), s / 20, s / 20);
        painter.drawLine(p(12, 16.5), p(12, 19.5));
        painter.drawLine(p(8, 19.5), p(16, 19.5));
        break;
    case HostGlyph::ticket: {
        QPainterPath ticket;
        ticket.moveTo(p(3.5, 7));
        ticket.lineTo(p(20.5, 7));
        ticket.lineTo(p(20.5, 10));
        // Starts at the top of a circle centred on the ticket's right edge and sweeps 180 degrees
        // counterclockwise, through (18.5, 12) to (20.5, 14), so the notch cuts inward. The left
        // one starts at the bottom, at 270 degrees, and mirrors it.
        ticket.arcTo(r(18.5, 10, 4, 4), 90, 180);
        ticket.lineTo(p(20.5, 17));
        ticket.lineTo(p(3.5, 17));
        ticket.lineTo(p(3.5, 14));
        ticket.arcTo(r(1.5, 10, 4, 4), 270, 180);
        ticket.closeSubpath();
        painter.drawPath(ticket);
        painter.drawLine(p(14, 8.5), p(14, 15.5));
        break;
    }
    case HostGlyph::minimize:
        painter.drawLine(p(5, 18), p(19, 18));
        break;
    case HostGlyph::arrowForward:
        painter.drawLine(p(5, 12), p(19, 12));
        painter.drawLine(p(13, 6), p(19, 12));
        painter.drawLine(p(13, 18), p(19, 12));
        break;
    case HostGlyph::back:
        painter.drawLine(p(19, 12), p(5, 12));
        painter.drawLine(p(11, 6), p(5, 12));
        painter.drawLine(p(11, 18), p(5, 12));
        break;
    case HostGlyph::busy:
        // Runs from twelve o'clock counterclockwise to three o'clock, leaving the upper right
        // quarter open.
        painter.drawArc(r(4.5, 4.5, 15, 15), 90 * 16, 270 * 16);
        break;
    case HostGlyph::musicOff:
        painter.drawLine(p(9, 17), p(9, 5.5));
        painter.drawLine(p(9, 5.5), p(19, 3.5));
        painter.drawLine(p(19, 3.5), p(19, 15));
        painter.drawEllipse(r(4, 15, 5, 4));
        painter.drawEllipse(r(14, 13, 5, 4));
        painter.drawLine(p(3.5, 3.5), p(20.5, 20.5));
        break;
    }
    painter.restore();
}

namespace {

// Holds two pixmaps per mode so that a high-density screen gets a sharp one: for a size of 20 they
// are 20 and 40 pixels wide.
QIcon drawnGlyphIcon(HostGlyph glyph, const QColor &color, int size)
{
    QIcon icon;
    for (int scale : {1, 2}) {
        const auto draw = [&](const QColor &tone) {
            QPixmap pixmap(size * scale, size * scale);
            // Set before the painter is opened, so both scales are painted in the same coordinates
            // from 0 to `size`, with the glyph filling the pixmap either way.
            pixmap.setDevicePixelRatio(scale);
            // A new pixmap's contents are undefined, so it has to be cleared before strokes are
            // laid on it.
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            paintHostGlyph(painter, QRectF(0, 0, size, size), glyph, tone);
            return pixmap;
        };
        icon.addPixmap(draw(color), QIcon::Normal);
        QColor muted = color;
        // Replaces the alpha of `color` instead of multiplying it. Supplying a disabled pixmap
        // also keeps Qt from deriving its own greyed one.
        muted.setAlphaF(0.35);
        icon.addPixmap(draw(muted), QIcon::Disabled);
    }
    return icon;
}

} // namespace

// Since icons are shared, the drawing may depend only on what is passed along with it: glyph,
// colour and size. Another input to drawnGlyphIcon() would have to become part of that too.
QIcon hostGlyphIcon(HostGlyph glyph, const QColor &color, int size)
{
    // The player list builds its rows anew with every change a player reports: each icon is drawn
    // once and shared (see paintedIcon()).
    return paintedIcon(PaintedIconFamily::host, static_cast<int>(glyph), color, size,
                       [&] { return drawnGlyphIcon(glyph, color, size); });
}

} // namespace qavi
