/*
 * Shows the host's start page: an invitation to set up while nothing is configured, otherwise the
 * searchable list of players with recovery notices. Snapshots arrive in present(), which builds
 * the page anew when it has to switch between these two forms and otherwise lets refresh() update
 * the widgets in place. A language change also builds it anew. The latest snapshot and the search
 * text are kept outside the widgets, so a rebuild loses neither.
 */
#include "features/playback_host/presentation/screens/host_overview_screen.h"

#include "core/i18n/locale_controller.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "features/playback_host/presentation/widgets/host_device_list.h"
#include "features/playback_host/presentation/widgets/host_overview_parts.h"
#include "features/playback_host/presentation/widgets/host_setup_panels.h"

#include <QAction>
#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qavi {

namespace {

// First setup, verifying an existing player and recovering a registration lead to this same
// location. Adding a player uses it with a purpose in the query.
const QString kSetup = QStringLiteral("/host/setup");

bool isUnconfigured(const HostPresentationSnapshot &snapshot)
{
    return std::holds_alternative<HostSurfaceUnconfigured>(snapshot.surface());
}

// Empty for any other surface, and an empty result equals no reason, so the comparisons in
// refresh() then hide both notices.
std::optional<HostRecoveryReason> recoveryOf(const HostPresentationSnapshot &snapshot)
{
    if (const auto *recovery = std::get_if<HostSurfaceRecoveryRequired>(&snapshot.surface()))
        return recovery->reason;
    return std::nullopt;
}

} // namespace

// Keeps the rows that contain the query as one run of text, ignoring case and keeping their order.
// A player "Front" in branch "Hanoi", zone "Bar", without an output gives "front hanoi bar ": the
// query " Hanoi Bar" becomes "hanoi bar" and matches, while "bar hanoi" does not. A blank query
// keeps every row.
QList<HostDeviceView> HostOverviewScreen::filterRows(const QList<HostDeviceView> &rows, const QString &query)
{
    const QString needle = query.trimmed().toLower();
    if (needle.isEmpty())
        return rows;
    QList<HostDeviceView> kept;
    for (const auto &row : rows) {
        const QString haystack = (row.deviceName + u' ' + row.branchName + u' ' + row.zoneName + u' ' +
                                  row.outputLabel.value_or(QString()))
                                     .toLower();
        if (haystack.contains(needle))
            kept << row;
    }
    return kept;
}

HostOverviewScreen::HostOverviewScreen(HostScreenContext context, QWidget *parent, HostFrame::Confirm confirmExit)
    : QWidget(parent), m_context(std::move(context)), m_confirmExit(std::move(confirmExit))
{
    setObjectName(QStringLiteral("HostOverviewScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_context.locale)
        connect(m_context.locale, &LocaleController::changed, this, &HostOverviewScreen::rebuild);
    // The first snapshot draws the page. Until then there is no frame, and a language change finds
    // nothing to rebuild.
    if (m_context.port)
        m_context.port->watchSnapshots(this, [this](const HostPresentationSnapshot &snapshot) { present(snapshot); });
}

void HostOverviewScreen::present(const HostPresentationSnapshot &snapshot)
{
    m_snapshot = snapshot;
    // A rebuild replaces the search field and moves the keys, so it is kept for the first snapshot
    // and for a change between the two forms. Other snapshots leave the user's typing alone.
    if (!m_frame || m_builtUnconfigured != isUnconfigured(snapshot))
        rebuild();
    else
        refresh();
}

void HostOverviewScreen::rebuild()
{
    if (!m_snapshot)
        return;
    // A button of the old page may be what led here, so it goes once the event loop is back.
    if (m_frame) {
        layout()->removeWidget(m_frame);
        m_frame->hide();
        m_frame->deleteLater();
    }
    // The old widgets live on until the event loop deletes them, so their pointers are dropped
    // now. The null ones later tell refresh(), fitSearchBar() and the focus step which form was
    // built, and late resize events of the old search bar no longer match in eventFilter().
    m_setUp = nullptr;
    m_header = nullptr;
    m_upgradeNotice = nullptr;
    m_recoveryNotice = nullptr;
    m_searchBarWidget = nullptr;
    m_searchBar = nullptr;
    m_search = nullptr;
    m_clear = nullptr;
    m_add = nullptr;
    m_list = nullptr;

    const AppLocalizations l10n = m_context.l10n();
    // The returned handler holds its own copy of the location and does not refer to goTo, so it
    // can outlive this call.
    const auto goTo = [this](const QString &location) {
        return [this, location] {
            if (m_context.go)
                m_context.go(location);
        };
    };
    m_builtUnconfigured = isUnconfigured(*m_snapshot);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("HostOverviewContent"));
    if (*m_builtUnconfigured) {
        auto *layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        m_setUp = new HostCenteredAction(
            HostGlyph::speakerGroup, l10n.pick(u"Play music on this computer", u"Phát nhạc trên máy tính này"),
            l10n.pick(u"Set up one player. Choose multiple players if this computer needs several separate outputs.",
                      u"Thiết lập một bộ phát. Chọn nhiều bộ phát nếu máy tính này cần nhiều ngõ ra riêng."),
            l10n.pick(u"Sign in to set up", u"Đăng nhập để thiết lập"), goTo(kSetup), content);
        layout->addWidget(m_setUp);
    } else {
        auto *outer = new QHBoxLayout(content);
        outer->setContentsMargins(28, 24, 28, 16);
        auto *column = new QWidget(content);
        // With side margins of 28 each, the column stops growing once the content is wider than
        // 1480 + 28 + 28 = 1536.
        column->setMaximumWidth(1480);
        outer->addWidget(column);
        auto *layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(16);

        m_header = new HostOverviewHeader(l10n, column);
        layout->addWidget(m_header);
        // Both notices are built whatever the snapshot says; refresh() decides which one is
        // visible, so a change of recovery reason needs no rebuild.
        m_upgradeNotice = new HostNotice(
            QStringLiteral("HostLegacyRecoveryNotice"),
            l10n.pick(u"Verify the existing player and confirm its output. Schedules, queue and downloads stay as "
                      u"they are.",
                      u"Xác thực bộ phát hiện có và xác nhận ngõ ra. Lịch, hàng đợi và nhạc đã tải vẫn giữ nguyên."),
            l10n.pick(u"Verify existing player", u"Xác thực bộ phát hiện có"), goTo(kSetup), column);
        layout->addWidget(m_upgradeNotice);
        m_recoveryNotice = new HostNotice(
            QStringLiteral("HostRecoveryNotice"),
            l10n.pick(u"A setup did not finish. Continue it instead of adding a new player.",
                      u"Một lần thiết lập chưa hoàn tất. Hãy tiếp tục thay vì thêm bộ phát mới."),
            l10n.pick(u"Recover registration", u"Khôi phục đăng ký"), goTo(kSetup), column);
        layout->addWidget(m_recoveryNotice);

        // Search and add.
        m_searchBarWidget = new QWidget(column);
        m_searchBarWidget->setObjectName(QStringLiteral("HostSearchBar"));
        m_searchBar = new QBoxLayout(QBoxLayout::LeftToRight, m_searchBarWidget);
        m_searchBar->setContentsMargins(0, 0, 0, 0);
        m_searchBar->setSpacing(12);
        m_search = new QLineEdit(m_searchBarWidget);
        m_search->setObjectName(QStringLiteral("HostSearchField"));
        m_search->setProperty("role", QStringLiteral("search"));
        const QString searchLabel = l10n.pick(u"Search players, zones, or outputs", u"Tìm bộ phát, khu vực hoặc ngõ ra");
        m_search->setPlaceholderText(searchLabel);
        m_search->setAccessibleName(searchLabel);
        m_search->addAction(hostGlyphIcon(HostGlyph::search, QColor(0x8E, 0x94, 0x9E), 18), QLineEdit::LeadingPosition);
        m_clear = new QAction(hostGlyphIcon(HostGlyph::close, QColor(0xC9, 0xCD, 0xD4), 18),
                              l10n.pick(u"Clear search", u"Xóa tìm kiếm"), m_search);
        m_clear->setObjectName(QStringLiteral("HostClearSearch"));
        m_clear->setToolTip(m_clear->text());
        m_search->addAction(m_clear, QLineEdit::TrailingPosition);
        // Brings the search text back after a rebuild. It is set before textChanged is connected,
        // so restoring it does not call setQuery() while the list is still missing.
        m_search->setText(m_query);
        connect(m_search, &QLineEdit::textChanged, this, &HostOverviewScreen::setQuery);
        // Clearing the field emits textChanged, and setQuery() then brings back the full list and
        // hides this action.
        connect(m_clear, &QAction::triggered, this, [this] {
            if (m_search)
                m_search->clear();
        });
        m_searchBar->addWidget(m_search, 1);
        m_add = makeHostButton(QStringLiteral("filled"), l10n.pick(u"Add player", u"Thêm bộ phát"), m_searchBarWidget,
                               HostGlyph::add);
        m_add->setObjectName(QStringLiteral("HostAddPlayer"));
        connect(m_add, &QPushButton::clicked, this, goTo(QStringLiteral("/host/setup?purpose=add")));
        m_searchBar->addWidget(m_add);
        m_searchBarWidget->installEventFilter(this);
        layout->addWidget(m_searchBarWidget);

        m_list = new HostDeviceList(m_context, column);
        // Keys whose player's control is gone go to the first control in view, as on the other
        // host pages; never to another player's control or to the frame around the page.
        connect(m_list, &HostDeviceList::keysLost, column, [column] { focusFirstHostControlInView(column, column); });
        layout->addWidget(m_list, 1);

        auto *footer = makeHostLabel(QStringLiteral("footer"),
                                     l10n.pick(u"Closing the app stops every player. Minimizing keeps them playing.",
                                               u"Đóng ứng dụng sẽ dừng mọi bộ phát. Thu nhỏ thì nhạc vẫn phát."),
                                     column, true);
        footer->setObjectName(QStringLiteral("HostOverviewFooter"));
        layout->addWidget(footer);
    }
    // The new frame must be in m_frame before refresh() runs, as refresh() passes the snapshot to
    // it. The notices, the rows and the state of the add button are filled in there, not above.
    m_frame = new HostFrame(m_context, *m_snapshot, content, true, this, m_confirmExit);
    layout()->addWidget(m_frame);
    m_frame->show();
    refresh();
    // Fits the bar to the width it has now; later widths come through eventFilter().
    fitSearchBar();
    // Typing finds a player at once; without players, the way to set up is where the keys are.
    if (m_search)
        m_search->setFocus();
    else if (m_setUp)
        m_setUp->button()->setFocus();
}

// Updates the existing widgets from m_snapshot and m_query and creates no frame or field, so it
// can run on each keystroke.
void HostOverviewScreen::refresh()
{
    if (!m_snapshot || !m_frame)
        return;
    m_frame->setSnapshot(*m_snapshot);
    // The header stands for the whole configured form: it is built together with the notices, the
    // search bar and the list, so the pointers used below are set when it is.
    if (!m_header)
        return;
    m_header->setSnapshot(*m_snapshot);
    const auto recovery = recoveryOf(*m_snapshot);
    // A snapshot carries at most one reason, so the two notices are never visible together.
    m_upgradeNotice->setVisible(recovery == HostRecoveryReason::upgrade);
    m_recoveryNotice->setVisible(recovery == HostRecoveryReason::routing ||
                                 recovery == HostRecoveryReason::provisioning);
    m_add->setEnabled(m_snapshot->usageMode().has_value());
    m_clear->setVisible(!m_query.isEmpty());
    // The flag uses the same trimmed test as filterRows(). A query of two spaces therefore lists
    // every row as unfiltered, although the clear action is visible because the field is not
    // empty.
    m_list->setRows(filterRows(m_snapshot->devices(), m_query), !m_query.trimmed().isEmpty());
}

// Stores the text as typed, spaces included, since a rebuild puts it back into the field; trimming
// is left to the filter.
void HostOverviewScreen::setQuery(const QString &query)
{
    if (query == m_query)
        return;
    m_query = query;
    refresh();
}

bool HostOverviewScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_searchBarWidget && event->type() == QEvent::Resize)
        fitSearchBar();
    // The base class's answer is passed on, so the search bar still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

// Puts the field and the add button side by side from kSearchBarRowWidth upwards, that width
// included, and stacks them below it. Without a search bar, as in the setup form, there is nothing
// to fit.
void HostOverviewScreen::fitSearchBar()
{
    if (!m_searchBar)
        return;
    const bool row = m_searchBarWidget->width() >= kSearchBarRowWidth;
    const auto direction = row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Touches the layout only when the direction really changes, so most steps of a window resize
    // cost nothing here.
    if (m_searchBar->direction() != direction) {
        m_searchBar->setDirection(direction);
        // Stacked, the button sits below the field at its end.
        m_searchBar->setAlignment(m_add, row ? Qt::Alignment() : Qt::Alignment(Qt::AlignRight));
    }
}

} // namespace qavi
