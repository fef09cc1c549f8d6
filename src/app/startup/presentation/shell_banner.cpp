/*
 * Tests the inputs in priority order and returns at the first match, so moving a test changes
 * which banner wins when several apply.
 */
#include "app/startup/presentation/shell_banner.h"

namespace qavi {

ShellBanner chooseBanner(const ShellBannerInputs &inputs)
{
    if (inputs.support) {
        // An active phase without its record falls through to the next rules.
        if (inputs.support->phase == SupportSessionPhase::active && inputs.support->session)
            return ShellBanner::supportSession;
        if (inputs.support->phase == SupportSessionPhase::restoring)
            return ShellBanner::supportRestoring;
    }
    if (inputs.takeoverMessage)
        return ShellBanner::takeover;
    // Only a silent issue outranks a stopped station; with an issue of another impact and
    // stationStopped both set, the result is stationStopped.
    if (inputs.issue && inputs.issue->impact() == PlaybackImpact::silent)
        return ShellBanner::silentPlaybackIssue;
    if (inputs.stationStopped)
        return ShellBanner::stationStopped;
    if (inputs.issue)
        return ShellBanner::atRiskPlaybackIssue;
    if (inputs.updateAvailable)
        return ShellBanner::update;
    if (inputs.note)
        return ShellBanner::statusNote;
    return ShellBanner::none;
}

} // namespace qavi
