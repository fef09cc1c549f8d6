#pragma once

#include "core/router/routes.h"
#include "l10n/app_localizations.h"

#include <QWidget>

#include <array>
#include <memory>

class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace qavi {

// The frame of the four shell branches until the app shell's own screen lands: a banner slot on
// top, one page stack per branch (only the current one shown) and a tab bar of the four
// destinations. It holds no navigation state: the router view drives it.
class ShellFrame : public QWidget {
    Q_OBJECT
public:
    explicit ShellFrame(QWidget *parent = nullptr);

    // The page stack of `branch`.
    QStackedWidget *branchStack(int branch) const { return m_branchStacks[std::size_t(branch)]; }
    int currentBranch() const;
    void setCurrentBranch(int branch);

    void setLocalizations(const AppLocalizations &l10n);
    QString destinationLabel(int branch) const;

    // Shows `banner` above the branches (none: no banner); the previous one is deleted.
    void setBanner(std::unique_ptr<QWidget> banner);
    QWidget *banner() const { return m_banner; }

Q_SIGNALS:
    void destinationSelected(int branch);

private:
    QVBoxLayout *m_layout;
    QWidget *m_banner = nullptr;
    QStackedWidget *m_branches;
    std::array<QStackedWidget *, kShellBranchCount> m_branchStacks{};
    std::array<QToolButton *, kShellBranchCount> m_tabs{};
};

} // namespace qavi
