#include "app/scope/device_playback_care.h"
#include "app/scope/device_scope.h"
#include "app/startup/presentation/device_screens.h"
#include "features/downloads/data/downloads_controller.h"
#include "features/player/data/health/playback_issue_display_controller.h"

namespace qavi {

// Health diagnostics are not part of the device scope yet: their requests, the error report card
// and the queued-run discard stay empty.
DeviceScreenExtras deviceScreenExtras(DeviceScope &device)
{
    DeviceScreenExtras extras;
    extras.support = &device.supportSessions();
    PlaybackIssueDisplayController *issues = &device.playbackIssues();
    extras.playbackIssues = &issues->state();
    extras.dismissPlaybackIssue = [issues](PlaybackIssueCategory category) { issues->dismiss(category); };
    extras.station = &device.stations();
    DeviceAudioDataClear *clear = &device.audioDataClear();
    extras.clearAllAudioData = [clear] { return clear->clear(); };
    DownloadsController *downloads = &device.downloads();
    extras.reloadDownloads = [downloads] { return downloads->reload(); };
    return extras;
}

} // namespace qavi
