/*
 * Lays out the settings page as one scrolling column of captioned cards. A change of language or
 * device identity makes rebuild() create a whole new page and delete the old one, so no card has
 * to be retranslated in place. The identity decides between a busy bar, a notice and the full set
 * of sections; within the sections, the supplied parts and the presentation mode decide which
 * cards appear. fitColumn() keeps the column centred on wide windows, and signOut() is written to
 * outlive the screen.
 */
#include "features/settings/presentation/settings_screen.h"

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/platform/platform_identity.h"
#include "core/theme/breakpoints.h"
#include "core/widgets/status_pill.h"
#include "features/settings/presentation/settings_cards.h"
#include "features/settings/presentation/settings_style.h"
#include "features/settings/presentation/snack_bar.h"
#include "features/settings/presentation/telemetry_consent_card.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace qavi {

namespace {

// Falls back to English when there is no locale controller, so callers need no null test of their
// own.
AppLocalizations localizationsOf(const LocaleController *locale)
{
    return locale ? locale->localizations() : AppLocalizations(AppLanguage::en);
}

} // namespace

SettingsScreen::SettingsScreen(SettingsScreenParts parts, SettingsPresentationMode mode, QWidget *parent)
    : QWidget(parent), m_parts(std::move(parts)), m_mode(mode)
{
    setObjectName(QStringLiteral("SettingsScreen"));
    setStyleSheet(settingsStyleSheet());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    // The page follows the viewport's width, so the column's width is controlled through the
    // page's side margins in fitColumn().
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(m_scroll);

    if (m_parts.locale)
        connect(m_parts.locale, &LocaleController::changed, this, &SettingsScreen::rebuild);
    if (m_parts.identity)
        connect(m_parts.identity, &ValueNotifierBase::changed, this, &SettingsScreen::rebuild);
    // The first build comes after the scroll area exists, since rebuild() ends by placing the page
    // in it.
    rebuild();
}

SettingsScreen::~SettingsScreen() = default;

QStringList SettingsScreen::captions() const
{
    QStringList texts;
    // The labels belong to the page and die with it, so they are held by QPointer and a deleted
    // one is skipped.
    for (const QPointer<QLabel> &caption : m_captions) {
        if (caption)
            texts << caption->text();
    }
    return texts;
}

void SettingsScreen::addCaption(QVBoxLayout *layout, const QString &text)
{
    layout->addSpacing(14);
    // Upper-cased before the label gets it: "Playback" is handed over as "PLAYBACK". The caption
    // is parented to m_column, so that must already be the new column when this runs.
    auto *caption = makeSettingsLabel(QStringLiteral("caption"), text.toUpper(), m_column);
    caption->setObjectName(QStringLiteral("SettingsCaption"));
    layout->addWidget(caption);
    m_captions << caption;
}

// Builds the new page completely, then swaps it for the old one. Anything kept only in the old
// widgets is lost, so state that must survive belongs in the controllers behind the cards.
void SettingsScreen::rebuild()
{
    const AppLocalizations l10n = localizationsOf(m_parts.locale);
    // Both members refer to widgets of the page about to be deleted. They are reset first because
    // buildSections() fills them again for the new page, and the sign-out button is not created in
    // every case.
    m_captions.clear();
    m_signOut = nullptr;

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("SettingsContent"));
    auto *outer = new QHBoxLayout(page);
    outer->setContentsMargins(kSideMargin, 24, kSideMargin, 32);
    m_column = new QWidget(page);
    m_column->setObjectName(QStringLiteral("SettingsColumn"));
    outer->addWidget(m_column);
    m_page = page;
    // The page can change width while the screen does not, for example when the vertical scroll
    // bar appears, so its own resize events are watched as well.
    page->installEventFilter(this);

    auto *layout = new QVBoxLayout(m_column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const bool multi = m_mode == SettingsPresentationMode::multiDevice;
    auto *title = makeSettingsLabel(QStringLiteral("screenTitle"),
                                    multi ? l10n.pick(u"Player settings", u"Cài đặt bộ phát")
                                          : l10n.pick(u"Settings", u"Cài đặt"),
                                    m_column);
    title->setObjectName(QStringLiteral("SettingsTitle"));
    layout->addWidget(title);

    // Without an identity source the view is "not loading, no settings", which leads to the notice
    // below instead of an endless busy bar. The view is a local copy, so the settings passed to
    // buildSections() stay valid during the build.
    const DeviceSettingsView identity = m_parts.identity ? m_parts.identity->value() : DeviceSettingsView{false, {}};
    if (identity.loading) {
        auto *busy = new QProgressBar(m_column);
        busy->setObjectName(QStringLiteral("SettingsLoading"));
        // A range of 0 to 0 makes the bar a busy indicator with no percentage.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedWidth(80);
        layout->addSpacing(24);
        layout->addWidget(busy, 0, Qt::AlignHCenter);
    } else if (!identity.settings) {
        auto *notice = makeSettingsCard(QStringLiteral("DeviceIdentityUnavailable"), m_column);
        auto *row = new QHBoxLayout(notice);
        row->setContentsMargins(18, 16, 18, 16);
        row->setSpacing(12);
        row->addWidget(makeSettingsLabel(QStringLiteral("usage"), QStringLiteral("⌛"), notice, false), 0,
                       Qt::AlignTop);
        row->addWidget(makeSettingsLabel(QStringLiteral("note"),
                                         l10n.pick(u"Device identity unavailable. Re-pair to refresh.",
                                                   u"Không có thông tin thiết bị. Ghép nối lại để làm mới."),
                                         notice),
                       1);
        layout->addSpacing(12);
        layout->addWidget(notice);
    } else {
        buildSections(layout, *identity.settings, l10n);
    }
    // Takes up the leftover height, so short content stays at the top of the page.
    layout->addStretch(1);

    // takeWidget() hands ownership back, so the old page has to be deleted here; on the first
    // build it returns null and the delete does nothing. The old cards are destroyed at once, even
    // with writes still running, so their coroutines must not assume that the card exists.
    delete m_scroll->takeWidget();
    m_scroll->setWidget(page);
    // The new page starts with the compact side margins, so it is fitted once without waiting for
    // a resize.
    fitColumn();
}

// Adds the sections from top to bottom in the order of the code. Multi-device mode leaves out
// setup, startup, storage, language, sign-out and footer; playback, quality and diagnostics depend
// only on the parts supplied.
void SettingsScreen::buildSections(QVBoxLayout *layout, const DeviceSettings &device, const AppLocalizations &l10n)
{
    const bool multi = m_mode == SettingsPresentationMode::multiDevice;

    // This device: label and value rows. Every value comes from outside and is plain text.
    addCaption(layout, multi ? l10n.pick(u"This player", u"Bộ phát này") : l10n.pick(u"This device", u"Thiết bị này"));
    auto *identity = makeSettingsCard(QStringLiteral("DeviceIdentityCard"), m_column);
    auto *grid = new QGridLayout(identity);
    grid->setContentsMargins(18, 16, 18, 16);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    grid->setColumnStretch(1, 1);
    int row = 0;
    auto addRow = [&](const QString &label, QWidget *value) {
        grid->addWidget(makeSettingsLabel(QStringLiteral("rowLabel"), label, identity, false), row, 0,
                        Qt::AlignLeft | Qt::AlignVCenter);
        // A label fills its cell, which gives long text the stretched column to use. Any other
        // widget, such as the status pill, is aligned left so that it keeps its own width.
        grid->addWidget(value, row, 1, qobject_cast<QLabel *>(value) ? Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter);
        ++row;
    };
    auto valueLabel = [&](const QString &text, const char *name, bool strong = false) {
        auto *label = makeSettingsLabel(strong ? QStringLiteral("rowValueStrong") : QStringLiteral("rowValue"), text,
                                        identity);
        label->setObjectName(QString::fromLatin1(name));
        // Lets the user select and copy a value such as the device ID.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    };
    addRow(l10n.pick(u"Device name", u"Tên thiết bị"), valueLabel(device.deviceName, "DeviceNameValue", true));
    // A zone without a name is shown by its ID: with an empty name and the ID "z1", the row reads
    // "z1".
    addRow(l10n.pick(u"Zone", u"Khu vực"),
           valueLabel(device.zoneName.isEmpty() ? device.zoneId : device.zoneName, "ZoneValue"));
    addRow(l10n.pick(u"Platform", u"Nền tảng"), valueLabel(device.platform, "PlatformValue"));
    if (device.isActive()) {
        auto *pill = new StatusPill(PillStatus::playing, l10n.pick(u"Paired", u"Đã ghép nối"), identity);
        pill->setObjectName(QStringLiteral("StatusValue"));
        addRow(l10n.pick(u"Status", u"Trạng thái"), pill);
    } else {
        addRow(l10n.pick(u"Status", u"Trạng thái"),
               valueLabel(l10n.pick(u"Not available yet", u"Chưa khả dụng"), "StatusValue"));
    }
    addRow(l10n.pick(u"Device ID", u"Mã thiết bị"), valueLabel(device.deviceId, "DeviceIdValue"));
    layout->addWidget(identity);

    if (!multi && m_parts.changeSetup) {
        addCaption(layout, l10n.pick(u"How this app is used", u"Cách sử dụng ứng dụng"));
        auto *card = makeSettingsCard(QStringLiteral("ChangeSetupCard"), m_column);
        auto *cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(18, 16, 18, 16);
        cardLayout->setSpacing(8);
        cardLayout->addWidget(makeSettingsLabel(
            QStringLiteral("cardTitle"),
            l10n.pick(u"Multiple players on this computer", u"Nhiều bộ phát trên máy tính này"), card));
        cardLayout->addWidget(makeSettingsLabel(
            QStringLiteral("note"),
            l10n.pick(u"Only the start screen changes. Players, schedules, queues and downloads stay as they are.",
                      u"Chỉ màn hình khởi đầu thay đổi. Bộ phát, lịch, hàng đợi và nhạc đã tải vẫn giữ nguyên."),
            card));
        auto *button = new QPushButton(l10n.pick(u"Change setup", u"Đổi thiết lập"), card);
        button->setProperty("role", QStringLiteral("secondary"));
        connect(button, &QPushButton::clicked, this, [this] {
            if (m_parts.changeSetup)
                m_parts.changeSetup();
        });
        cardLayout->addWidget(button, 0, Qt::AlignLeft);
        layout->addWidget(card);
    }

    if (!multi && m_parts.autostart) {
        addCaption(layout, l10n.pick(u"Startup", u"Khởi động"));
        layout->addWidget(new OsAutostartSettingCard(*m_parts.autostart, m_parts.lifecycle, l10n, m_column));
    }

    // The card takes both by reference, so the section needs storage and capacity together; one
    // alone adds nothing.
    if (!multi && m_parts.storage && m_parts.capacity) {
        addCaption(layout, l10n.pick(u"Storage", u"Bộ nhớ"));
        layout->addWidget(new StorageCard(*m_parts.storage, *m_parts.capacity, storageCapacityLabels(l10n), l10n,
                                          m_parts.confirmClearAll, m_column));
    }

    if (m_parts.crossfade) {
        addCaption(layout, l10n.pick(u"Playback", u"Phát nhạc"));
        layout->addWidget(new CrossfadeSettingCard(*m_parts.crossfade, m_parts.crossfadeSupported, l10n, m_column));
    }

    if (m_parts.streamQuality) {
        addCaption(layout, l10n.pick(u"Streaming quality", u"Chất lượng phát trực tuyến"));
        layout->addWidget(new AudioQualityCard(*m_parts.streamQuality, QualityCardKind::streaming, l10n, m_column));
        layout->addWidget(makeSettingsLabel(
            QStringLiteral("muted"),
            l10n.pick(u"Applies to tracks played online. A downloaded track always plays at the quality it was "
                      u"downloaded in.",
                      u"Áp dụng cho bài phát trực tuyến. Bài đã tải về luôn phát ở chất lượng lúc tải."),
            m_column));
    }

    if (m_parts.downloadQuality) {
        addCaption(layout, l10n.pick(u"Download quality", u"Chất lượng tải về"));
        layout->addWidget(
            new AudioQualityCard(*m_parts.downloadQuality, QualityCardKind::downloads, l10n, m_column));
        layout->addWidget(makeSettingsLabel(
            QStringLiteral("muted"),
            l10n.pick(u"Applies to new downloads. Tracks already downloaded keep their quality.",
                      u"Áp dụng cho các bài tải mới. Bài đã tải giữ nguyên chất lượng cũ."),
            m_column));
    }

    // Cards are collected before anything is added to the layout, so the Diagnostics caption
    // appears only when there is at least one card to put under it.
    QList<QWidget *> diagnostics;
    if (m_parts.telemetryConsent) {
        auto *consent = new TelemetryConsentCard(*m_parts.telemetryConsent, l10n, systemUrlLauncher(), m_column);
        consent->setProperty("card", true);
        diagnostics << consent;
    }
    if (m_parts.moreDiagnosticsCards) {
        // The other parts' cards take the settings' card frame and their buttons the secondary
        // look, like every card of this screen.
        for (QWidget *card : m_parts.moreDiagnosticsCards(m_column, l10n)) {
            card->setProperty("card", true);
            // Searches the card's descendants at every depth. A button that already has a role
            // keeps it; only those without one become secondary.
            for (auto *button : card->findChildren<QPushButton *>())
                if (!button->property("role").isValid())
                    button->setProperty("role", QStringLiteral("secondary"));
            diagnostics << card;
        }
    }
    if (!diagnostics.isEmpty()) {
        addCaption(layout, l10n.pick(u"Diagnostics", u"Chẩn đoán"));
        for (QWidget *card : diagnostics)
            layout->addWidget(card);
    }

    // What follows is for the single-device screen only, so m_signOut stays null in multi-device
    // mode.
    if (multi)
        return;

    if (m_parts.locale) {
        addCaption(layout, l10n.pick(u"Language", u"Ngôn ngữ"));
        layout->addWidget(new LanguageSettingCard(*m_parts.locale, m_column));
    }

    if (m_parts.signOut) {
        layout->addSpacing(22);
        m_signOut = new QPushButton(l10n.pick(u"Sign out of this device", u"Đăng xuất khỏi thiết bị này"), m_column);
        m_signOut->setObjectName(QStringLiteral("SignOutButton"));
        m_signOut->setProperty("role", QStringLiteral("signOut"));
        m_signOut->setCursor(Qt::PointingHandCursor);
        connect(m_signOut, &QPushButton::clicked, this, &SettingsScreen::signOut);
        layout->addWidget(m_signOut);
        layout->addWidget(makeSettingsLabel(
            QStringLiteral("muted"),
            l10n.pick(u"Signing out removes this device and clears its token. It must be paired again to play.",
                      u"Đăng xuất sẽ gỡ thiết bị này và xoá token. Phải ghép nối lại để phát."),
            m_column));
    }
    layout->addSpacing(18);
    auto *footer = makeSettingsLabel(
        QStringLiteral("footer"),
        l10n.pick(u"Qavi BGM Player · version ", u"Qavi BGM Player · phiên bản ") + QString::fromLatin1(platform::kAppVersion),
        m_column);
    footer->setObjectName(QStringLiteral("SettingsFooter"));
    footer->setAlignment(Qt::AlignHCenter);
    layout->addWidget(footer);
}

// Starts the sign-out and shows a notice only if the server did not confirm it; a confirmed one
// ends silently.
void SettingsScreen::signOut()
{
    if (!m_parts.signOut)
        return;
    // The notice goes to the window's message area taken now: a confirmed or not sign-out clears
    // the token, and the router leaves this screen before the answer comes.
    const QPointer<QWidget> area = window();
    // The text is picked now for the same reason as the area: by the time the answer comes, this
    // screen and its parts may be gone.
    const QString notice = localizationsOf(m_parts.locale)
                               .pick(u"Signed out on this device. It could not reach the server, so it may still "
                                     u"show as paired until it reconnects or is removed from the dashboard.",
                                     u"Đã đăng xuất trên thiết bị này. Không kết nối được máy chủ nên thiết bị có thể "
                                     u"vẫn hiển thị là đã ghép nối cho tới khi kết nối lại hoặc được gỡ từ bảng điều "
                                     u"khiển.");
    // The coroutine receives the window, the text and the task but not `this`, so deleting the
    // screen during the wait does it no harm.
    spawn(
        [](QPointer<QWidget> area, QString notice, Task<bool> signingOut) -> Task<> {
            const bool confirmed = co_await std::move(signingOut);
            // The window may also have closed in the meantime, in which case the notice is
            // dropped.
            if (!confirmed && area)
                SnackBar::show(area, notice);
        }(area, notice, m_parts.signOut()),
        QStringLiteral("settings.sign_out"));
}

void SettingsScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitColumn();
}

bool SettingsScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Only the page's resizes are acted on. The event is not consumed: the base class's answer is
    // returned, so the page still handles it.
    if (watched == m_page && event->type() == QEvent::Resize)
        fitColumn();
    return QWidget::eventFilter(watched, event);
}

void SettingsScreen::fitColumn()
{
    if (!m_page || !m_page->layout())
        return;
    // Wide windows get a centred column; compact ones use the whole width.
    const bool wide = isWide(breakpointForWidth(width()));
    // Half of the width beyond kMaxWideWidth goes to each side: a page 400 pixels wider gets 200
    // left and right, if kSideMargin is not larger. On a page narrower than the maximum the result
    // is zero or negative, and std::max falls back to kSideMargin.
    const int side = wide ? std::max(kSideMargin, (m_page->width() - kMaxWideWidth) / 2) : kSideMargin;
    const QMargins margins(side, 24, side, 32);
    // Setting margins invalidates the layout and can lead to another resize, which calls this
    // method again. Skipping equal margins avoids that needless work.
    if (m_page->layout()->contentsMargins() != margins)
        m_page->layout()->setContentsMargins(margins);
}

} // namespace qavi
