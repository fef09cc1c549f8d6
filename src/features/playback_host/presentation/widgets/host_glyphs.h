#pragma once

#include <QColor>
#include <QIcon>

class QPainter;
class QRectF;

namespace qavi {

// The line icons of the host's pages, drawn on a 24-unit grid in one colour.
enum class HostGlyph {
    settings,
    logOut,
    search,
    close,
    add,
    refresh,
    speaker,
    play,
    pause,
    more,
    unlink,
    cloudOff,
    speakerGroup,
    warning,
    back,
    volumeOff,
    musicOff,
    // An open ring: work under way.
    busy,
    check,
    info,
    lock,
    signIn,
    pin,
    computer,
    ticket,
    minimize,
    arrowForward,
};

void paintHostGlyph(QPainter &painter, const QRectF &box, HostGlyph glyph, const QColor &color);
// The glyph at `size` logical pixels, with a dimmed picture for the disabled state.
QIcon hostGlyphIcon(HostGlyph glyph, const QColor &color, int size = 20);

} // namespace qavi
