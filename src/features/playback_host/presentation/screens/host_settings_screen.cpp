/*
 * Shows and changes what belongs to the computer rather than to one player: usage mode, zone
 * counts, audio outputs, window behaviour, diagnostics and, in multi mode, the shared settings
 * cards. The page draws from the last snapshot and from a separately read list of outputs, and a
 * change in either redraws the whole body through rebuild(). readOutputs() numbers its readings so
 * that only the answer to the latest one is used. rebuild() guards itself against being entered
 * twice, and keeps the frame and the focus place from one pass to the next.
 */
#include "features/playback_host/presentation/screens/host_settings_screen.h"

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "features/playback_host/presentation/widgets/host_focus_place.h"
#include "features/playback_host/presentation/widgets/host_setup_panels.h"
#include "features/settings/presentation/settings_cards.h"
#include "features/settings/presentation/settings_style.h"
#include "features/storage/presentation/storage_card.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("playback_host.settings");

// The shared cards look as they do on a player's settings page.
QWidget *withSettingsLook(QWidget *card)
{
    // Set on the card itself because in Qt a widget's own sheet wins over the one it inherits,
    // here the host page's.
    card->setStyleSheet(settingsStyleSheet());
    return card;
}

} // namespace

// Starts from the standard labels and replaces the texts that need the computer's wording; the
// others stay as they are.
StorageCapacityLabels hostStorageCapacityLabels(const AppLocalizations &l10n)
{
    StorageCapacityLabels labels = storageCapacityLabels(l10n);
    labels.title = l10n.pick(u"Storage limit", u"Giới hạn bộ nhớ");
    labels.applying = l10n.pick(u"Applying the new limit…", u"Đang áp dụng giới hạn mới…");
    // Captures the localizations by value, as the labels are used after this function has returned
    // and its reference may be gone.
    labels.overCapacity = [l10n](const QString &amount) { return l10n.storageCapacityOverage(amount); };
    labels.full = l10n.pick(u"Storage is full. Nothing new is saved until you delete downloads or raise the limit.",
                            u"Bộ nhớ đã đầy. Không lưu thêm được cho tới khi bạn xoá bớt bản tải hoặc tăng giới hạn.");
    labels.failed = l10n.pick(u"Could not apply the new limit.", u"Không áp dụng được giới hạn mới.");
    return labels;
}

class HostSettingsTasks {
public:
    // Waits for the outputs and stores them in the page. Pressing for a new reading while one is
    // out raises m_reading from 1 to 2, so the answer to reading 1 no longer matches and is
    // dropped. The page is tested first because its counter cannot be read once it is destroyed.
    static Task<> readOutputs(QPointer<HostSettingsScreen> page, HostPresentationPort *port, int reading)
    {
        auto listing = listEndpointsOrNone(*port);
        const std::optional<QList<HostAudioEndpoint>> listed = co_await std::move(listing);
        if (!page || page->m_reading != reading)
            co_return;
        // An absent list means the reading failed, an empty one that it worked and found nothing;
        // the page shows a retry for the first and a hint to connect an output for the second.
        page->m_inventory = listed ? HostSettingsScreen::Inventory::loaded : HostSettingsScreen::Inventory::failed;
        page->m_endpoints = listed.value_or(QList<HostAudioEndpoint>());
        page->rebuild();
    }
};

// Sets up the empty page and subscribes to what fills it. Without a port neither snapshots nor
// outputs come, so it draws the waiting view once and stops there.
HostSettingsScreen::HostSettingsScreen(HostScreenContext context, HostSettingsServices services, QWidget *parent,
                                       HostFrame::Confirm confirmExit)
    : QWidget(parent), m_context(std::move(context)), m_services(services), m_confirmExit(std::move(confirmExit))
{
    setObjectName(QStringLiteral("HostSettingsScreen"));
    setStyleSheet(hostPageStyleSheet() + hostFormStyleSheet());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_context.locale)
        connect(m_context.locale, &LocaleController::changed, this, [this] {
            // Makes the next pass replace the frame as well, which otherwise lives on with its old
            // texts.
            m_renewFrame = true;
            rebuild();
        });
    if (!m_context.port) {
        rebuild();
        return;
    }
    // Fresh counts on every opening; they arrive with a later snapshot, and a failure shows there
    // as stale counts.
    QTimer::singleShot(0, this, [this] { spawn(m_context.port->refreshZoneQuotas(), kTag); });
    m_context.port->watchSnapshots(this, [this](const HostPresentationSnapshot &s) {
        m_snapshot = s;
        rebuild();
    });
    // The outputs are not taken from the snapshot, so they are read once on opening and after that
    // when the user presses the retry button.
    readOutputs();
}

// Marks the outputs as loading and starts a reading under a new number, which makes earlier
// unanswered ones void. It does not redraw; a caller that wants the progress bar shown at once has
// to call rebuild() afterwards.
void HostSettingsScreen::readOutputs()
{
    if (!m_context.port)
        return;
    m_inventory = Inventory::loading;
    spawn(HostSettingsTasks::readOutputs(QPointer<HostSettingsScreen>(this), m_context.port, ++m_reading), kTag);
}

// Reads the headings of the last pass from their labels, in page order. rebuild() empties the list
// before it drops the old body, so the pointers do not outlive their labels.
QStringList HostSettingsScreen::sectionTitles() const
{
    QStringList titles;
    for (QLabel *label : m_sections)
        titles << label->text();
    return titles;
}

// Replaces the whole body from the current state. While waitForPopup() answers true nothing is
// changed, and its callback leads to a later pass.
void HostSettingsScreen::rebuild()
{
    if (m_column && m_column->waitForPopup([this] { rebuild(); }))
        return;
    // Building widgets can lead back here before the pass is done. Such a call only leaves a note,
    // because a nested pass would throw away the body being filled; several notes end in one extra
    // pass.
    if (m_rebuilding) {
        m_rebuildAgain = true;
        return;
    }
    m_rebuilding = true;
    // Clears the guard on every way out, including the early return without a snapshot; a guard
    // left set would block all later passes.
    struct Reset {
        HostSettingsScreen *page;
        ~Reset() { page->m_rebuilding = false; }
    } reset{this};

    // Where the keys are, read before anything of the page is hidden; given back once it is rebuilt.
    const HostFocusPlace focus(this);
    focus.release(m_body);
    // A new language: the frame is drawn again too.
    if (std::exchange(m_renewFrame, false))
        focus.discard(m_frame);
    // The pointers and lists below refer to widgets of the old body, so they are emptied before it
    // goes.
    m_changeSetup = nullptr;
    m_zoneTitles.clear();
    m_zoneSubtitles.clear();
    m_outputSubtitles.clear();
    m_sections.clear();
    m_retry = nullptr;
    m_diagnostics = nullptr;
    if (m_body) {
        // Hidden now, deleted later: the retry button calls rebuild() from its own click handler
        // and sits in this body, so deleting at once would destroy it while its signal is still
        // being delivered.
        m_body->hide();
        m_body->deleteLater();
        m_body = nullptr;
    }
    // The frame needs a snapshot, so until one comes only a waiting view is shown. It is stored as
    // the body, and the next pass removes it like any other.
    if (!m_snapshot) {
        m_body = makeHostWaiting(this);
        layout()->addWidget(m_body);
        return;
    }
    const HostPresentationSnapshot &snapshot = *m_snapshot;
    // True for the first snapshot and after a language change. The column is part of the frame's
    // content and is made anew with it.
    if (!m_frame) {
        m_host = new QWidget;
        auto *hostLayout = new QVBoxLayout(m_host);
        hostLayout->setContentsMargins(0, 0, 0, 0);
        m_column = new HostPageColumn(900, m_host);
        hostLayout->addWidget(m_column);
        m_frame = new HostFrame(m_context, snapshot, m_host, false, this, m_confirmExit);
        layout()->addWidget(m_frame);
        // Shown now, not once the event loop is back, so that the rebuilt page's controls can take
        // the keys below.
        m_frame->show();
    } else {
        m_frame->setSnapshot(snapshot);
    }
    const AppLocalizations l10n = m_context.l10n();
    QBoxLayout *column = m_column->renew();
    m_body = m_column->body();
    // Parent of the widgets below, which ties their life to the body of this pass.
    QWidget *page = column->parentWidget();

    column->addWidget(makeHostPageHeader(l10n, l10n.pick(u"Computer settings", u"Cài đặt máy tính"),
                                         [this] {
                                             // An empty std::function throws when called, so it is
                                             // tested first.
                                             if (m_context.go)
                                                 m_context.go(QStringLiteral("/host"));
                                         },
                                         page));

    // Adds a titled panel to the column and returns its inner layout for the caller to fill. The
    // heading is also kept for sectionTitles(), and its accessible description tells assistive
    // tools that it is one.
    const auto section = [&](const QString &title) {
        auto *panel = new QFrame(page);
        panel->setProperty("role", QStringLiteral("section"));
        auto *inner = new QVBoxLayout(panel);
        inner->setContentsMargins(18, 14, 18, 14);
        inner->setSpacing(10);
        auto *heading = makeHostLabel(QStringLiteral("sectionTitle"), title, panel);
        heading->setAccessibleName(title);
        heading->setAccessibleDescription(QStringLiteral("heading"));
        inner->addWidget(heading);
        m_sections << heading;
        column->addWidget(panel);
        return inner;
    };
    // Adds an icon with a title and a subtitle, and returns the row so that a caller can append a
    // control, as the usage mode does with its button. The two out pointers are optional.
    const auto tile = [&](QBoxLayout *inner, HostGlyph glyph, const QString &title, const QString &subtitle,
                          QLabel **titleOut = nullptr, QLabel **subtitleOut = nullptr) {
        auto *row = new QHBoxLayout;
        row->setSpacing(14);
        row->addWidget(makeHostGlyphLabel(glyph, AppTheme::kTextLight, 20, page), 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *titleLabel = makeHostLabel(QStringLiteral("tileTitle"), title, page, true);
        texts->addWidget(titleLabel);
        auto *subLabel = makeHostLabel(QStringLiteral("tileSub"), subtitle, page, true);
        // An empty subtitle is hidden, not left out, so subtitleOut receives a label in either
        // case.
        subLabel->setVisible(!subtitle.isEmpty());
        texts->addWidget(subLabel);
        row->addLayout(texts, 1);
        inner->addLayout(row);
        if (titleOut)
            *titleOut = titleLabel;
        if (subtitleOut)
            *subtitleOut = subLabel;
        return row;
    };

    // This computer.
    {
        auto *inner = section(l10n.pick(u"This computer", u"Máy tính này"));
        tile(inner, HostGlyph::computer, snapshot.computerName(), QString());
        tile(inner, HostGlyph::lock,
             snapshot.customerName().value_or(l10n.pick(u"Customer not verified", u"Chưa xác thực khách hàng")),
             l10n.pick(u"Authorized customer, read-only", u"Khách hàng đã xác thực, chỉ đọc"));
        tile(inner, HostGlyph::info, snapshot.appVersion(), l10n.pick(u"App version", u"Phiên bản ứng dụng"));
    }

    // What every player of a multi-mode host shares.
    if (snapshot.usageMode() == UsageMode::multi) {
        // Each shared card needs its own source, and the test stands before section() so that a
        // missing one does not leave a heading with nothing under it.
        if (m_services.autostart) {
            auto *inner = section(l10n.pick(u"Startup on this computer", u"Khởi động trên máy tính này"));
            inner->addWidget(withSettingsLook(
                new OsAutostartSettingCard(*m_services.autostart, m_services.lifecycle, l10n, page)));
        }
        if (m_services.capacity) {
            auto *inner = section(l10n.pick(u"Shared audio storage", u"Bộ nhớ nhạc dùng chung"));
            inner->addWidget(withSettingsLook(
                new StorageCapacitySettingCard(*m_services.capacity, hostStorageCapacityLabels(l10n), page)));
        }
        if (m_context.locale) {
            auto *inner = section(l10n.pick(u"Language for this computer", u"Ngôn ngữ trên máy tính này"));
            inner->addWidget(withSettingsLook(new LanguageSettingCard(*m_context.locale, page)));
        }
    }

    // How the app is used.
    {
        auto *inner = section(l10n.pick(u"How this app is used", u"Cách sử dụng ứng dụng"));
        // The row is kept because the button belongs at its end, beside the texts.
        QBoxLayout *row = tile(inner, HostGlyph::speakerGroup, hostUsageModeName(l10n, snapshot.usageMode()),
                               l10n.pick(u"Only the start screen changes. Players, schedules, queues and downloads "
                                         u"stay as they are.",
                                         u"Chỉ màn hình khởi đầu thay đổi. Bộ phát, lịch, hàng đợi và nhạc đã tải vẫn "
                                         u"giữ nguyên."));
        m_changeSetup = makeHostButton(QStringLiteral("filled"), l10n.pick(u"Change setup", u"Đổi thiết lập"), page);
        m_changeSetup->setObjectName(QStringLiteral("HostChangeSetup"));
        // With no players on the computer there is nothing a change of mode could apply to, so the
        // button is shown but disabled.
        m_changeSetup->setEnabled(!snapshot.devices().isEmpty());
        connect(m_changeSetup, &QPushButton::clicked, this, [this] {
            if (m_context.push)
                m_context.push(QStringLiteral("/host/setup?purpose=mode"));
        });
        row->addWidget(m_changeSetup, 0, Qt::AlignVCenter);
        // Chosen once for the pass: staleness is a property of the snapshot, not of a single zone,
        // so every zone row carries the same note.
        const QString countsNote =
            snapshot.zoneQuotasStale()
                ? l10n.pick(u"Could not refresh these counts. Showing the last known numbers.",
                            u"Không làm mới được số liệu này. Đang hiển thị số liệu gần nhất.")
                : l10n.pick(u"Each player counts as one device. Every player registered in the zone is counted, "
                            u"including those on other computers.",
                            u"Mỗi bộ phát tính là một thiết bị. Số liệu gồm mọi bộ phát đã đăng ký trong khu vực, kể "
                            u"cả trên máy tính khác.");
        for (const HostZoneQuota &quota : snapshot.zoneQuotas()) {
            // With 3 registered and 5 allowed this is "3/5", and the English title reads "Branch /
            // Zone: 3/5 players registered". Vietnamese puts words on both sides of the numbers,
            // hence two separate sentences below.
            const QString counts = QString::number(quota.registered) + u'/' + QString::number(quota.allowed);
            const QString title = quota.branchName + u" / " + quota.zoneName + u": " +
                                  (l10n.isVietnamese() ? QString(u"Đã đăng ký " + counts + u" bộ phát")
                                                       : QString(counts + u" players registered"));
            QLabel *titleLabel = nullptr;
            QLabel *subLabel = nullptr;
            tile(inner, HostGlyph::ticket, title, countsNote, &titleLabel, &subLabel);
            // Both lists grow together, so the same index in each belongs to the same zone.
            m_zoneTitles << titleLabel;
            m_zoneSubtitles << subLabel;
        }
    }

    // The audio outputs.
    {
        const QString unreadable =
            l10n.pick(u"Could not read the audio outputs.", u"Không đọc được các ngõ ra âm thanh.");
        auto *inner = section(l10n.pick(u"Audio outputs", u"Ngõ ra âm thanh"));
        // Exactly one of the three states is drawn: a bar while reading, a message with a retry,
        // or the outputs themselves.
        switch (m_inventory) {
        case Inventory::loading: {
            auto *bar = new QProgressBar(page);
            bar->setObjectName(QStringLiteral("HostOutputsLoading"));
            // Equal minimum and maximum put a QProgressBar into its busy look, as the length of
            // the reading is unknown.
            bar->setRange(0, 0);
            bar->setTextVisible(false);
            bar->setFixedHeight(4);
            bar->setStyleSheet(QStringLiteral("QProgressBar { background: ") + AppTheme::kBorderDim.name() +
                               u"; border: none; } QProgressBar::chunk { background: " + AppTheme::kPrimary.name() +
                               u"; }");
            inner->addWidget(bar);
            break;
        }
        case Inventory::failed: {
            auto *row = new QHBoxLayout;
            row->setSpacing(12);
            row->addWidget(makeHostGlyphLabel(HostGlyph::warning, HostColours::kWarning, 20, page));
            auto *text = makeHostLabel(QStringLiteral("body"), unreadable, page, true);
            text->setObjectName(QStringLiteral("HostOutputsUnreadable"));
            row->addWidget(text, 1);
            m_retry = makeHostButton(QStringLiteral("text"), l10n.pick(u"Try again", u"Thử lại"), page);
            m_retry->setObjectName(QStringLiteral("HostOutputsRetry"));
            connect(m_retry, &QPushButton::clicked, this, [this] {
                // The order counts: readOutputs() switches the state to loading, and the rebuild
                // then draws the bar. The other way round the failure row would be drawn again and
                // stay until the answer came.
                readOutputs();
                rebuild();
            });
            row->addWidget(m_retry);
            inner->addLayout(row);
            break;
        }
        case Inventory::loaded:
            if (m_endpoints.isEmpty())
                tile(inner, HostGlyph::speaker,
                     l10n.pick(u"No audio output is free. Connect one, or free one from another player.",
                               u"Không có ngõ ra âm thanh nào trống. Hãy kết nối hoặc giải phóng từ bộ phát khác."),
                     QString());
            for (const HostAudioEndpoint &endpoint : m_endpoints) {
                const QString owner = endpoint.ownerDeviceName.value_or(QString());
                // The owner's id decides whether the output is in use; the name only fills the
                // sentence. A free output gets an empty subtitle, which tile() hides.
                const QString subtitle = !endpoint.ownerDeviceId ? QString()
                                         : l10n.isVietnamese()   ? QString(u"Đang được " + owner + u" sử dụng")
                                                                 : QString(u"In use by " + owner);
                QLabel *subLabel = nullptr;
                tile(inner, HostGlyph::speaker, endpoint.label, subtitle, nullptr, &subLabel);
                // Free outputs add their hidden label too, so the index here matches the index in
                // m_endpoints.
                m_outputSubtitles << subLabel;
            }
            break;
        }
    }

    // How the window behaves.
    {
        auto *inner = section(l10n.pick(u"Window behavior", u"Hành vi cửa sổ"));
        tile(inner, HostGlyph::close, l10n.pick(u"Close means exit", u"Đóng là thoát"),
             l10n.pick(u"Ctrl+Q or closing the window asks before stopping the music.",
                       u"Ctrl+Q hoặc đóng cửa sổ sẽ hỏi trước khi dừng nhạc."));
        tile(inner, HostGlyph::minimize, l10n.pick(u"Minimize keeps playback running", u"Thu nhỏ vẫn tiếp tục phát"),
             l10n.pick(u"The app stays open and the music keeps playing.", u"Ứng dụng vẫn mở và nhạc tiếp tục phát."));
    }

    // For support.
    {
        auto *inner = section(l10n.pick(u"Diagnostics", u"Chẩn đoán"));
        const QStringList lines{
            l10n.pick(u"Computer: ", u"Máy tính: ") + snapshot.computerName(),
            l10n.pick(u"Configured players: ", u"Bộ phát đã cấu hình: ") +
                QString::number(snapshot.devices().size()),
            l10n.pick(u"Actionable problems: ", u"Vấn đề cần xử lý: ") + QString::number(snapshot.problemCount()),
        };
        m_diagnostics = makeHostLabel(QStringLiteral("muted"), lines.join(u'\n'), page, true);
        m_diagnostics->setObjectName(QStringLiteral("HostDiagnostics"));
        // Lets the user mark the lines with mouse or keyboard and copy them into a message to
        // support.
        m_diagnostics->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        inner->addWidget(m_diagnostics);
    }
    column->addStretch(1);
    m_column->settle();
    // The first full page puts the keys on its first control; later passes return them to where
    // they were, so a snapshot arriving in the background does not move the user. It comes after
    // settle(), when the new controls are in place.
    if (!m_focusPlaced) {
        m_focusPlaced = true;
        focusFirstHostControl(m_body);
    } else {
        m_column->giveFocusBack(focus);
    }

    // Runs the pass noted during this one. It goes through the event loop because the guard is
    // still set until this function returns, and a direct call would only leave another note.
    if (m_rebuildAgain) {
        m_rebuildAgain = false;
        QTimer::singleShot(0, this, [this] { rebuild(); });
    }
}

} // namespace qavi
