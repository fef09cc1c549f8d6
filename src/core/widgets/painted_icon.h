#pragma once

#include <QColor>
#include <QIcon>

#include <functional>

namespace qavi {

// The families of icons painted from code; each numbers its own glyphs.
enum class PaintedIconFamily { player, explore, browse, schedule, host };

// The icon `paint` makes for this glyph, colour and size, painted once for the application's life.
// Qt keeps the pixmaps it picks or scales from an icon in its process-wide pixmap cache, keyed by
// the icon's own pixmaps, so an icon painted afresh for every label, button or paint would add new
// entries each time a screen sets or paints one (until the cache's 10 MB limit); the same icon for
// the same picture keeps one entry per size. GUI thread only; let go of as the application ends.
QIcon paintedIcon(PaintedIconFamily family, int glyph, const QColor &color, int size, const std::function<QIcon()> &paint);

// How many icons paintedIcon() keeps (one per picture asked for).
int paintedIconCount();

} // namespace qavi
