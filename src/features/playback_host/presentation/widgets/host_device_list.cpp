/*
 * Shows the host's players as a five-column table when the widget is wide enough and as stacked
 * blocks when it is not, and turns presses in a row into port calls or page changes. New rows, and
 * a width that crosses kTableWidth, both lead to rebuild(), which drops the old body, builds a
 * fresh one and then restores focus and scroll position. A press that calls the port goes through
 * run() to runRowCall(), which awaits the call and only then reports a failure or carries on. A
 * call may publish a snapshot that replaces the rows before it finishes, so callbacks hold the
 * player's id and a guarded list pointer, never a row or its widgets. m_actions runs parallel to
 * m_rows, and actionsOf() depends on that order.
 */
#include "features/playback_host/presentation/widgets/host_device_list.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/widgets/action_snack_bar.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "features/playback_host/presentation/widgets/host_focus_place.h"
#include "features/player/domain/player_navigation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Relative widths of the table's columns: player and zone, output, playback and content, volume,
// actions.
constexpr int kColumnStretch[] = {22, 22, 18, 8, 30};

// A faulted player or one without its output still counts as usable. The two revoke states do not,
// and lose "Change audio output" and "Open" but keep the way to the remove page.
bool isUsable(HostDeviceStatus status)
{
    return status != HostDeviceStatus::revoked && status != HostDeviceStatus::revokePending;
}

QString locationOf(const HostDeviceView &row) { return row.branchName + u" · " + row.zoneName; }

QString outputText(const AppLocalizations &l10n, const HostDeviceView &row)
{
    return row.outputLabel ? *row.outputLabel : l10n.pick(u"No output bound", u"Chưa gắn ngõ ra");
}

// Follows the binding, not the label: a bound player whose output no listing has named yet still
// has its output, and is not asked to choose one.
QString outputDetail(const AppLocalizations &l10n, const HostDeviceView &row)
{
    // The empty string makes twoLine() leave the second line out, so a bound player's cell is one
    // line high.
    if (row.output != HostDeviceOutput::unbound)
        return QString();
    return l10n.pick(u"Choose an output before use", u"Chọn ngõ ra trước khi dùng");
}

QString contentText(const AppLocalizations &l10n, const HostDeviceView &row)
{
    return row.nowPlayingTitle ? *row.nowPlayingTitle : l10n.pick(u"No content selected", u"Chưa chọn nội dung");
}

QString volumeText(const HostDeviceView &row) { return QString::number(row.volumePercent) + u'%'; }

// Two lines: the title (or the status chip in its place) over a small muted subtitle.
QWidget *twoLine(const QString &title, const QString &subtitle, std::optional<HostDeviceStatus> status,
                 const AppLocalizations &l10n, QWidget *parent, const char *name)
{
    // `l10n` serves the chip alone. `name` becomes the cell's object name and has to be Latin-1.
    auto *cell = new QWidget(parent);
    cell->setObjectName(QString::fromLatin1(name));
    auto *layout = new QVBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // A given status wins and `title` is then ignored, which is why the playback cell can pass an
    // empty title.
    if (status)
        layout->addWidget(makeHostStatusChip(l10n, *status, cell), 0, Qt::AlignLeft);
    else
        layout->addWidget(new HostElidedLabel(QStringLiteral("cellTitle"), title, cell));
    if (!subtitle.isEmpty())
        layout->addWidget(new HostElidedLabel(QStringLiteral("cellSub"), subtitle, cell));
    return cell;
}

// The rows at their full height while there is room, scrolling when there is not; the card then
// ends below its last row instead of filling the page.
class FittedScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // QScrollArea caps its own height hint, so the content's full height is reported instead.
    // Together with the Maximum vertical policy set in rebuild() this is also the upper bound:
    // rows of 480 px in a frameless area ask for 480 px and never grow past it.
    QSize sizeHint() const override
    {
        const QSize content = widget() ? widget()->sizeHint() : QSize();
        return QSize(QScrollArea::sizeHint().width(), content.height() + 2 * frameWidth());
    }
    // The low minimum lets a layout squeeze the area below its content's height, which is when
    // scrolling starts.
    QSize minimumSizeHint() const override { return QSize(QScrollArea::minimumSizeHint().width(), 96); }
};

// Parameters are taken by value so that they live in the coroutine's frame across the wait; a
// reference to the caller's data could dangle by the time the call ends. `failure` is the text to
// show if the call throws, `then` an optional step that runs after success alone.
Task<> runRowCall(QPointer<HostDeviceList> list, QString deviceId, QString failure, Task<> call,
                  std::function<void()> then)
{
    // A flag rather than handling inside the catch, so that success and failure both pass the
    // check on the list below before anything touches it.
    bool succeeded = true;
    try {
        co_await std::move(call);
    } catch (...) {
        // The host's own failure says nothing the user can act on here; the next snapshot shows
        // the player's real state.
        succeeded = false;
    }
    // During the wait the list may have been destroyed or the player may have left it, for
    // instance through a search that no longer matches. The outcome then has no row to belong to,
    // so neither the message nor `then` follows. The null test has to come first.
    if (!list || !list->showsDevice(deviceId))
        co_return;
    // Returning here keeps `then` from running after a failure: "Open" does not change the page
    // when selecting the player failed.
    if (!succeeded) {
        ActionSnackBar::show(list, failure);
        co_return;
    }
    if (then)
        then();
}

} // namespace

// Only ready and playing get the healthy look; any other status, including one added later, falls
// to the warning look.
QLabel *makeHostStatusChip(const AppLocalizations &l10n, HostDeviceStatus status, QWidget *parent)
{
    const bool healthy = status == HostDeviceStatus::ready || status == HostDeviceStatus::playing;
    auto *chip = makeHostLabel(healthy ? QStringLiteral("chipOk") : QStringLiteral("chipWarn"),
                               hostDeviceStatusLabel(l10n, status), parent, true);
    chip->setObjectName(QStringLiteral("HostStatusChip"));
    chip->setAccessibleName(chip->text());
    chip->setProperty("tone", healthy ? QStringLiteral("success") : QStringLiteral("warning"));
    // Maximum keeps a layout from stretching the chip wider than its text.
    chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    return chip;
}

// Builds the controls once from the row as it stands; nothing here updates them later, since a new
// snapshot makes new rows. The order of the blocks is the order on screen from left to right. The
// table form saves width by moving rarely needed actions into a menu, while the stacked form gives
// them their own buttons.
HostDeviceActions::HostDeviceActions(const HostDeviceView &row, bool tableForm, HostDeviceList &list, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("HostDeviceActions"));
    const HostScreenContext &context = list.context();
    const AppLocalizations l10n = context.l10n();
    const HostDeviceStatus status = row.status();
    const bool usable = isUsable(status);
    const DevicePlayerRouteBuilder routes(row.deviceId);
    // Copied because `row` refers to an element of the list's m_rows, which setRows() replaces
    // while the old buttons may still exist.
    const QString deviceId = row.deviceId;
    QPointer<HostDeviceList> owner(&list);
    // Makes a click handler for a page. The location is fixed now, but the router callback is
    // looked up on the press, and an unset one makes the press do nothing.
    const auto pushPage = [owner](QString location) {
        return [owner, location] {
            if (owner && owner->context().push)
                owner->context().push(location);
        };
    };

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(tableForm ? 2 : 6);
    // Pushes the controls to the right edge. In the table the cell's own alignment does this.
    if (!tableForm)
        layout->addStretch(1);

    // 1. The bound output, looked for again.
    if (status == HostDeviceStatus::outputMissing || status == HostDeviceStatus::faulted) {
        m_retry = makeHostIconButton(HostGlyph::refresh, l10n.pick(u"Look for the bound output again",
                                                                   u"Tìm lại ngõ ra đã gắn"),
                                     this);
        m_retry->setObjectName(QStringLiteral("HostRetryOutput"));
        connect(m_retry, &QToolButton::clicked, this, [owner, deviceId] {
            if (owner && owner->context().port)
                owner->run(deviceId, owner->context().port->retryBoundOutput(deviceId));
        });
        layout->addWidget(m_retry);
    }

    // 2. Another output.
    const bool outputNeedsCare = status == HostDeviceStatus::outputMissing || status == HostDeviceStatus::pendingOutput;
    const QString changeOutputText = l10n.pick(u"Change audio output", u"Đổi ngõ ra âm thanh");
    // The stacked form shows this button for any usable player, the table only when the output
    // needs attention. In a table row, faulted therefore gets the retry button alone,
    // pendingOutput this one alone, and outputMissing both; a ready player finds the action in the
    // menu.
    if (usable && (!tableForm || outputNeedsCare)) {
        m_changeOutput = makeHostIconButton(HostGlyph::speaker, changeOutputText, this);
        m_changeOutput->setObjectName(QStringLiteral("HostChangeOutput"));
        connect(m_changeOutput, &QToolButton::clicked, this, pushPage(routes.output()));
        layout->addWidget(m_changeOutput);
    }

    // 3. The transport control.
    const QString label = row.playing ? l10n.pick(u"Pause", u"Tạm dừng")
                          : status == HostDeviceStatus::outputReturned ? l10n.pick(u"Resume", u"Tiếp tục")
                                                                       : l10n.pick(u"Play", u"Phát");
    // The holder stays enabled when the button inside it is disabled, so it can carry the tooltip
    // that gives the reason.
    m_transportHolder = new QWidget(this);
    m_transportHolder->setObjectName(QStringLiteral("HostTransportHolder"));
    auto *holderLayout = new QHBoxLayout(m_transportHolder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    m_transport = makeHostButton(QStringLiteral("outlined"), label, m_transportHolder,
                                 row.playing ? HostGlyph::pause : HostGlyph::play,
                                 row.playing ? AppTheme::kText : HostColours::kSuccess);
    m_transport->setObjectName(QStringLiteral("HostTransport"));
    // A common minimum gives short labels such as "Play" and "Pause" the same width, so the button
    // does not jump when the state changes.
    m_transport->setMinimumWidth(96);
    holderLayout->addWidget(m_transport);
    if (row.canTogglePlayback()) {
        m_transport->setToolTip(label);
        m_transport->setAccessibleName(label);
        // After the output has returned, the press goes to retryBoundOutput() instead of
        // togglePlayback(). The choice is fixed here, from the same row that gave the label.
        const bool retries = status == HostDeviceStatus::outputReturned;
        connect(m_transport, &QPushButton::clicked, this, [owner, deviceId, retries] {
            // The port is read when pressed: the list may have been handed another one since.
            if (!owner || !owner->context().port)
                return;
            HostPresentationPort *port = owner->context().port;
            owner->run(deviceId, retries ? port->retryBoundOutput(deviceId) : port->togglePlayback(deviceId));
        });
    } else {
        const QString reason = hostDeviceDisabledReason(l10n, status);
        m_transport->setEnabled(false);
        m_transportHolder->setToolTip(reason);
        // The reason is added to the spoken name as well, since the tooltip sits on the holder and
        // not on the button.
        m_transport->setAccessibleName(label + u". " + reason);
    }
    layout->addWidget(m_transportHolder);

    // 4. The secondary actions.
    const QString removeText = l10n.pick(u"Remove player", u"Xóa bộ phát");
    if (tableForm) {
        m_menu = new QMenu(this);
        m_menu->setObjectName(QStringLiteral("HostMoreMenu"));
        // True only if no button was made above, so the action appears either as a button or in
        // the menu, never in both. The test relies on block 2 having run already.
        const bool offersOutput = usable && !m_changeOutput;
        if (offersOutput)
            connect(m_menu->addAction(changeOutputText), &QAction::triggered, this, pushPage(routes.output()));
        connect(m_menu->addAction(removeText), &QAction::triggered, this, pushPage(routes.remove()));
        // With "Remove player" as the sole entry, the button is named after it instead of
        // promising more options.
        m_secondary = makeHostIconButton(HostGlyph::more,
                                         offersOutput ? l10n.pick(u"More options", u"Tùy chọn khác") : removeText, this);
        m_secondary->setMenu(m_menu);
        // InstantPopup opens the menu on the press itself, so this form needs no clicked handler.
        m_secondary->setPopupMode(QToolButton::InstantPopup);
    } else {
        m_secondary = makeHostIconButton(HostGlyph::unlink, removeText, this);
        // No menu is needed here: a usable player already has its output button, which leaves
        // removal as the one secondary action.
        connect(m_secondary, &QToolButton::clicked, this, pushPage(routes.remove()));
    }
    m_secondary->setObjectName(QStringLiteral("HostSecondaryActions"));
    layout->addWidget(m_secondary);

    // 5. Into the player's own screens.
    if (usable) {
        m_open = makeHostButton(QStringLiteral("text"), l10n.pick(u"Open", u"Mở"), this);
        m_open->setObjectName(QStringLiteral("HostOpenPlayer"));
        const QString channels = routes.channels();
        connect(m_open, &QPushButton::clicked, this, [owner, deviceId, channels] {
            if (!owner || !owner->context().port)
                return;
            // The player is selected first and its channels page opened only once that call has
            // succeeded. The inner callback checks the list and the router again, because time has
            // passed since the press.
            owner->run(deviceId, owner->context().port->selectDeviceView(deviceId), [owner, channels] {
                if (owner && owner->context().go)
                    owner->context().go(channels);
            });
        });
        layout->addWidget(m_open);
    }
}

// Building at once with no rows puts the empty message in place before the first setRows().
HostDeviceList::HostDeviceList(HostScreenContext context, QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("HostDeviceList"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    rebuild();
}

// Rebuilds on each call, even when the rows are equal to the old ones. `searchActive` only chooses
// which message an empty list shows.
void HostDeviceList::setRows(QList<HostDeviceView> rows, bool searchActive)
{
    m_rows = std::move(rows);
    m_searchActive = searchActive;
    rebuild();
}

// Skips rows whose widget is already gone, so the result can be shorter than m_rows and its
// indexes need not match.
QList<QWidget *> HostDeviceList::rowWidgets() const
{
    QList<QWidget *> widgets;
    for (const auto &row : m_rowWidgets) {
        if (row)
            widgets << row.data();
    }
    return widgets;
}

// Relies on rebuild() adding one entry per row in row order. Both sizes are checked because during
// a rebuild m_actions is shorter than m_rows. An unknown id gives null.
HostDeviceActions *HostDeviceList::actionsOf(const QString &deviceId) const
{
    for (qsizetype i = 0; i < m_actions.size() && i < m_rows.size(); ++i) {
        if (m_rows[i].deviceId == deviceId)
            return m_actions[i];
    }
    return nullptr;
}

// Looks at the current rows, which may have changed since a press; runRowCall() uses it to decide
// whether an outcome still matters.
bool HostDeviceList::showsDevice(const QString &deviceId) const
{
    for (const auto &row : m_rows) {
        if (row.deviceId == deviceId)
            return true;
    }
    return false;
}

// Returns without a result to wait on; the outcome arrives later as a snack bar or through `then`.
// The failure text is chosen before the call starts, so it keeps the language of the moment of the
// press.
void HostDeviceList::run(const QString &deviceId, Task<> call, std::function<void()> then)
{
    const QString failure = m_context.l10n().pick(
        u"The action could not be completed. Check the player status and try again.",
        u"Không hoàn tất được thao tác. Hãy kiểm tra trạng thái bộ phát rồi thử lại.");
    spawn(runRowCall(QPointer<HostDeviceList>(this), deviceId, failure, std::move(call), std::move(then)),
          QStringLiteral("playback_host.overview"));
}

void HostDeviceList::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Rebuilds only when the form changes: going from kTableWidth - 1 to kTableWidth does,
    // widening further does not. An empty list looks the same in both forms and is left alone; the
    // next rebuild() works m_table out afresh.
    if ((width() >= kTableWidth) != m_table && !m_rows.isEmpty())
        rebuild();
}

// The order matters: focus and scroll position are read from the old rows, the old body is taken
// out, the new one is built and shown, and only then are focus and position put back.
void HostDeviceList::rebuild()
{
    const AppLocalizations l10n = m_context.l10n();
    // Where the keys are, read before the old rows are hidden; given back to the rebuilt control of
    // the same player standing for theirs (a row's play button stays under the keys that pressed it).
    const HostFocusPlace focus(this);
    // A new snapshot redraws the rows where the user was looking.
    const int scrolledTo = m_scroll ? m_scroll->verticalScrollBar()->value() : 0;
    // An empty list makes no scroll area, so without this reset the next rebuild would read the
    // position of the discarded one.
    m_scroll = nullptr;
    // A row's own button may be what led here (its call published a snapshot at once), so the old
    // rows go once the event loop is back. The keys are let go of first: hiding them would have Qt
    // hand the keys on to the window's next control (the frame's) on the way.
    if (m_body) {
        // The old body lives a little longer, so it leaves the layout now; otherwise both bodies
        // would share the space until it is gone.
        m_layout->removeWidget(m_body);
        focus.discard(m_body);
    }
    // Cleared before the rows are built, because the row builders append: a leftover entry would
    // shift the indexes that actionsOf() matches with m_rows.
    m_rowWidgets.clear();
    m_actions.clear();
    m_empty = nullptr;
    // Decided once per rebuild, so that the header and all rows take the same form; resizeEvent()
    // compares later widths with it.
    m_table = width() >= kTableWidth;

    auto *body = new QWidget(this);
    m_body = body;
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_layout->addWidget(body);

    if (m_rows.isEmpty()) {
        m_empty = makeHostLabel(QStringLiteral("empty"),
                                m_searchActive ? l10n.pick(u"No player matches this search.",
                                                           u"Không có bộ phát nào phù hợp.")
                                               : l10n.pick(u"No players are configured on this computer.",
                                                           u"Chưa có bộ phát nào được cấu hình trên máy tính này."),
                                body, true);
        m_empty->setObjectName(QStringLiteral("HostDeviceListEmpty"));
        m_empty->setAlignment(Qt::AlignCenter);
        // One part of the free height goes above the message and two below: with 300 px to spare
        // it sits 100 px from the top.
        layout->addStretch(1);
        layout->addWidget(m_empty);
        layout->addStretch(2);
        // Shown explicitly before the focus is given back, since a widget that is still hidden
        // cannot take the focus yet.
        body->show();
        giveKeysBack(focus);
        return;
    }

    auto *card = new QFrame(body);
    card->setObjectName(QStringLiteral("HostDeviceCard"));
    card->setProperty("role", QStringLiteral("listCard"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(1, 1, 1, 1);
    cardLayout->setSpacing(0);
    layout->addWidget(card);
    // Takes up the spare height, so the card stays at the top and ends after its last row.
    layout->addStretch(1);

    if (m_table) {
        auto *head = new QFrame(card);
        head->setObjectName(QStringLiteral("HostTableHeader"));
        head->setProperty("role", QStringLiteral("tableHead"));
        auto *headLayout = new QHBoxLayout(head);
        // These side margins and the spacing below must equal those in buildTableRow(), or the
        // titles no longer stand over their columns.
        headLayout->setContentsMargins(20, 12, 20, 12);
        headLayout->setSpacing(16);
        const QString titles[] = {l10n.pick(u"Player and zone", u"Bộ phát và khu vực"),
                                  l10n.pick(u"Audio output", u"Ngõ ra âm thanh"),
                                  l10n.pick(u"Playback and content", u"Phát nhạc và nội dung"),
                                  l10n.pick(u"Volume", u"Âm lượng"), l10n.pick(u"Actions", u"Thao tác")};
        for (int i = 0; i < 5; ++i) {
            auto *title = makeHostLabel(QStringLiteral("columnHeader"), titles[i].toUpper(), head);
            // Keeps the normal spelling for screen readers, as the visible title is in capitals.
            title->setAccessibleName(titles[i]);
            // Ignored takes the text's own width out of the sum, leaving the stretch factors to
            // divide the row. They add up to 100: a header 1104 px wide loses 40 to margins and 64
            // to gaps, and the remaining 1000 split into 220, 220, 180, 80 and 300.
            title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            if (i == 4)
                title->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            headLayout->addWidget(title, kColumnStretch[i]);
        }
        cardLayout->addWidget(head);
    }

    auto *scroll = new FittedScrollArea(card);
    m_scroll = scroll;
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    scroll->setObjectName(QStringLiteral("HostDeviceScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent because setWidget() below takes ownership of it.
    auto *rowsWidget = new QWidget;
    auto *rowsLayout = new QVBoxLayout(rowsWidget);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        // Dividers go between rows only, so three rows get two.
        if (i > 0) {
            auto *divider = new QFrame(rowsWidget);
            divider->setProperty("role", QStringLiteral("divider"));
            rowsLayout->addWidget(divider);
        }
        QWidget *row = m_table ? buildTableRow(m_rows[i], l10n, rowsWidget) : buildStackedRow(m_rows[i], l10n, rowsWidget);
        rowsLayout->addWidget(row);
        m_rowWidgets << row;
    }
    rowsLayout->addStretch(1);
    scroll->setWidget(rowsWidget);
    cardLayout->addWidget(scroll, 1);
    body->show();
    giveKeysBack(focus);
    // At 0 there is nothing to restore. If the new list is shorter, the scroll bar limits the
    // value to its range. `scroll` is also the timer's context, so another rebuild that destroys
    // it first cancels the callback.
    if (scrolledTo > 0) {
        // The new rows are laid out once the event loop is back; only then does the old position exist.
        QTimer::singleShot(0, scroll, [scroll, scrolledTo] { scroll->verticalScrollBar()->setValue(scrolledTo); });
    }
}

// Does nothing if the focus was outside the list. If it was inside and no rebuilt control can take
// it, as when that player has left the list, keysLost tells the owner to find it another place.
void HostDeviceList::giveKeysBack(const HostFocusPlace &focus)
{
    if (focus.inPage() && !focus.restore())
        Q_EMIT keysLost();
}

QWidget *HostDeviceList::buildTableRow(const HostDeviceView &row, const AppLocalizations &l10n, QWidget *parent)
{
    const HostDeviceStatus status = row.status();
    auto *widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("HostDeviceRow"));
    widget->setProperty("role", QStringLiteral("row"));
    // Ties the row to its player rather than to its position, so focus can return to the same
    // player after the order changes. Both row forms have to set it.
    widget->setProperty(kHostFocusOwner, row.deviceId);
    widget->setAccessibleName(row.deviceName + u", " + row.zoneName + u", " + hostDeviceStatusLabel(l10n, status));
    auto *layout = new QHBoxLayout(widget);
    layout->setContentsMargins(20, 14, 20, 14);
    layout->setSpacing(16);

    QWidget *cells[5];
    cells[0] = twoLine(row.deviceName, locationOf(row), std::nullopt, l10n, widget, "HostCellPlayer");
    cells[1] = twoLine(outputText(l10n, row), outputDetail(l10n, row), std::nullopt, l10n, widget, "HostCellOutput");
    // The status chip takes the title's place here, with the content as the line below it.
    cells[2] = twoLine(QString(), contentText(l10n, row), status, l10n, widget, "HostCellPlayback");
    auto *volume = makeHostLabel(QStringLiteral("volume"), volumeText(row), widget);
    volume->setObjectName(QStringLiteral("HostCellVolume"));
    cells[3] = volume;
    // Exactly one entry per row, added while the row is built, keeps m_actions in step with
    // m_rows.
    m_actions << new HostDeviceActions(row, true, *this, widget);
    cells[4] = m_actions.back();
    for (int i = 0; i < 5; ++i) {
        // As in the header, the stretch factors alone set the widths, so a long player name cannot
        // push the other columns aside.
        cells[i]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        layout->addWidget(cells[i], kColumnStretch[i], i == 4 ? Qt::AlignRight | Qt::AlignVCenter : Qt::Alignment(Qt::AlignVCenter));
    }
    // The actions keep the width they need; the other columns share the rest.
    cells[4]->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    return widget;
}

// The narrow form carries the same facts as the table row and reuses its object names for the
// player, output and playback cells. The volume has no cell of its own: it follows the content on
// one line.
QWidget *HostDeviceList::buildStackedRow(const HostDeviceView &row, const AppLocalizations &l10n, QWidget *parent)
{
    const HostDeviceStatus status = row.status();
    auto *widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("HostDeviceRow"));
    widget->setProperty("role", QStringLiteral("row"));
    widget->setProperty(kHostFocusOwner, row.deviceId);
    widget->setAccessibleName(row.deviceName + u", " + row.zoneName + u", " + hostDeviceStatusLabel(l10n, status));
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->setSpacing(8);

    auto *top = new QHBoxLayout;
    top->setSpacing(12);
    auto *name = twoLine(row.deviceName, locationOf(row), std::nullopt, l10n, widget, "HostCellPlayer");
    // The name gives up its own width claim and takes what the chip leaves, so a long name cannot
    // push the status out of the row.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(name, 1);
    top->addWidget(makeHostStatusChip(l10n, status, widget), 0, Qt::AlignTop | Qt::AlignRight);
    layout->addLayout(top);

    auto *output = new HostElidedLabel(QStringLiteral("cellText"),
                                       l10n.pick(u"Audio output", u"Ngõ ra âm thanh") + u": " + outputText(l10n, row),
                                       widget);
    output->setObjectName(QStringLiteral("HostCellOutput"));
    layout->addWidget(output);
    auto *content = new HostElidedLabel(QStringLiteral("cellSub"), contentText(l10n, row) + u" · " + volumeText(row),
                                        widget);
    content->setObjectName(QStringLiteral("HostCellPlayback"));
    layout->addWidget(content);
    // The same one-entry-per-row rule as in the table form; `false` asks for separate buttons
    // instead of the menu.
    m_actions << new HostDeviceActions(row, false, *this, widget);
    layout->addWidget(m_actions.back());
    return widget;
}

} // namespace qavi
