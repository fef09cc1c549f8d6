#include "app/scope/device_health.h"
#include "app/scope/device_playback_care.h"
#include "app/scope/device_reporting_runner.h"
#include "app/scope/device_scope.h"
#include "app/startup/presentation/device_screens.h"
#include "features/downloads/data/downloads_controller.h"
#include "features/player/data/health/playback_issue_display_controller.h"
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/data/reporting_service.h"

#include <QPointer>

#include <stdexcept>

namespace qavi {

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
    DeviceHealth *health = &device.health();
    extras.diagnosticsRequests = &health->requests();
    extras.diagnosticsUpload = &health->upload();
    extras.discardQueuedDiagnostics = [health] { return health->discardForSignOut(); };
    DeviceReportingRunner *reporting = &device.reporting();
    QPointer<DeviceReportingRunner> watched(reporting);
    extras.discardQueuedReports = [watched]() -> Task<> {
        // Reporting may still be starting: wait for it, so that what it loads is discarded too.
        if (watched) {
            auto settling = watched->whenSettled();
            co_await std::move(settling);
        }
        DeviceReporting *current = watched ? watched->current() : nullptr;
        if (!current)
            throw std::runtime_error("the reporting service is not running");
        // Held: a restart of reporting must not free the service while it discards.
        const std::shared_ptr<ReportingService> service = current->service();
        auto discarding = service->discardAll();
        co_await std::move(discarding);
    };
    return extras;
}

} // namespace qavi
