#pragma once

#include "features/playback_host/presentation/models/host_view_models.h"
#include "features/playback_host/presentation/widgets/host_frame.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QAction;
class QBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qavi {

class HostCenteredAction;
class HostDeviceList;
class HostNotice;
class HostOverviewHeader;

// The multi-mode home of the host: every player of this computer with its zone, output, status,
// content and volume, what can be done with each, a search over players, zones and outputs, and
// "Add player". A computer that was never set up gets the call to set it up instead. The page is
// rebuilt from every snapshot the port publishes; only the search text is its own.
class HostOverviewScreen : public QWidget {
    Q_OBJECT
public:
    // The search field and the add button sit side by side from this width on.
    static constexpr int kSearchBarRowWidth = 600;

    // Borrows what `context` names.
    explicit HostOverviewScreen(HostScreenContext context, QWidget *parent = nullptr,
                                HostFrame::Confirm confirmExit = &showHostExitConfirmation);

    HostFrame *frame() const { return m_frame; }
    HostOverviewHeader *header() const { return m_header; }
    HostDeviceList *deviceList() const { return m_list; }
    QLineEdit *searchField() const { return m_search; }
    QAction *clearSearchAction() const { return m_clear; }
    QPushButton *addButton() const { return m_add; }
    // Null unless the computer is not set up.
    HostCenteredAction *setUpAction() const { return m_setUp; }
    HostNotice *upgradeNotice() const { return m_upgradeNotice; }
    HostNotice *recoveryNotice() const { return m_recoveryNotice; }
    QBoxLayout *searchBarLayout() const { return m_searchBar; }
    const QString &query() const { return m_query; }

    // The rows a query keeps, in snapshot order: every row for an empty (or blank) query, else the
    // rows whose player, branch, zone and output (lower-cased, joined by spaces) contain it
    // lower-cased.
    static QList<HostDeviceView> filterRows(const QList<HostDeviceView> &rows, const QString &query);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    void present(const HostPresentationSnapshot &snapshot);
    void refresh();
    void setQuery(const QString &query);
    void fitSearchBar();

    HostScreenContext m_context;
    HostFrame::Confirm m_confirmExit;
    std::optional<HostPresentationSnapshot> m_snapshot;
    QString m_query;
    std::optional<bool> m_builtUnconfigured;
    QPointer<HostFrame> m_frame;
    HostCenteredAction *m_setUp = nullptr;
    HostOverviewHeader *m_header = nullptr;
    HostNotice *m_upgradeNotice = nullptr;
    HostNotice *m_recoveryNotice = nullptr;
    QWidget *m_searchBarWidget = nullptr;
    QBoxLayout *m_searchBar = nullptr;
    QLineEdit *m_search = nullptr;
    QAction *m_clear = nullptr;
    QPushButton *m_add = nullptr;
    HostDeviceList *m_list = nullptr;
};

} // namespace qavi
