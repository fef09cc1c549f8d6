/*
 * Translates gradient values to their stored names and back through one shared table, so both
 * directions agree on each pair.
 */
#include "core/utils/cover_gradient_kind.h"

#include <array>
#include <utility>

namespace qavi {

namespace {
constexpr std::array<std::pair<CoverGradient, const char16_t *>, 6> kNames{{
    {CoverGradient::cafe, u"cafe"},
    {CoverGradient::night, u"night"},
    {CoverGradient::spa, u"spa"},
    {CoverGradient::dine, u"dine"},
    {CoverGradient::pool, u"pool"},
    {CoverGradient::gym, u"gym"},
}};
} // namespace

QString coverGradientName(CoverGradient cover)
{
    for (const auto &[value, name] : kNames) {
        if (value == cover)
            return QString::fromUtf16(name);
    }
    // Reached only by a value with no row in the table, such as a stray integer cast to the enum.
    return QStringLiteral("night");
}

std::optional<CoverGradient> coverGradientFromName(const QString &name)
{
    for (const auto &[value, text] : kNames) {
        if (name == QStringView(text))
            return value;
    }
    return std::nullopt;
}

} // namespace qavi
