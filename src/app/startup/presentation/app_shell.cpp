/*
 * Keeps a shell frame filled for the device attached to it. attach() connects the device's
 * notifiers, raises the gates, builds the player forms and chooses a banner; detach() undoes this
 * in an order that lets widgets go before the services they use. Changes of the notifiers, the
 * update check and the language all end in rebuildBanner(), which collects the inputs, lets
 * chooseBanner() decide and replaces the widget only when its key differs. The device's live parts
 * start once per attachment, as soon as the frame is visible.
 */
#include "app/startup/presentation/app_shell.h"

#include "core/i18n/locale_controller.h"
#include "core/router/app_router.h"
#include "core/router/presentation/shell_frame.h"
#include "core/theme/app_theme.h"
#include "core/update/presentation/update_banner.h"
#include "core/update/update_check.h"
#include "features/health/presentation/diagnostics_controllers.h"
#include "features/health/presentation/diagnostics_screens.h"
#include "features/player/domain/player_navigation.h"
#include "features/player/presentation/audio_output_gate.h"
#include "features/player/presentation/modal_overlay.h"
#include "features/player/presentation/playback_controls.h"
#include "features/player/presentation/player_bar.h"
#include "features/player/presentation/player_glyphs.h"
#include "features/player/presentation/player_queue_views.h"
#include "features/player/presentation/player_ui_model.h"
#include "features/settings/presentation/telemetry_consent_gate.h"
#include "features/settings/presentation/telemetry_consent_prompt.h"
#include "features/support/domain/support_session_controller.h"
#include "features/support/presentation/support_session_gate.h"
#include "features/support/presentation/support_session_request_dialog.h"
#include "features/support/presentation/support_session_strips.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace qavi {

namespace {

const QColor kOnStrip{0x1A, 0x14, 0x12};

PlaybackIssueBannerIssue bannerIssueOf(const PlaybackHealthIssue &issue)
{
    // Both enumerations list the categories in the same order.
    PlaybackIssueBannerIssue out;
    out.category = PlaybackIssueBannerCategory(int(issue.category()));
    out.nextTrackCached = issue.nextTrackCached();
    return out;
}

// An issue hides the note. With no issue, the note is passed on only when withNote is set;
// otherwise the state stays empty.
PlaybackIssueBannerState bannerStateOf(const PlaybackIssueDisplayState &state, bool withNote)
{
    PlaybackIssueBannerState out;
    if (state.issue)
        out.issue = bannerIssueOf(*state.issue);
    else if (withNote && state.note)
        out.note = PlaybackStatusNoteKind(int(*state.note));
    return out;
}

} // namespace

QString shellCloseTip(const AppLocalizations &l10n)
{
    return l10n.pick(u"Close", u"Đóng");
}

QString stationStoppedMessage(const AppLocalizations &l10n)
{
    return l10n.pick(u"This radio station was unpublished. Playback stopped after the current track.",
                     u"Kênh radio này đã bị ngừng phát hành. Nhạc đã dừng sau bài đang phát.");
}

ShellStrip::ShellStrip(Icon icon, const QString &message, const QString &closeTip, std::function<void()> close,
                       QWidget *parent)
    : QFrame(parent), m_icon(icon)
{
    setObjectName(icon == Icon::pauseCircle ? QStringLiteral("TakeoverBanner") : QStringLiteral("StationStoppedBanner"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout(this);
    // The icon is painted, not laid out, so the left margin reserves its room: 16 before it, 24
    // for it and 12 after it, which starts the text at 52. Changing the icon's box in paintEvent()
    // means changing this sum.
    row->setContentsMargins(16 + 24 + 12, 8, 8, 8);
    row->setSpacing(12);
    m_message = new QLabel(message, this);
    m_message->setObjectName(QStringLiteral("stripMessage"));
    // Outside texts (the head office's message) are shown as they are, never as markup.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setFont(AppTheme::font(13, 600));
    QPalette palette = m_message->palette();
    palette.setColor(QPalette::WindowText, kOnStrip);
    m_message->setPalette(palette);
    row->addWidget(m_message, 1);
    m_close = new GlyphButton(PlayerGlyph::close, 36, 18, this);
    m_close->setObjectName(QStringLiteral("closeStrip"));
    m_close->setGlyph(PlayerGlyph::close, kOnStrip);
    m_close->setToolTip(closeTip);
    m_close->setAccessibleName(closeTip);
    row->addWidget(m_close, 0, Qt::AlignVCenter);
    // The strip owns the callback, which may be empty. A click only calls it; the strip does not
    // remove itself.
    connect(m_close, &QToolButton::clicked, this, [close = std::move(close)] {
        if (close)
            close();
    });
    setMinimumHeight(52);
}

void ShellStrip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), AppTheme::kPrimary);
    // Centred vertically, so the icon follows a message that wraps: at the minimum height of 52
    // the box starts at y = 14.
    const QRectF box(16, (height() - 24) / 2.0, 24, 24);
    const QPointF c = box.center();
    p.setPen(Qt::NoPen);
    p.setBrush(kOnStrip);
    if (m_icon == Icon::pauseCircle) {
        p.drawEllipse(c, 11, 11);
        // The bars are drawn in the strip's own background colour and look cut out of the disc.
        // Each is 3 wide, from -4.5 to -1.5 and from 1.5 to 4.5 around the centre, which leaves a
        // gap of 3.
        p.setBrush(AppTheme::kPrimary);
        p.drawRoundedRect(QRectF(c.x() - 4.5, c.y() - 5.5, 3, 11), 1, 1);
        p.drawRoundedRect(QRectF(c.x() + 1.5, c.y() - 5.5, 3, 11), 1, 1);
    } else {
        // A radio: a body with a dial and an aerial.
        p.drawRoundedRect(QRectF(box.left() + 1, c.y() - 4, 22, 14), 2.5, 2.5);
        p.setPen(QPen(kOnStrip, 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(box.left() + 5, c.y() - 4), QPointF(box.left() + 18, c.y() - 10));
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::kPrimary);
        p.drawEllipse(QPointF(box.left() + 8, c.y() + 3), 3.5, 3.5);
        p.drawRoundedRect(QRectF(box.left() + 14, c.y(), 6, 1.8), 0.9, 0.9);
        p.drawRoundedRect(QRectF(box.left() + 14, c.y() + 4, 6, 1.8), 0.9, 0.9);
    }
}

AppShell::AppShell(ShellFrame &frame, AppRouter &router, LocaleController &locale, Scheduler &scheduler,
                   QueueSidebarOpenState &queueOpen, UpdateCheck *updates, QObject *parent)
    : QObject(parent), m_frame(frame), m_router(router), m_locale(locale), m_scheduler(scheduler),
      m_queueOpen(queueOpen), m_updates(updates)
{
    connect(&m_locale, &LocaleController::changed, this, &AppShell::applyLocale);
    if (m_updates)
        connect(m_updates, &UpdateCheck::changed, this, &AppShell::rebuildBanner);
    connect(&m_queueOpen, &ValueNotifierBase::changed, this, &AppShell::syncQueuePanel);
    // The filter is how the shell learns that the frame is shown, which starts the live parts of a
    // device attached earlier.
    m_frame.installEventFilter(this);
    // Without a device the update banner can still be chosen, so the choice is made before the
    // first attach().
    rebuildBanner();
}

// Both steps reach into the frame, so the frame must outlive the shell.
AppShell::~AppShell()
{
    m_frame.removeEventFilter(this);
    detach();
}

void AppShell::attach(AppShellServices services)
{
    // Must come before the services are replaced: the old widgets and gates still use the old
    // ones, and the layout would otherwise be wrapped twice.
    detach();
    m_services = std::move(services);
    m_attached = true;
    // Receiver of the connections made to this device's objects. Deleting it cuts them all at
    // once, while those to the locale, the update check and the queue state belong to the shell
    // and stay.
    m_attachment = std::make_unique<QObject>();
    QObject *context = m_attachment.get();
    const auto l10n = m_locale.localizations();

    if (m_services.remoteControl)
        connect(m_services.remoteControl, &ValueNotifierBase::changed, context, [this] { rebuildBanner(); });
    if (m_services.playbackIssues)
        connect(m_services.playbackIssues, &ValueNotifierBase::changed, context, [this] { rebuildBanner(); });
    if (m_services.station)
        connect(m_services.station, &ValueNotifierBase::changed, context, [this] { rebuildBanner(); });
    if (m_services.support)
        connect(&m_services.support->states(), &ValueNotifierBase::changed, context, [this] { rebuildBanner(); });

    // The gates, from the inside out: diagnostics request, audio output, telemetry consent, support.
    if (m_services.diagnosticsRequests) {
        // The factory captures the controller's pointer and not the shell, so it does not depend
        // on m_services.
        DiagnosticsRequestController *requests = m_services.diagnosticsRequests;
        m_frame.wrapLayout([requests, l10n](QWidget *layout) { return new DiagnosticsGate(*requests, l10n, layout); });
    }
    // The gate needs both the monitor and the platform; with only one of them there is no output
    // gate.
    if (m_services.outputMonitor && m_services.outputPlatform) {
        AudioOutputGateServices gate{*m_services.outputMonitor, *m_services.outputPlatform, m_locale, QString(),
                                     [](const QUrl &url) { return QDesktopServices::openUrl(url); }};
        m_outputGate = std::make_unique<AudioOutputGate>(std::move(gate), &m_frame);
    }
    // Wrapped after the diagnostics gate, so this one lies around it. Swapping the two blocks
    // would swap the nesting.
    if (m_services.telemetryConsent) {
        TelemetryConsentController *consent = m_services.telemetryConsent;
        m_frame.wrapLayout(
            [consent, l10n](QWidget *layout) { return new TelemetryConsentGate(*consent, layout, l10n); });
    }
    if (m_services.support)
        m_supportGate = std::make_unique<SupportSessionGate>(*m_services.support, l10n, &m_frame);

    buildPlayerForms();
    // The queue panel depends on the player having something settled, which can change without the
    // user touching the queue button.
    if (m_services.player)
        connect(m_services.player, &PlayerUiModel::changed, context, [this] { syncQueuePanel(); });
    rebuildBanner();
    // A frame already on screen sends no further show event, so the live parts would otherwise
    // wait until it was hidden and shown again.
    if (m_frame.isVisible())
        startLiveOnce();
}

void AppShell::detach()
{
    // Repeated calls end here, so the device's end, a change to no device and the destructor may
    // each call this.
    if (!m_attached)
        return;
    // Cleared first, so that a banner choice made from here on sees no device inputs.
    m_attached = false;
    // Ends the device's notifications before the widgets they would update are taken down.
    m_attachment.reset();
    m_supportGate.reset();
    // The output dialog lies over the whole window and uses the device's monitor: it goes too.
    if (m_outputGate && m_outputGate->dialog()) {
        // deleteLater() acts only once control is back in the event loop, so the dialog is hidden
        // now to leave the screen at once.
        m_outputGate->dialog()->hide();
        m_outputGate->dialog()->deleteLater();
    }
    m_outputGate.reset();
    m_frame.unwrapLayout();
    m_frame.setQueuePanel(nullptr);
    m_frame.setMiniPlayer(nullptr);
    m_frame.setPlayerBar(nullptr);
    m_issueHost = nullptr;
    // The key goes with its banner; if it stayed, the next device's banner with an equal key would
    // be taken as already shown.
    m_bannerKey.clear();
    m_frame.setBanner(nullptr);
    // Dropped only after the gates, player forms and banner, which were built on these pointers.
    m_services = AppShellServices{};
    // The next device attached gets its own start of the live parts.
    m_liveStarted = false;
    rebuildBanner();
}

void AppShell::startLiveOnce()
{
    if (m_liveStarted || !m_attached)
        return;
    // Set before the call, so a show event raised during startLiveParts() does not start them a
    // second time.
    m_liveStarted = true;
    if (m_services.startLiveParts)
        m_services.startLiveParts();
}

bool AppShell::eventFilter(QObject *watched, QEvent *event)
{
    // The event is only observed and still reaches the frame.
    if (watched == &m_frame && event->type() == QEvent::Show)
        startLiveOnce();
    return QObject::eventFilter(watched, event);
}

// With branch 2 current, index 2 passes true and resets that branch, while index 1 passes false
// and only switches.
void AppShell::selectDestination(int index)
{
    // Choosing the current destination again returns it to its first page; any other keeps its
    // own pages.
    m_router.goBranch(index, index == m_router.state().currentBranch);
}

void AppShell::toggleQueue()
{
    m_queueOpen.toggle();
}

void AppShell::buildPlayerForms()
{
    // A device without a player clears all three places in the frame.
    if (!m_services.player) {
        m_frame.setPlayerBar(nullptr);
        m_frame.setMiniPlayer(nullptr);
        m_frame.setQueuePanel(nullptr);
        return;
    }
    PlayerScreenServices screens{*m_services.player, m_locale, m_services.covers, m_services.outputPlatform};
    AppRouter *router = &m_router;
    // Both callbacks outlive this call inside the widgets, so they capture the router's pointer
    // and the shell, not locals.
    auto open = [router] { openPlayer(*router); };
    auto toggle = [this] { toggleQueue(); };
    auto *bar = new PlayerBar(screens, open, toggle);
    bar->setObjectName(QStringLiteral("PlayerBar"));
    m_frame.setPlayerBar(bar);
    m_frame.setMiniPlayer(new MiniPlayer(screens, open));
    m_frame.setQueuePanel(
        new QueueSidebarPanel(*m_services.player, m_locale.localizations(), m_services.covers, toggle));
    // The new panel needs the current wish applied, since no change signal follows from building
    // it.
    syncQueuePanel();
}

// The user's wish in m_queueOpen is left alone when nothing is settled, so an open panel comes
// back by itself once the player has something to show.
void AppShell::syncQueuePanel()
{
    // Wanted, and something settled to show.
    const bool settled = m_services.player && m_services.player->settled().has_value();
    m_frame.setQueuePanelWanted(m_queueOpen.value() && settled);
}

void AppShell::applyLocale()
{
    const auto l10n = m_locale.localizations();
    if (m_supportGate)
        m_supportGate->setLocalizations(l10n);
    // The gate was made inside the wrapLayout() factory and no pointer to it was kept, so it is
    // looked up among the frame's children.
    for (auto *gate : m_frame.findChildren<TelemetryConsentGate *>())
        gate->setLocalizations(l10n);
    // The panel takes its texts when built, so a new language needs a new panel. The player bar
    // and mini player were given the locale controller itself and are not rebuilt here.
    if (m_attached && m_services.player)
        m_frame.setQueuePanel(new QueueSidebarPanel(*m_services.player, l10n, m_services.covers, [this] { toggleQueue(); }));
    syncQueuePanel();
    // Every banner is built for one language.
    m_bannerKey.clear();
    m_issueHost = nullptr;
    // With the key emptied, even an unchanged choice gets a new widget in the new language.
    rebuildBanner();
}

// A snapshot of what the device's services report now. A service left out leaves its field at the
// default, and with no device attached all fields stay so.
ShellBannerInputs AppShell::bannerInputs() const
{
    ShellBannerInputs in;
    if (!m_attached)
        return in;
    if (m_services.support)
        in.support = m_services.support->state();
    if (m_services.remoteControl)
        in.takeoverMessage = m_services.remoteControl->value().takeoverMessage;
    if (m_services.playbackIssues) {
        in.issue = m_services.playbackIssues->value().issue;
        in.note = m_services.playbackIssues->value().note;
    }
    // Only whether there is a stop reason counts, not which one.
    if (m_services.station)
        in.stationStopped = m_services.station->value().stopReason.has_value();
    return in;
}

void AppShell::rebuildBanner()
{
    ShellBannerInputs in = bannerInputs();
    const auto l10n = m_locale.localizations();
    // The update banner only counts when no earlier rule and no issue decided; building it starts
    // a first check.
    std::unique_ptr<UpdateBanner> update;
    // First pass, without any update. Only if it ends in none or a status note is the update
    // banner built and the choice made again with updateAvailable set from the result.
    m_choice = chooseBanner(in);
    if (m_updates && (m_choice == ShellBanner::none || m_choice == ShellBanner::statusNote)) {
        update = buildUpdateBanner(*m_updates, l10n);
        in.updateAvailable = update != nullptr;
        m_choice = chooseBanner(in);
    }

    // Names what the banner is built for. Whatever must lead to a new widget when it changes
    // belongs in the key.
    QString key;
    switch (m_choice) {
    case ShellBanner::none:
        break;
    case ShellBanner::supportSession:
        // The id is part of the key, so another session gets a new banner while changes within the
        // same session keep the widget.
        key = u"support:" + in.support->session->id;
        break;
    case ShellBanner::supportRestoring:
        key = QStringLiteral("restoring");
        break;
    case ShellBanner::takeover:
        // The strip's text is fixed when it is built, so a new message has to give a new key.
        key = u"takeover:" + *in.takeoverMessage;
        break;
    case ShellBanner::silentPlaybackIssue:
    case ShellBanner::atRiskPlaybackIssue:
    case ShellBanner::statusNote:
        // One host for issues and notes: it keeps the report's progress while the issue stays.
        key = QStringLiteral("playback");
        break;
    case ShellBanner::stationStopped:
        key = QStringLiteral("station");
        break;
    case ShellBanner::update:
        key = QStringLiteral("update");
        break;
    }
    // Keeps the widget on screen; an update banner just built for the same key is dropped on
    // return. The empty key is excluded because applyLocale() clears the stored key while the old
    // banner is still up: if the choice is then none, the two keys are equal, yet the frame must
    // still be emptied.
    if (key == m_bannerKey && !key.isEmpty()) {
        // An issue giving way to a note keeps the key "playback", so the same host is handed the
        // new state instead of being replaced.
        if (m_issueHost && m_services.playbackIssues)
            m_issueHost->setState(bannerStateOf(m_services.playbackIssues->value(), m_choice == ShellBanner::statusNote));
        return;
    }
    m_bannerKey = key;
    m_issueHost = nullptr;

    std::unique_ptr<QWidget> banner;
    switch (m_choice) {
    case ShellBanner::none:
        break;
    case ShellBanner::supportSession:
        banner = std::make_unique<SupportSessionBanner>(*in.support->session, *m_services.support, m_scheduler, l10n);
        break;
    case ShellBanner::supportRestoring:
        banner = std::make_unique<SupportRestoringStatus>(l10n);
        break;
    case ShellBanner::takeover: {
        // Copied into the strip's callback, so a click does not read m_services, which detach()
        // resets.
        auto dismiss = m_services.dismissTakeover;
        banner = std::make_unique<ShellStrip>(ShellStrip::Icon::pauseCircle, *in.takeoverMessage, shellCloseTip(l10n),
                                              [dismiss] {
                                                  if (dismiss)
                                                      dismiss();
                                              });
        break;
    }
    case ShellBanner::stationStopped: {
        auto dismiss = m_services.dismissStationStop;
        banner = std::make_unique<ShellStrip>(ShellStrip::Icon::radio, stationStoppedMessage(l10n), shellCloseTip(l10n),
                                              [dismiss] {
                                                  if (dismiss)
                                                      dismiss();
                                              });
        break;
    }
    case ShellBanner::silentPlaybackIssue:
    case ShellBanner::atRiskPlaybackIssue:
    case ShellBanner::statusNote: {
        auto dismiss = m_services.dismissPlaybackIssue;
        auto host = std::make_unique<PlaybackIssueBannerHost>(
            m_locale, m_services.issueReports, [dismiss](PlaybackIssueBannerCategory category) {
                // The banner's category is turned back into the player's by position, the reverse
                // of bannerIssueOf(), so both enumerations must keep the same order.
                if (dismiss)
                    dismiss(PlaybackIssueCategory(int(category)));
            });
        host->setObjectName(QStringLiteral("PlaybackIssueBannerHost"));
        host->setState(bannerStateOf(m_services.playbackIssues->value(), m_choice == ShellBanner::statusNote));
        // Taken before the move, which leaves host empty. The QPointer turns null by itself when
        // the frame deletes the widget.
        m_issueHost = host.get();
        banner = std::move(host);
        break;
    }
    case ShellBanner::update:
        // Reuses the widget built for the second pass.
        banner = std::move(update);
        break;
    }
    // For the choice none the pointer is null, which clears the frame's banner.
    m_frame.setBanner(std::move(banner));
}

} // namespace qavi
