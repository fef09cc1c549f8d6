#pragma once

#include <QString>

#include <optional>

namespace qavi {

// The artwork that stands in for a missing cover, stored by name on tracks and channels.
enum class CoverGradient { cafe, night, spa, dine, pool, gym };

QString coverGradientName(CoverGradient cover);
// The gradient of a stored name; none for an unknown name.
std::optional<CoverGradient> coverGradientFromName(const QString &name);

} // namespace qavi
