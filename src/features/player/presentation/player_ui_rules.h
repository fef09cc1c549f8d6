#pragma once

// The pure rules behind the player's surfaces: sizing of the transport controls, seek targets,
// the volume button's look and the sheet's drag-to-dismiss. Kept apart from the widgets so that
// they can be checked from tables.

#include "core/async/clock.h"
#include "features/player/domain/player_volume.h"

#include <QString>

namespace qavi {

class AppLocalizations;

enum class PlaybackControlsArrangement { singleRow, stacked };

// How the transport controls fit a width; lengths in logical pixels.
struct PlaybackControlsMetrics {
    PlaybackControlsArrangement arrangement = PlaybackControlsArrangement::singleRow;
    double modeExtent = 36;
    double transportExtent = 44;
    double playDiameter = 72;
    double modeGap = 12;
    double transportGap = 20;
    bool showModes = true;
    bool padHitAreas = false;

    // The width of the row of controls (the mode row of a stacked layout is not counted).
    double rowWidth() const;
    PlaybackControlsMetrics withPlayDiameter(double diameter) const;

    // Roomy single row when it fits; else a tight single row with a play circle of 56…72; else
    // stacked. `themePadsTapTargets` makes the roomy buttons touch-sized.
    static PlaybackControlsMetrics forWidth(bool themePadsTapTargets, bool showModes, double width);

    bool operator==(const PlaybackControlsMetrics &) const = default;
};

// The position a seek bar's fraction means: round(duration in whole ms × fraction) ms, half away
// from zero; the fraction is clamped to 0…1.
Duration seekTargetFor(Duration duration, double fraction);

enum class VolumeIcon { off, down, up };

// What the volume button shows for a volume: the effective level (0 while muted), its icon and
// its tooltip ("Unmute" at 0, else "Mute").
struct VolumeAppearance {
    double effectiveLevel = 0;
    VolumeIcon icon = VolumeIcon::off;
    QString tooltip;

    bool operator==(const VolumeAppearance &) const = default;
};
VolumeAppearance volumeAppearanceOf(const PlayerVolume &volume, const AppLocalizations &l10n);

// Which parts of the volume control a width allows: nothing below 36, the button from 36, the
// slider too from 84.
struct VolumeControlParts {
    bool button = false;
    bool slider = false;
    bool operator==(const VolumeControlParts &) const = default;
};
VolumeControlParts volumeControlPartsFor(int width);

// Drag-to-dismiss of the player sheet: the vertical movement of one drag is summed (downward
// positive); at its end the sheet closes when the sum exceeds 80 px, and the sum restarts.
class SheetDragTracker {
public:
    static constexpr double kDismissDistance = 80;

    void update(double deltaY) { m_sum += deltaY; }
    // Whether the drag that ended asks to close the sheet.
    bool end()
    {
        const bool dismiss = m_sum > kDismissDistance;
        m_sum = 0;
        return dismiss;
    }
    double sum() const { return m_sum; }

private:
    double m_sum = 0;
};

} // namespace qavi
