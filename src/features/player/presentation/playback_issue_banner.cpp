/*
 * Shows playback problems as a coloured band, or a quieter note when there is no problem, and lets
 * the user send an error report about some of them. The host keeps the current state and report
 * status and pushes both into its two child widgets on each change of state, label, status or
 * language. A click on the report button starts a coroutine that asks for consent, sends the
 * report and, if it was only queued, waits for word of its delivery. A generation counter, raised
 * for each new problem, ties those late answers to the problem they belong to, so an old report
 * cannot relabel a newer banner.
 */
#include "features/player/presentation/playback_issue_banner.h"

#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "core/widgets/dialog_paragraph.h"
#include "features/player/presentation/modal_overlay.h"
#include "features/player/presentation/playback_controls.h"
#include "features/player/presentation/player_glyphs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace qavi {

namespace {

using Category = PlaybackIssueBannerCategory;

// The first colour is for issues whose impact is silent, the second for all other impacts.
const QColor kSilentBackground{0xEA, 0x83, 0x75};
const QColor kAtRiskBackground{0xBB, 0x9A, 0x76};
// Used for the icon, the message and the close button on both backgrounds. The style sheet of the
// report button repeats this colour as #1A1412 and rgba(26,20,18,…), so change them together.
const QColor kOnBanner{0x1A, 0x14, 0x12};

// Icon, close button and the two gaps take 22 + 12 + 36 + 12 = 82 px of every row; the rest is for
// the message and, in a wide banner, the report button.
constexpr int kIconSide = 22;
constexpr int kCloseSide = 36;
constexpr int kGap = 12;
constexpr int kVerticalPadding = 8;

PlayerGlyph glyphOf(Category category)
{
    switch (category) {
    case Category::offlinePlayingFromCache:
    case Category::offlineSilent:
        return PlayerGlyph::cloudOff;
    case Category::networkBlocked:
        return PlayerGlyph::wifiOff;
    case Category::networkSlow:
        return PlayerGlyph::networkCheck;
    case Category::storageUnavailable:
        return PlayerGlyph::storage;
    case Category::audioOutputMissing:
        return PlayerGlyph::volumeOff;
    case Category::serviceSideError:
        return PlayerGlyph::errorOutline;
    }
    // Reached only for a value outside the listed categories. The switch has no default, so a
    // compiler can warn when a new category is left out.
    return PlayerGlyph::errorOutline;
}

} // namespace

// These keys go into the report note, so they do not depend on the language of the interface. An
// unlisted value gives an empty string.
QString playbackIssueCategoryKey(Category category)
{
    switch (category) {
    case Category::offlinePlayingFromCache:
        return QStringLiteral("offline_playing_from_cache");
    case Category::offlineSilent:
        return QStringLiteral("offline_silent");
    case Category::networkBlocked:
        return QStringLiteral("network_blocked");
    case Category::networkSlow:
        return QStringLiteral("network_slow");
    case Category::storageUnavailable:
        return QStringLiteral("storage_unavailable");
    case Category::audioOutputMissing:
        return QStringLiteral("audio_output_missing");
    case Category::serviceSideError:
        return QStringLiteral("service_side_error");
    }
    return {};
}

QString playbackIssueReportNote(Category category)
{
    // For a slow network the note reads "playback_issue=network_slow".
    return u"playback_issue=" + playbackIssueCategoryKey(category);
}

// The two offline categories offer no report. The host uses this twice: to hide the button and to
// check again when a report is requested.
bool playbackIssueAllowsReport(Category category)
{
    return category != Category::offlinePlayingFromCache && category != Category::offlineSilent;
}

QString playbackIssueMessage(const AppLocalizations &l10n, const PlaybackIssueBannerIssue &issue,
                             const std::optional<QString> &deviceLabel)
{
    // Two inputs matter for one category each: nextTrackCached picks between the calm and the
    // urgent text when playing from the cache, and the device label is used only when the audio
    // output is missing.
    switch (issue.category) {
    case Category::offlinePlayingFromCache:
        return issue.nextTrackCached
                   ? l10n.pick(u"Lost connection to the server — playing music saved on this device",
                               u"Mất kết nối đến máy chủ — đang phát nhạc đã lưu trên máy")
                   : l10n.pick(u"Lost connection to the server — saved music is running out and may stop",
                               u"Mất kết nối đến máy chủ — nhạc đã lưu sắp hết, nhạc có thể dừng");
    case Category::offlineSilent:
        return l10n.pick(u"Lost connection to the server, so music stopped. It will resume when the connection is back.",
                         u"Mất kết nối đến máy chủ nên nhạc đã dừng. Nhạc sẽ tự phát lại khi kết nối trở lại.");
    case Category::networkBlocked:
        return l10n.pick(u"This network is blocking QAVI (Wi-Fi login page or firewall).",
                         u"Mạng hiện tại đang chặn kết nối tới QAVI (Wi-Fi cần đăng nhập hoặc tường lửa).");
    case Category::networkSlow:
        return l10n.pick(u"The network is too slow to load music in time; playback may stop.",
                         u"Mạng quá chậm để tải nhạc kịp, nhạc có thể bị ngắt quãng.");
    case Category::storageUnavailable:
        return l10n.pick(u"Device storage is full or not writable; music can't be saved for playback.",
                         u"Bộ nhớ thiết bị đầy hoặc không ghi được, không thể lưu nhạc để phát.");
    case Category::audioOutputMissing:
        if (deviceLabel)
            return l10n.pick(u"No speaker found for ", u"Không tìm thấy loa cho ") + *deviceLabel + u'.';
        return l10n.pick(u"No speaker or audio output found.", u"Không tìm thấy loa hoặc thiết bị phát âm thanh.");
    case Category::serviceSideError:
        return l10n.pick(u"QAVI is having trouble playing music; we're working on it.",
                         u"QAVI đang gặp sự cố khi phát nhạc, chúng tôi đang xử lý.");
    }
    return {};
}

QString playbackStatusMessage(const AppLocalizations &l10n, PlaybackStatusNoteKind note)
{
    return note == PlaybackStatusNoteKind::outsideScheduledHours
               ? l10n.pick(u"Outside scheduled hours", u"Ngoài giờ phát theo lịch")
               : l10n.pick(u"This channel has no tracks yet", u"Kênh này chưa có bài hát");
}

QString reportButtonLabel(const AppLocalizations &l10n, ReportUploadStatus status)
{
    switch (status) {
    // A failed report reads like one that was never sent. PlaybackIssueBanner::show enables the
    // button for these same two statuses, so a failure can be retried.
    case ReportUploadStatus::idle:
    case ReportUploadStatus::failed:
        return l10n.pick(u"Send report", u"Gửi báo cáo");
    case ReportUploadStatus::sending:
        return l10n.pick(u"Sending…", u"Đang gửi…");
    case ReportUploadStatus::sent:
        return l10n.pick(u"Sent", u"Đã gửi");
    case ReportUploadStatus::queued:
        return l10n.pick(u"Saved, will send later", u"Đã lưu, sẽ gửi sau");
    }
    return {};
}

// The children have no layout; place() positions them by hand, because the report button moves
// below the message when the banner is narrow.
PlaybackIssueBanner::PlaybackIssueBanner(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("PlaybackIssueBanner"));
    m_icon = new QLabel(this);
    m_icon->setFixedSize(kIconSide, kIconSide);
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("issueMessage"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setFont(AppTheme::font(13, 600));
    QPalette palette = m_message->palette();
    palette.setColor(QPalette::WindowText, kOnBanner);
    m_message->setPalette(palette);
    m_report = new QPushButton(this);
    m_report->setObjectName(QStringLiteral("sendReport"));
    m_report->setFont(AppTheme::font(12, 700));
    m_report->setCursor(Qt::PointingHandCursor);
    // A disabled button keeps its label readable on the coloured band.
    m_report->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(26,20,18,30); color: #1A1412; border: 1px solid rgba(26,20,18,110);"
        " border-radius: 9px; padding: 6px 12px; }"
        "QPushButton:hover { background: rgba(26,20,18,50); }"
        "QPushButton:disabled { color: rgba(26,20,18,190); border-color: rgba(26,20,18,60); background: transparent; }"));
    m_close = new GlyphButton(PlayerGlyph::close, kCloseSide, 18, this);
    m_close->setObjectName(QStringLiteral("dismissIssue"));
    // The constructor gives the glyph the theme's text colour, so the dark banner colour has to be
    // set afterwards.
    m_close->setGlyph(PlayerGlyph::close, kOnBanner);
    connect(m_report, &QPushButton::clicked, this, &PlaybackIssueBanner::reportClicked);
    connect(m_close, &QToolButton::clicked, this, &PlaybackIssueBanner::dismissClicked);
}

// Fills in the content and does not make the banner visible; the host does that with setVisible.
// Despite its name, it is a separate function from QWidget::show().
void PlaybackIssueBanner::show(const AppLocalizations &l10n, const PlaybackIssueBannerIssue &issue,
                               const std::optional<QString> &deviceLabel, ReportUploadStatus status, bool reportAllowed)
{
    m_background = issue.impact() == PlaybackIssueBannerImpact::silent ? kSilentBackground : kAtRiskBackground;
    m_icon->setPixmap(glyphIcon(glyphOf(issue.category), kOnBanner, kIconSide).pixmap(kIconSide, kIconSide));
    m_message->setText(playbackIssueMessage(l10n, issue, deviceLabel));
    // Layout relies on this flag and not on the button's isVisible(), which is also false while a
    // parent is hidden and would give a wrong height then.
    m_reportShown = reportAllowed;
    m_report->setVisible(reportAllowed);
    const QString label = reportButtonLabel(l10n, status);
    // The full label is kept as a property because place() writes a shortened one into the button.
    // Measuring the button's own text would make it shrink and never grow back.
    m_report->setProperty("fullText", label);
    m_report->setToolTip(label);
    m_report->setEnabled(status == ReportUploadStatus::idle || status == ReportUploadStatus::failed);
    m_close->setToolTip(l10n.pick(u"Close", u"Đóng"));
    // A new text often comes without a resize, so the children are placed again here, and the
    // parent layout is told that the height may differ.
    place();
    updateGeometry();
    update();
}

namespace {
// The report button's width with its whole label on one line.
int naturalReportWidth(const QPushButton *button)
{
    // The style sheet takes 26 px (12 px of padding and 1 px of border on each side), which leaves
    // 4 px to spare. A label of 90 px gives a button of 120.
    return QFontMetrics(button->font()).horizontalAdvance(button->property("fullText").toString()) + 30;
}
} // namespace

// Repeats the width arithmetic of place() for a width that is not yet applied, so both must change
// together. The message wraps, so its height depends on the width left for it. In a single row
// with 600 px of content and a report button of 120, the text gets 600 - 82 - 132 = 386 px.
int PlaybackIssueBanner::heightForWidth(int width) const
{
    const int content = width - kPaddingStart - kPaddingEnd;
    const bool single = content >= kSingleRowFrom;
    const int reportWidth = m_reportShown ? std::min(naturalReportWidth(m_report), int(content * 0.4)) : 0;
    int textWidth = content - kIconSide - kGap - kCloseSide - kGap;
    if (single && m_reportShown)
        textWidth -= reportWidth + kGap;
    // The lower bound of 40 keeps the text width positive when the banner is very narrow or has no
    // real width yet.
    const int textHeight = m_message->heightForWidth(std::max(40, textWidth));
    // The close button sets the smallest row height: 36 + 2 * 8 = 52 px, even for a one-line
    // message.
    int height = std::max(textHeight, kCloseSide) + kVerticalPadding * 2;
    if (!single && m_reportShown)
        height += m_report->sizeHint().height() + 6;
    return height;
}

QSize PlaybackIssueBanner::sizeHint() const
{
    const int w = std::max(width(), 360);
    return {w, heightForWidth(w)};
}

void PlaybackIssueBanner::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    place();
}

void PlaybackIssueBanner::place()
{
    const int content = width() - kPaddingStart - kPaddingEnd;
    m_singleRow = content >= kSingleRowFrom;
    // The report button takes at most 40 percent of the content width, so a long translation
    // cannot squeeze out the message; place() shortens the label instead. For 400 px of content
    // the limit is 160.
    const int reportWidth = m_reportShown ? std::min(naturalReportWidth(m_report), int(content * 0.4)) : 0;
    int textWidth = content - kIconSide - kGap - kCloseSide - kGap;
    if (m_singleRow && m_reportShown)
        textWidth -= reportWidth + kGap;
    textWidth = std::max(40, textWidth);
    const int textHeight = m_message->heightForWidth(textWidth);
    const int rowHeight = std::max(textHeight, kCloseSide);
    const int top = kVerticalPadding;
    int x = kPaddingStart;
    m_icon->move(x, top + (rowHeight - kIconSide) / 2);
    x += kIconSide + kGap;
    m_message->setGeometry(x, top + (rowHeight - textHeight) / 2, textWidth, textHeight);
    x += textWidth + kGap;
    const int reportHeight = m_report->sizeHint().height();
    const QString label = m_report->property("fullText").toString();
    // The 26 px are the button's padding and border. At its natural width the button has 4 px more
    // than the label needs, so the label is cut only when the 40 percent limit applies. A hidden
    // button has width 0, and the bound of 10 keeps the argument positive.
    m_report->setText(QFontMetrics(m_report->font()).elidedText(label, Qt::ElideRight, std::max(10, reportWidth - 26)));
    if (m_reportShown) {
        if (m_singleRow) {
            m_report->setGeometry(x, top + (rowHeight - reportHeight) / 2, reportWidth, reportHeight);
            x += reportWidth + kGap;
        } else {
            // In the two-row form the button sits below the message and ends one gap before the
            // close button's column. Its 6 px offset matches the one in heightForWidth.
            const int right = width() - kPaddingEnd - kCloseSide - kGap;
            m_report->setGeometry(right - reportWidth, top + rowHeight + 6, reportWidth, reportHeight);
        }
    }
    m_close->move(width() - kPaddingEnd - kCloseSide, top + (rowHeight - kCloseSide) / 2);
}

void PlaybackIssueBanner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), m_background);
}

PlaybackStatusNoteStrip::PlaybackStatusNoteStrip(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("PlaybackStatusNoteStrip"));
    setAttribute(Qt::WA_StyledBackground);
    // The selector names the strip itself. QLabel is also a QFrame, so a plain QFrame rule would
    // draw the background and border around the child labels too.
    setStyleSheet(QStringLiteral("QFrame#PlaybackStatusNoteStrip { background: %1; border-bottom: 1px solid %2; }")
                      .arg(AppTheme::kSurfaceRaised.name(), AppTheme::kBorderDim.name()));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 6, 16, 6);
    row->setSpacing(10);
    auto *icon = new QLabel;
    icon->setPixmap(glyphIcon(PlayerGlyph::info, AppTheme::kTextMuted, 16).pixmap(16, 16));
    row->addWidget(icon);
    m_message = new QLabel;
    m_message->setTextFormat(Qt::PlainText);
    m_message->setFont(AppTheme::font(12, 500));
    QPalette palette = m_message->palette();
    palette.setColor(QPalette::WindowText, AppTheme::kTextLight);
    m_message->setPalette(palette);
    row->addWidget(m_message, 1);
}

void PlaybackStatusNoteStrip::show(const AppLocalizations &l10n, PlaybackStatusNoteKind note)
{
    m_message->setText(playbackStatusMessage(l10n, note));
}

PlaybackIssueBannerHost::PlaybackIssueBannerHost(LocaleController &locale, PlaybackIssueReportPorts ports,
                                                 std::function<void(PlaybackIssueBannerCategory)> dismiss,
                                                 QWidget *parent)
    : QWidget(parent), m_locale(locale), m_ports(std::move(ports)), m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("PlaybackIssueBannerHost"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_banner = new PlaybackIssueBanner;
    m_note = new PlaybackStatusNoteStrip;
    layout->addWidget(m_banner);
    layout->addWidget(m_note);
    connect(m_banner, &PlaybackIssueBanner::reportClicked, this, &PlaybackIssueBannerHost::report);
    // The host only reports the dismissal and leaves its own state alone. The banner goes away
    // when setState brings a state without the issue.
    connect(m_banner, &PlaybackIssueBanner::dismissClicked, this, [this] {
        if (m_state.issue && m_dismiss)
            m_dismiss(m_state.issue->category);
    });
    connect(&m_locale, &LocaleController::changed, this, &PlaybackIssueBannerHost::sync);
    // The consent question is held as a function, so runReport can copy it and does not depend on
    // the dialog directly.
    m_confirm = [this](QWidget *anchor) {
        return confirmPlaybackIssueReport(anchor, m_locale.localizations(), m_ports.standingConsent);
    };
    // Both children start without content, so this first sync hides them and the host until a
    // state arrives.
    sync();
}

void PlaybackIssueBannerHost::setState(const PlaybackIssueBannerState &state)
{
    // Both categories are read before m_state is overwritten, as the comparison needs the old one.
    // An update within the same category keeps the report status. An issue that disappears also
    // keeps it, but when it comes back it counts as new, since the previous state had no issue.
    const auto previousCategory = m_state.issue ? std::optional(m_state.issue->category) : std::nullopt;
    const auto nextCategory = state.issue ? std::optional(state.issue->category) : std::nullopt;
    m_state = state;
    if (nextCategory && nextCategory != previousCategory) {
        // A new problem: whatever was reported for the previous one no longer applies.
        ++m_generation;
        stopFollowingQueuedReport();
        m_status = ReportUploadStatus::idle;
    }
    sync();
}

void PlaybackIssueBannerHost::setDeviceLabel(const std::optional<QString> &label)
{
    m_deviceLabel = label;
    sync();
}

void PlaybackIssueBannerHost::setStatus(ReportUploadStatus status)
{
    m_status = status;
    sync();
}

void PlaybackIssueBannerHost::sync()
{
    const auto l10n = m_locale.localizations();
    // An issue hides the note even when both are set, and the host hides itself when there is
    // neither, so it takes no space in the parent layout.
    m_banner->setVisible(m_state.issue.has_value());
    m_note->setVisible(!m_state.issue && m_state.note);
    if (m_state.issue)
        m_banner->show(l10n, *m_state.issue, m_deviceLabel, m_status, playbackIssueAllowsReport(m_state.issue->category));
    else if (m_state.note)
        m_note->show(l10n, *m_state.note);
    setVisible(m_state.issue || m_state.note);
}

void PlaybackIssueBannerHost::report()
{
    // The issue may have changed or gone since the button was drawn, so the condition for showing
    // it is checked again.
    if (!m_state.issue || !playbackIssueAllowsReport(m_state.issue->category))
        return;
    // Category and generation are passed by value, so the run keeps those of the moment of the
    // click even if the banner moves on to another problem.
    spawn(runReport(m_state.issue->category, m_generation), QStringLiteral("player.issue.report"));
}

// Every co_await can outlast this widget or the current issue. After each one, self tells whether
// the host still exists and the generation whether the same problem is still shown; only then may
// members be used.
Task<> PlaybackIssueBannerHost::runReport(PlaybackIssueBannerCategory category, qint64 generation)
{
    QPointer<PlaybackIssueBannerHost> self(this);
    // A local copy lives in the coroutine frame, so the function outlasts the host while the
    // question is open. The send function is copied below for the same reason.
    auto confirm = m_confirm;
    const bool yes = co_await confirm(this);
    if (!yes || !self || self->m_generation != generation)
        co_return;
    self->setStatus(ReportUploadStatus::sending);
    // Failed is the starting value, so a host without a send function ends there and the button
    // becomes usable again.
    std::optional<ReportUploadStatus> result = ReportUploadStatus::failed;
    if (self->m_ports.send) {
        auto send = self->m_ports.send;
        try {
            result = co_await send(playbackIssueReportNote(category));
        } catch (...) {
            // A thrown error is treated like a reported failure. Without this the label would stay
            // at "Sending…" with the button disabled.
            result = ReportUploadStatus::failed;
        }
    }
    // The run itself goes on; only the label of this banner follows it.
    if (!self || self->m_generation != generation)
        co_return;
    self->stopFollowingQueuedReport();
    // No result at all puts the button back to idle, ready for another try.
    self->setStatus(result.value_or(ReportUploadStatus::idle));
    if (result == ReportUploadStatus::queued)
        self->followQueuedReport(generation);
}

// Changes the label from queued to sent once the queued run is delivered. Each port is optional;
// when the run id or the subscription is not available, the label stays at queued.
void PlaybackIssueBannerHost::followQueuedReport(qint64 generation)
{
    if (!m_ports.lastQueuedRunId)
        return;
    const auto runId = m_ports.lastQueuedRunId();
    if (!runId)
        return;
    // The run may have been delivered before this point. A subscription made now would not hear of
    // that, so the past is checked first.
    if (m_ports.wasQueuedRunDelivered && m_ports.wasQueuedRunDelivered(*runId)) {
        setStatus(ReportUploadStatus::sent);
        return;
    }
    if (!m_ports.subscribeDelivered)
        return;
    // A context object per subscription, so that stopping drops exactly this one.
    m_followContext = new QObject(this);
    QPointer<PlaybackIssueBannerHost> self(this);
    // The notice may concern any run, so the id is compared. The run id and the generation are
    // captured by value, because this handler can run long after the function has returned.
    m_following = m_ports.subscribeDelivered(m_followContext, [self, runId = *runId, generation](const QString &id) {
        if (!self || id != runId)
            return;
        self->stopFollowingQueuedReport();
        if (self->m_generation == generation)
            self->setStatus(ReportUploadStatus::sent);
    });
}

void PlaybackIssueBannerHost::stopFollowingQueuedReport()
{
    // Also called when nothing is followed: disconnecting an empty connection does nothing, and
    // the context is checked for null.
    QObject::disconnect(m_following);
    m_following = {};
    if (m_followContext) {
        // This can be called from inside the delivery handler, whose context is this very object,
        // so its deletion waits for the event loop.
        m_followContext->deleteLater();
        m_followContext = nullptr;
    }
}

// Resolves to true only by consent: either one that already stands, which skips the dialog, or a
// click on the send button. Every other way of closing the dialog gives false.
Task<bool> PlaybackIssueBannerHost::confirmPlaybackIssueReport(QWidget *anchor, const AppLocalizations &l10n,
                                                             std::function<bool()> standingConsent)
{
    if (standingConsent && standingConsent())
        co_return true;
    auto *panel = new QWidget;
    panel->setObjectName(QStringLiteral("ReportConfirmDialog"));
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto *title = new QLabel(l10n.pick(u"Send an error report to QAVI?", u"Gửi báo cáo lỗi cho QAVI?"));
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    title->setFont(AppTheme::font(18, 700));
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, AppTheme::kText);
    title->setPalette(titlePalette);
    layout->addWidget(title);
    layout->addWidget(new DialogParagraph(l10n.pick(
        u"The app checks API/TLS, gateway, audio CDN, cache/disk, and decoder health, then sends those structured "
        u"results with compressed, redacted technical logs. If this device is offline, this approval also allows the "
        u"queued report to be sent when it reconnects. No audio, password, token, local file path, or music download "
        u"link is included.",
        u"Ứng dụng sẽ kiểm tra API/TLS, gateway, CDN âm thanh, bộ nhớ đệm/ổ đĩa và bộ giải mã, sau đó gửi kết quả có "
        u"cấu trúc cùng nhật ký kỹ thuật đã nén và che dữ liệu nhạy cảm. Nếu thiết bị đang ngoại tuyến, sự đồng ý này "
        u"cũng cho phép gửi báo cáo đang chờ khi kết nối lại. Báo cáo không chứa âm thanh, mật khẩu, token, đường dẫn "
        u"tệp cục bộ hay đường dẫn tải nhạc.")));
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    auto *cancel = new QPushButton(l10n.pick(u"Cancel", u"Huỷ"));
    cancel->setObjectName(QStringLiteral("cancel"));
    auto *send = new QPushButton(l10n.pick(u"Send report", u"Gửi báo cáo"));
    send->setObjectName(QStringLiteral("confirm"));
    for (auto *button : {cancel, send}) {
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(AppTheme::font(13, 700));
    }
    cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 10px; padding: 9px 14px; }")
                              .arg(AppTheme::kText.name(), AppTheme::kBorderDim.name()));
    send->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #17130E; border: none; border-radius: 10px; padding: 9px 16px; }")
                            .arg(AppTheme::kPrimary.name()));
    actions->addWidget(cancel);
    actions->addWidget(send);
    layout->addLayout(actions);
    // The size hint counts only what the layout already holds, so this comes after all the rows
    // have been added.
    panel->setFixedHeight(panel->sizeHint().height() + 40);

    auto answer = std::make_shared<Promise<bool>>();
    auto *overlay = new ModalOverlay(anchor, panel, ModalOverlay::Placement::dialog, 0.54, QSize(520, 520));
    overlay->setObjectName(QStringLiteral("ReportConfirmOverlay"));
    QObject::connect(send, &QPushButton::clicked, overlay, [answer, overlay] {
        // The answer is set before the overlay is dismissed. Closing runs the handler below, which
        // sets false, so the yes has to be in first.
        answer->setValue(true);
        overlay->dismiss();
    });
    // Cancel sets no answer of its own; dismissing leads to the closed signal, and that handler
    // gives the no.
    QObject::connect(cancel, &QPushButton::clicked, overlay, &ModalOverlay::dismiss);
    // Closed any other way (Cancel, a tap outside, Escape): no.
    QObject::connect(overlay, &ModalOverlay::closed, overlay, [answer] { answer->setValue(false); });
    // The future has to be taken before answer is reset, because the local pointer is empty after
    // that.
    auto future = answer->future();
    // Only the overlay's connections hold the promise from here: an overlay destroyed while open
    // (its screen went away) breaks it, and this call ends cancelled instead of waiting for good.
    answer.reset();
    co_return co_await future;
}

} // namespace qavi
