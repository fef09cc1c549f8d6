#pragma once

#include "core/async/task.h"
#include "features/playback_host/presentation/models/host_view_models.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QPointer>
#include <QScrollArea>
#include <QWidget>

class QLabel;
class QMenu;
class QPushButton;

class QToolButton;
class QVBoxLayout;

namespace qavi {

class HostDeviceList;
class HostFocusPlace;

// The status of a player as a small tinted chip: the success colour while ready or playing, the
// warning colour for everything else. Its accessible name is its text.
QLabel *makeHostStatusChip(const AppLocalizations &l10n, HostDeviceStatus status, QWidget *parent);

// What can be done with one player, in table form (one row of minimal width, secondary actions in
// a menu) or stacked form (wrapped to the end, removal as its own button):
// - "Look for the bound output again" when the output is lost or the player failed;
// - "Change audio output" (in table form only while the output is lost or not set up);
// - the transport control: "Pause" while playing, "Resume" when the output returned (it retries
//   the output), else "Play"; disabled with the reason when the player cannot play;
// - "Remove player" (table form: in the menu, with "Change audio output" when that is not shown);
// - "Open", into the player's own screens, unless it is revoked or being removed.
// Every host call goes through the list's run(), which shows a message when it fails.
class HostDeviceActions : public QWidget {
    Q_OBJECT
public:
    HostDeviceActions(const HostDeviceView &row, bool tableForm, HostDeviceList &list, QWidget *parent = nullptr);

    QToolButton *retryButton() const { return m_retry; }
    QToolButton *changeOutputButton() const { return m_changeOutput; }
    QPushButton *transportButton() const { return m_transport; }
    // The widget around the transport control that shows why it is disabled.
    QWidget *transportHolder() const { return m_transportHolder; }
    // Table form: the menu button and its menu; stacked form: the removal button.
    QToolButton *secondaryButton() const { return m_secondary; }
    QMenu *secondaryMenu() const { return m_menu; }
    QPushButton *openButton() const { return m_open; }

private:
    QToolButton *m_retry = nullptr;
    QToolButton *m_changeOutput = nullptr;
    QPushButton *m_transport = nullptr;
    QWidget *m_transportHolder = nullptr;
    QToolButton *m_secondary = nullptr;
    QMenu *m_menu = nullptr;
    QPushButton *m_open = nullptr;
};

// The players of the overview: a table when at least kTableWidth pixels are available, else a list
// of stacked rows; a muted line when there are none. Each rebuild gives the keys back to the control
// of the same player and role they were on (a row names its player, kHostFocusOwner), wherever its
// row now is.
class HostDeviceList : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTableWidth = 1024;

    HostDeviceList(HostScreenContext context, QWidget *parent = nullptr);

    void setRows(QList<HostDeviceView> rows, bool searchActive);
    const QList<HostDeviceView> &rows() const { return m_rows; }
    bool showsTable() const { return m_table; }
    // The row widgets shown now, in order ("HostDeviceRow").
    QList<QWidget *> rowWidgets() const;
    // The actions of the row of `deviceId`, or null.
    HostDeviceActions *actionsOf(const QString &deviceId) const;
    QLabel *emptyLabel() const { return m_empty; }
    // The scrolling rows shown now; null without rows.
    QScrollArea *scrollArea() const { return m_scroll; }
    bool showsDevice(const QString &deviceId) const;

    const HostScreenContext &context() const { return m_context; }
    // Runs a host call of a row: on success `then` (while the row is still shown); on failure the
    // message "The action could not be completed…" while the row is still shown.
    void run(const QString &deviceId, Task<> call, std::function<void()> then = {});

Q_SIGNALS:
    // A rebuild found the keys on a control of the list that can no longer take them: its player's
    // row is gone, or that control is disabled there (a player whose output was lost cannot play).
    // The page puts them on its first control in view; another player's control in the same place
    // would take a key meant for this one.
    void keysLost();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void giveKeysBack(const HostFocusPlace &focus);
    QWidget *buildTableRow(const HostDeviceView &row, const AppLocalizations &l10n, QWidget *parent);
    QWidget *buildStackedRow(const HostDeviceView &row, const AppLocalizations &l10n, QWidget *parent);

    HostScreenContext m_context;
    QList<HostDeviceView> m_rows;
    bool m_searchActive = false;
    bool m_table = false;
    QVBoxLayout *m_layout;
    QPointer<QWidget> m_body;
    QPointer<QScrollArea> m_scroll;
    QLabel *m_empty = nullptr;
    QList<QPointer<QWidget>> m_rowWidgets;
    QList<QPointer<HostDeviceActions>> m_actions;
};

} // namespace qavi
