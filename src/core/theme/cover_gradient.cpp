/*
 * Maps each cover gradient kind to three fixed colours, running from light to dark, and spreads
 * them diagonally over a rectangle as a brush.
 */
#include "core/theme/cover_gradient.h"

namespace qavi {

std::array<QColor, 3> coverGradientColors(CoverGradient gradient)
{
    switch (gradient) {
    case CoverGradient::cafe:
        return {QColor(0x8A, 0x5A, 0x3C), QColor(0x4E, 0x32, 0x24), QColor(0x22, 0x17, 0x12)};
    case CoverGradient::night:
        return {QColor(0x3B, 0x3F, 0x8C), QColor(0x1F, 0x21, 0x4D), QColor(0x0C, 0x0D, 0x1F)};
    case CoverGradient::spa:
        return {QColor(0x7F, 0xB8, 0xA8), QColor(0x3E, 0x6E, 0x66), QColor(0x1A, 0x30, 0x2D)};
    case CoverGradient::dine:
        return {QColor(0xB0, 0x4A, 0x3C), QColor(0x66, 0x25, 0x24), QColor(0x2A, 0x10, 0x12)};
    case CoverGradient::pool:
        return {QColor(0x4F, 0xA3, 0xD1), QColor(0x23, 0x5E, 0x86), QColor(0x0D, 0x26, 0x3A)};
    case CoverGradient::gym:
        return {QColor(0xD9, 0x8C, 0x2B), QColor(0x7A, 0x45, 0x14), QColor(0x2B, 0x18, 0x08)};
    }
    // Reached only by a value without a case above, such as one cast from a number. The recursion
    // ends at once, because cafe has its own case.
    return coverGradientColors(CoverGradient::cafe);
}

QLinearGradient coverGradientBrush(CoverGradient gradient, const QRectF &box)
{
    // The end points are taken from the box, so the brush fits only painting in the same
    // coordinates.
    QLinearGradient brush(box.topLeft(), box.bottomRight());
    const auto colors = coverGradientColors(gradient);
    brush.setColorAt(0.0, colors[0]);
    brush.setColorAt(0.6, colors[1]);
    brush.setColorAt(1.0, colors[2]);
    return brush;
}

} // namespace qavi
