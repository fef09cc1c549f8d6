#pragma once

#include "core/router/routes.h"
#include "core/theme/breakpoints.h"
#include "l10n/app_localizations.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QHBoxLayout;
class QStackedWidget;
class QVBoxLayout;

namespace qavi {

// The four destinations of the shell, in branch order.
enum class ShellDestination { explore, schedule, library, settings };

// The icon of a destination, outlined or filled, drawn in `color` inside `box`.
void paintDestinationIcon(QPainter &painter, const QRectF &box, ShellDestination destination, bool filled,
                          const QColor &color);

// One destination of the rail or of the tab bar. The rail draws it as an icon in a pill (with the
// label beside it when extended); the tab bar as the icon over a small label. The selected one is
// drawn in the accent colour, the others muted.
class ShellDestinationButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Style { rail, railExtended, tab };

    ShellDestinationButton(ShellDestination destination, Style style, QWidget *parent = nullptr);

    ShellDestination destination() const { return m_destination; }
    Style style() const { return m_style; }
    void setStyle(Style style);
    bool showsLabel() const { return m_style != Style::rail; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    ShellDestination m_destination;
    Style m_style;
    bool m_hovered = false;
    bool m_keyboardFocus = false;
};

// The frame of the four shell branches. On windows of 600 px and more: a navigation rail (the
// wordmark, then the destinations; with labels from 1024 px), the branch content over the player
// bar and, when wanted, the queue panel at the right. Below 600 px: the branch content with the
// mini player floating over its bottom and a tab bar along the bottom. At most one banner on top.
// The frame holds no navigation state: the router view drives it. What it shows in its slots is
// given by the app shell; the frame only places it.
class ShellFrame : public QWidget {
    Q_OBJECT
public:
    static constexpr int kQueuePanelWidth = 340;
    // Kept free under the branch content for the floating mini player.
    static constexpr int kMiniPlayerReserve = 92;
    static constexpr int kMiniPlayerInset = 12;
    static constexpr int kRailWidth = 88;
    static constexpr int kExtendedRailWidth = 232;

    explicit ShellFrame(QWidget *parent = nullptr);
    ~ShellFrame() override;

    // The page stack of `branch`.
    QStackedWidget *branchStack(int branch) const { return m_branchStacks[std::size_t(branch)]; }
    int currentBranch() const;
    void setCurrentBranch(int branch);

    void setLocalizations(const AppLocalizations &l10n);
    QString destinationLabel(int branch) const;

    // The layout in use: decided by the window's width.
    Breakpoint breakpoint() const { return m_breakpoint; }
    bool isWide() const { return qavi::isWide(m_breakpoint); }
    bool isRailExtended() const { return isExpanded(m_breakpoint); }
    QWidget *rail() const { return m_rail; }
    QWidget *tabBar() const { return m_tabBar; }
    // The rail's leading brand mark: 120 px high when extended, 56 px otherwise.
    QWidget *wordmark() const { return m_wordmark; }
    // The button of `branch` in the navigation that is shown (rail when wide, else tab bar).
    ShellDestinationButton *destinationButton(int branch) const;
    ShellDestinationButton *railButton(int branch) const { return m_railButtons[std::size_t(branch)]; }
    ShellDestinationButton *tabButton(int branch) const { return m_tabButtons[std::size_t(branch)]; }

    // Shows `banner` above everything (none: no banner); the previous one is deleted.
    void setBanner(std::unique_ptr<QWidget> banner);
    QWidget *banner() const { return m_banner; }

    // The player's two forms and the queue panel; each replaces (and deletes) the previous one;
    // null removes it. The bar shows on wide windows, the mini player on narrow ones, the panel on
    // wide windows while it is wanted.
    void setPlayerBar(QWidget *bar);
    void setMiniPlayer(QWidget *mini);
    void setQueuePanel(QWidget *panel);
    void setQueuePanelWanted(bool wanted);
    QWidget *playerBar() const { return m_playerBar; }
    QWidget *miniPlayer() const { return m_miniPlayer; }
    QWidget *queuePanel() const { return m_queuePanel; }
    bool isQueuePanelShown() const;

    // Puts the layout inside `wrap`'s answer (a widget that shows its child unchanged, such as a
    // gate); wrappers nest, the last one outermost. unwrap() takes the layout out again and
    // deletes every wrapper.
    void wrapLayout(const std::function<QWidget *(QWidget *layout)> &wrap);
    void unwrapLayout();
    // The layout itself: banner, navigation, content and player.
    QWidget *layoutWidget() const { return m_layoutWidget; }

Q_SIGNALS:
    void destinationSelected(int branch);
    void breakpointChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyBreakpoint(bool force = false);
    void placeMiniPlayer();
    void syncSlots();
    void retire(QWidget *widget);

    QVBoxLayout *m_outer;
    QWidget *m_layoutWidget;
    QList<QPointer<QWidget>> m_wrappers;
    QVBoxLayout *m_bannerSlot;
    QWidget *m_banner = nullptr;
    QWidget *m_rail;
    QVBoxLayout *m_railLayout;
    QWidget *m_wordmark = nullptr;
    QWidget *m_railDivider;
    QWidget *m_content;
    QVBoxLayout *m_contentLayout;
    QStackedWidget *m_branches;
    QVBoxLayout *m_mainColumn;
    QWidget *m_playerBar = nullptr;
    QWidget *m_queueDivider;
    QWidget *m_queueHost;
    QWidget *m_queuePanel = nullptr;
    bool m_queueWanted = false;
    QWidget *m_miniHost;
    QWidget *m_miniPlayer = nullptr;
    QWidget *m_tabBar;
    Breakpoint m_breakpoint = Breakpoint::expanded;
    bool m_breakpointApplied = false;
    std::array<QStackedWidget *, kShellBranchCount> m_branchStacks{};
    std::array<ShellDestinationButton *, kShellBranchCount> m_railButtons{};
    std::array<ShellDestinationButton *, kShellBranchCount> m_tabButtons{};
    std::array<QString, kShellBranchCount> m_labels;
};

} // namespace qavi
