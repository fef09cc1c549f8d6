/*
 * Pure calculations for the player's widgets, with no state between calls. Sizing tries the most
 * generous layout first and falls back as the width shrinks, using rowWidth to test each
 * single-row candidate. The others map a fraction, a volume or a width to what should be sought or
 * shown.
 */
#include "features/player/presentation/player_ui_rules.h"

#include "l10n/app_localizations.h"

#include <algorithm>
#include <cmath>

namespace qavi {

double PlaybackControlsMetrics::rowWidth() const
{
    // The roomy sizes without touch padding give 44 × 2 + 72 + 20 × 2 = 200, and the modes add 36
    // × 2 + 12 × 2 = 96, so 296 in all.
    double width = transportExtent * 2 + playDiameter + transportGap * 2;
    if (arrangement == PlaybackControlsArrangement::singleRow && showModes)
        width += modeExtent * 2 + modeGap * 2;
    return width;
}

PlaybackControlsMetrics PlaybackControlsMetrics::withPlayDiameter(double diameter) const
{
    auto copy = *this;
    copy.playDiameter = diameter;
    return copy;
}

PlaybackControlsMetrics PlaybackControlsMetrics::forWidth(bool themePadsTapTargets, bool showModes, double width)
{
    PlaybackControlsMetrics roomy;
    roomy.arrangement = PlaybackControlsArrangement::singleRow;
    roomy.modeExtent = themePadsTapTargets ? 48 : 36;
    roomy.transportExtent = themePadsTapTargets ? 48 : 44;
    roomy.playDiameter = 72;
    roomy.modeGap = 12;
    roomy.transportGap = 20;
    roomy.showModes = showModes;
    roomy.padHitAreas = false;
    if (width >= roomy.rowWidth())
        return roomy;

    PlaybackControlsMetrics tight;
    tight.arrangement = PlaybackControlsArrangement::singleRow;
    tight.modeExtent = 48;
    tight.transportExtent = 48;
    tight.modeGap = 4;
    tight.transportGap = 4;
    tight.showModes = showModes;
    tight.padHitAreas = true;
    // A diameter of 0 leaves the width of everything but the play circle: 208 with modes, 104
    // without. With modes, a width of 270 leaves 62 for the circle, and below 264 the layout
    // becomes stacked.
    const double base = tight.withPlayDiameter(0).rowWidth();
    if (width - base >= 56)
        return tight.withPlayDiameter(std::clamp(width - base, 56.0, 72.0));

    PlaybackControlsMetrics stacked;
    stacked.arrangement = PlaybackControlsArrangement::stacked;
    stacked.modeExtent = 48;
    stacked.transportExtent = 48;
    stacked.playDiameter = 56;
    stacked.modeGap = 40;
    stacked.transportGap = 4;
    stacked.showModes = showModes;
    stacked.padHitAreas = true;
    return stacked;
}

Duration seekTargetFor(Duration duration, double fraction)
{
    // Must come before the clamp, whose comparisons are all false for NaN and would let it through
    // to the conversion to an integer.
    if (std::isnan(fraction))
        fraction = 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Fractions of a millisecond are dropped before scaling. With 1001 ms and a fraction of 0.5,
    // the product 500.5 rounds to 501.
    const auto totalMs = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    // std::round rounds half away from zero.
    return std::chrono::milliseconds(qint64(std::round(double(totalMs) * fraction)));
}

VolumeAppearance volumeAppearanceOf(const PlayerVolume &volume, const AppLocalizations &l10n)
{
    VolumeAppearance appearance;
    appearance.effectiveLevel = volume.effectiveLevel();
    if (appearance.effectiveLevel <= 0) {
        appearance.icon = VolumeIcon::off;
        appearance.tooltip = l10n.pick(u"Unmute", u"Bật tiếng");
    } else {
        // Exactly 0.5 already gets the up icon.
        appearance.icon = appearance.effectiveLevel < 0.5 ? VolumeIcon::down : VolumeIcon::up;
        appearance.tooltip = l10n.pick(u"Mute", u"Tắt tiếng");
    }
    return appearance;
}

VolumeControlParts volumeControlPartsFor(int width)
{
    // The tests are independent, but 84 lies above 36, so the slider never appears without the
    // button.
    return VolumeControlParts{width >= 36, width >= 84};
}

} // namespace qavi
