#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace qavi {

// The player's icons, drawn as vector shapes so that they stay crisp at any size and take the
// colour of their state.
enum class PlayerGlyph {
    play,
    pause,
    previous,
    next,
    shuffle,
    repeat,
    repeatOff,
    volumeOff,
    volumeDown,
    volumeUp,
    queue,
    cast,
    collapse,
    close,
    download,
    refresh,
    openFull,
    info,
    cloudOff,
    wifiOff,
    networkCheck,
    storage,
    errorOutline,
    chevronRight,
    supportAgent,
};

void paintGlyph(QPainter &painter, const QRectF &box, PlayerGlyph glyph, const QColor &color);
// An icon of `glyph` in `color` (and a dimmed copy for the disabled state) at `size` pixels.
QIcon glyphIcon(PlayerGlyph glyph, const QColor &color, int size = 24);

} // namespace qavi
