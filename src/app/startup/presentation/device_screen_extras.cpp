#include "app/scope/device_health.h"
#include "app/scope/device_playback_care.h"
#include "app/scope/device_reporting_runner.h"
#include "app/scope/device_scope.h"
#include "app/startup/presentation/device_screens.h"
#include "core/utils/argument_error.h"
#include "features/downloads/data/downloads_controller.h"
#include "features/player/data/health/playback_issue_display_controller.h"
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/data/reporting_service.h"

#include <QPointer>

#include <memory>
#include <stdexcept>

namespace qavi {

namespace {

// What the screens' steps reach in the device scope. A step may run after the scope began to end
// (a sign-out goes on while the service's refusal of the token ends the scope; a clear finishes
// after its page went): it then finds nothing here and fails with a plain error that its caller
// logs, instead of reaching a member that is stopping or gone.
template<typename T>
class InScope {
public:
    InScope(const DeviceScope &device, T &object) : m_life(device.life()), m_object(&object) {}

    T *get() const { return m_life.expired() ? nullptr : m_object; }

private:
    std::weak_ptr<const void> m_life;
    T *m_object;
};

StateError gone(const QString &what)
{
    return StateError(what + u" ended with the device's pairing");
}

Task<AudioDataClearResult> clearAudioData(InScope<DeviceAudioDataClear> clear)
{
    DeviceAudioDataClear *current = clear.get();
    if (!current)
        throw gone(QStringLiteral("the device's audio data"));
    auto clearing = current->clear();
    co_return co_await std::move(clearing);
}

Task<> reloadDownloads(InScope<DownloadsController> downloads)
{
    DownloadsController *current = downloads.get();
    if (!current)
        throw gone(QStringLiteral("the downloads list"));
    auto reloading = current->reload();
    co_await std::move(reloading);
}

Task<> discardQueuedReports(InScope<DeviceReportingRunner> reporting)
{
    // Watched as well: a restart of reporting (a new identity) replaces what the runner holds.
    QPointer<DeviceReportingRunner> watched(reporting.get());
    // Reporting may still be starting: wait for it, so that what it loads is discarded too.
    if (watched) {
        auto settling = watched->whenSettled();
        co_await std::move(settling);
    }
    DeviceReporting *current = watched && reporting.get() ? watched->current() : nullptr;
    if (!current)
        throw std::runtime_error("the reporting service is not running");
    // Held: a restart of reporting must not free the service while it discards.
    const std::shared_ptr<ReportingService> service = current->service();
    auto discarding = service->discardAll();
    co_await std::move(discarding);
}

Task<> discardQueuedDiagnostics(InScope<DeviceHealth> health)
{
    DeviceHealth *current = health.get();
    if (!current)
        throw gone(QStringLiteral("the device's health diagnostics"));
    auto discarding = current->discardForSignOut();
    co_await std::move(discarding);
}

} // namespace

DeviceScreenExtras deviceScreenExtras(DeviceScope &device)
{
    DeviceScreenExtras extras;
    extras.support = &device.supportSessions();
    extras.playbackIssues = &device.playbackIssues().state();
    extras.dismissPlaybackIssue = [issues = InScope(device, device.playbackIssues())](PlaybackIssueCategory category) {
        if (PlaybackIssueDisplayController *current = issues.get())
            current->dismiss(category);
    };
    extras.station = &device.stations();
    extras.clearAllAudioData = [clear = InScope(device, device.audioDataClear())] { return clearAudioData(clear); };
    extras.reloadDownloads = [downloads = InScope(device, device.downloads())] { return reloadDownloads(downloads); };
    DeviceHealth &diagnostics = device.health();
    extras.diagnosticsRequests = &diagnostics.requests();
    extras.diagnosticsUpload = &diagnostics.upload();
    extras.discardQueuedDiagnostics = [health = InScope(device, diagnostics)] {
        return discardQueuedDiagnostics(health);
    };
    extras.discardQueuedReports = [reporting = InScope(device, device.reporting())] {
        return discardQueuedReports(reporting);
    };
    return extras;
}

} // namespace qavi
