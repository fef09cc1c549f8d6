#pragma once

#include "app/startup/presentation/shell_banner.h"
#include "core/async/value_notifier.h"
#include "features/device_control/data/device_control.h"
#include "features/player/data/health/playback_issue_display_controller.h"
#include "features/player/presentation/playback_issue_banner.h"
#include "features/station/domain/station_playback_state.h"
#include "l10n/app_localizations.h"

#include <QFrame>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace qavi {

class AppRouter;
class AudioOutputGate;
class AudioOutputMonitor;
class AudioOutputPlatform;
class CoverImageLoader;
class DiagnosticsRequestController;
class GlyphButton;
class LocaleController;
class PlayerUiModel;
class QueueSidebarOpenState;
class Scheduler;
class ShellFrame;
class SupportSessionController;
class SupportSessionGate;
class TelemetryConsentController;
class UpdateCheck;

// What the shell shows of a paired device, all borrowed from the device (each outlives the
// shell's attachment). A part left out leaves its banner, gate or player form out.
struct AppShellServices {
    // The player bar, the mini player and the queue panel.
    PlayerUiModel *player = nullptr;
    CoverImageLoader *covers = nullptr;
    AudioOutputPlatform *outputPlatform = nullptr;
    // The output gate watches this monitor.
    AudioOutputMonitor *outputMonitor = nullptr;

    // Support: the session's banner, the restoring strip and the approval dialog.
    SupportSessionController *support = nullptr;
    // The device control's takeover message, and its close.
    const ValueNotifier<RemoteControlState> *remoteControl = nullptr;
    std::function<void()> dismissTakeover;
    // The playback issue and status note on display, the issue's close and its report.
    const ValueNotifier<PlaybackIssueDisplayState> *playbackIssues = nullptr;
    std::function<void(PlaybackIssueCategory)> dismissPlaybackIssue;
    PlaybackIssueReportPorts issueReports;
    // The station's state (only its stop reason is read) and the stopped banner's close.
    const ValueNotifier<StationPlaybackState> *station = nullptr;
    std::function<void()> dismissStationStop;

    // The consent prompt and the remote diagnostics request.
    TelemetryConsentController *telemetryConsent = nullptr;
    DiagnosticsRequestController *diagnosticsRequests = nullptr;

    // Builds what keeps a paired device live while its shell is on screen (device control, the
    // health coordinator, the support state); called once, when the shell is first shown.
    std::function<void()> startLiveParts;
};

// A full-width accent strip with an icon, a message and a close button: the takeover message and
// the stopped station.
class ShellStrip : public QFrame {
    Q_OBJECT
public:
    enum class Icon { pauseCircle, radio };

    ShellStrip(Icon icon, const QString &message, const QString &closeTip, std::function<void()> close,
               QWidget *parent = nullptr);

    QLabel *messageLabel() const { return m_message; }
    GlyphButton *closeButton() const { return m_close; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Icon m_icon;
    QLabel *m_message;
    GlyphButton *m_close;
};

// The shell around the four destinations of a paired player: fills the frame with the one banner
// its rules choose, the player bar, mini player and queue panel, and raises the gates (support
// request, telemetry consent, audio output, diagnostics request) above it. It holds no state of
// its own beyond what it shows: every change of what it watches chooses the banner again.
class AppShell : public QObject {
    Q_OBJECT
public:
    // Borrows the frame, router, locale, scheduler and queue state; `updates` may be null.
    AppShell(ShellFrame &frame, AppRouter &router, LocaleController &locale, Scheduler &scheduler,
             QueueSidebarOpenState &queueOpen, UpdateCheck *updates, QObject *parent = nullptr);
    ~AppShell() override;

    // Shows a paired device's parts; a device already attached is detached first.
    void attach(AppShellServices services);
    // Removes everything that uses the device: call before the device's objects go.
    void detach();
    bool isAttached() const { return m_attached; }

    // The banner on top now.
    ShellBanner banner() const { return m_choice; }
    ShellBannerInputs bannerInputs() const;
    // Whether the live parts were started (the shell was shown while attached).
    bool liveStarted() const { return m_liveStarted; }

    // The destination switch: reselecting the current one returns its branch to the root page.
    void selectDestination(int index);
    void toggleQueue();

    SupportSessionGate *supportGate() const { return m_supportGate.get(); }
    AudioOutputGate *outputGate() const { return m_outputGate.get(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildBanner();
    void syncQueuePanel();
    void applyLocale();
    void buildPlayerForms();
    void startLiveOnce();

    ShellFrame &m_frame;
    AppRouter &m_router;
    LocaleController &m_locale;
    Scheduler &m_scheduler;
    QueueSidebarOpenState &m_queueOpen;
    QPointer<UpdateCheck> m_updates;
    AppShellServices m_services;
    bool m_attached = false;
    bool m_liveStarted = false;
    ShellBanner m_choice = ShellBanner::none;
    // What the banner on screen was built for; the same key keeps the widget.
    QString m_bannerKey;
    QPointer<PlaybackIssueBannerHost> m_issueHost;
    std::unique_ptr<SupportSessionGate> m_supportGate;
    std::unique_ptr<AudioOutputGate> m_outputGate;
    std::unique_ptr<QObject> m_attachment;  // scopes the device's connections
};

// The close button's tooltip of the strips.
QString shellCloseTip(const AppLocalizations &l10n);
QString stationStoppedMessage(const AppLocalizations &l10n);

} // namespace qavi
