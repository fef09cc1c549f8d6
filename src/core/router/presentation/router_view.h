#pragma once

#include "core/router/presentation/page_factory.h"
#include "l10n/app_localizations.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class QStackedWidget;

namespace qavi {

class AppRouter;
class PlayerRouteOverlay;
class ShellFrame;

// Shows what the router says: the sign-in page, or the shell with one page stack per branch
// (pages of a branch live as long as they are on its stack, so switching tabs keeps them), and
// the player above both. Pages come from the page factory. A page that covers another fades
// the covered one out during the first half of its entrance.
class RouterView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPageTransitionMs = 300;

    // Borrows `router`, which outlives the view.
    RouterView(AppRouter &router, PageFactory pages = placeholderPageFor, QWidget *parent = nullptr);
    ~RouterView() override;

    ShellFrame *shell() const { return m_shell; }
    PlayerRouteOverlay *player() const { return m_player; }
    // The sign-in page shown, or null.
    QWidget *signInPage() const;
    // The page on top of the current surface (the sign-in page or the current branch's top).
    QWidget *currentPage() const;

    void setLocalizations(const AppLocalizations &l10n);

    // Destroys every page of the shell and the player now, also those already retired and
    // waiting for deletion: the device scope they use is about to end. Call it from the event
    // loop, never from a page's own handler. The next refresh() builds the pages again.
    void releaseShellPages();
    // Shows the router's state again (pages missing from the view are built).
    void refresh() { sync(); }

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void sync();
    void syncBranch(int branch);
    void fadeOutCovered(const QPixmap &snapshot, QWidget *area);
    void retire(QWidget *page);

    AppRouter &m_router;
    PageFactory m_pages;
    QStackedWidget *m_surfaces;
    QStackedWidget *m_signIn;
    ShellFrame *m_shell;
    PlayerRouteOverlay *m_player;
    // Pages that left the view and wait for their deferred deletion.
    QList<QPointer<QWidget>> m_retired;
};

} // namespace qavi
