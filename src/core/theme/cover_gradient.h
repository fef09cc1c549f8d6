#pragma once

#include "core/utils/cover_gradient_kind.h"

#include <QColor>
#include <QLinearGradient>
#include <QRectF>

#include <array>

namespace qavi {

// The three colours of a gradient, at stops 0.0, 0.6 and 1.0.
std::array<QColor, 3> coverGradientColors(CoverGradient gradient);

// The gradient across `box`, from its top-left to its bottom-right corner.
QLinearGradient coverGradientBrush(CoverGradient gradient, const QRectF &box);

} // namespace qavi
