/*
 * Keeps the widgets on screen in step with the router's state. Each change signal runs a sync,
 * which compares the location stored on every page widget with the state, keeps the matching ones
 * and has the page factory build the rest. Input travels the other way: destination choices, taps
 * outside the sheet and back gestures call the router, and the resulting change brings the widgets
 * up to date. Replaced pages are retired rather than deleted on the spot.
 */
#include "core/router/presentation/router_view.h"

#include "core/router/app_router.h"
#include "core/router/presentation/player_route_overlay.h"
#include "core/router/presentation/shell_frame.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace qavi {

namespace {

// The dynamic property holding the location a page was built for. A page without it would match no
// location and be rebuilt at the next sync.
const char *const kLocationProperty = "qavi.routeLocation";

} // namespace

RouterView::RouterView(AppRouter &router, PageFactory pages, QWidget *parent)
    : QWidget(parent), m_router(router), m_pages(std::move(pages)), m_surfaces(new QStackedWidget(this)),
      m_signIn(new QStackedWidget(m_surfaces)), m_shell(new ShellFrame(m_surfaces)),
      m_player(new PlayerRouteOverlay(m_pages, this, &m_router))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_surfaces);
    m_surfaces->addWidget(m_signIn);
    m_surfaces->addWidget(m_shell);

    connect(&m_router, &AppRouter::changed, this, &RouterView::sync);
    connect(m_shell, &ShellFrame::destinationSelected, this, [this](int branch) {
        // Choosing the current destination again returns it to its first page.
        m_router.goBranch(branch, branch == m_router.state().currentBranch);
    });
    connect(m_player, &PlayerRouteOverlay::dismissRequested, this, [this] { m_router.pop(); });
    // Installed on the application so that back gestures are seen whichever child widget receives
    // them; eventFilter() narrows them to this view.
    qApp->installEventFilter(this);
    // The router may have navigated before the connection above existed, so its present state is
    // taken over here.
    sync();
}

RouterView::~RouterView()
{
    qApp->removeEventFilter(this);
}

QWidget *RouterView::signInPage() const
{
    return m_signIn->count() ? m_signIn->widget(0) : nullptr;
}

QWidget *RouterView::currentPage() const
{
    if (m_router.state().surface == NavigationState::Surface::signIn)
        return signInPage();
    // Stays the page beneath while the player is open, and is null for a branch without pages.
    return m_shell->branchStack(m_shell->currentBranch())->currentWidget();
}

void RouterView::setLocalizations(const AppLocalizations &l10n)
{
    m_shell->setLocalizations(l10n);
}

void RouterView::sync()
{
    const auto &state = m_router.state();
    if (state.surface == NavigationState::Surface::signIn) {
        QWidget *current = signInPage();
        // Compared by location, so a change that leaves the sign-in location alone keeps the
        // widget and whatever was typed into it.
        if (!current || current->property(kLocationProperty).toString() != state.signInPage->location) {
            if (current)
                retire(current);
            QWidget *page = m_pages(PageRequest{*state.signInPage, routeViewClass(state.signInPage->id), &m_router});
            page->setProperty(kLocationProperty, state.signInPage->location);
            m_signIn->addWidget(page);
        }
        m_surfaces->setCurrentWidget(m_signIn);
    } else {
        if (QWidget *current = signInPage())
            retire(current);
        m_surfaces->setCurrentWidget(m_shell);
    }
    // Runs for the sign-in surface too: the state's branch stacks are then empty, which retires
    // the shell's pages.
    for (int branch = 0; branch < kShellBranchCount; ++branch)
        syncBranch(branch);
    // Has to follow the branch syncs: they compare the shell's old branch with the router's new
    // one to tell a page change from a branch switch.
    m_shell->setCurrentBranch(state.currentBranch);

    if (state.playerOpen)
        m_player->open(*matchLocation(u"/player"));
    else
        m_player->close();
}

void RouterView::syncBranch(int branch)
{
    QStackedWidget *stack = m_shell->branchStack(branch);
    const auto &pages = m_router.state().branchStacks[std::size_t(branch)];
    // True only for a visible branch that stays current. On a switch from branch 0 to 1 neither
    // passes, so no fade runs.
    const bool shown = isVisible() && m_surfaces->currentWidget() == m_shell && m_shell->currentBranch() == branch &&
                       m_router.state().currentBranch == branch;
    QWidget *previousTop = stack->currentWidget();
    // Keep the pages that still match, drop the rest from the first difference on.
    int keep = 0;
    // With widgets A, B and state A, C, keep ends at 1: B is retired and C built. With state A, B,
    // C it ends at 2 and only C is built.
    while (keep < stack->count() && keep < pages.size() &&
           stack->widget(keep)->property(kLocationProperty).toString() == pages[keep].location)
        ++keep;
    const bool topChanges = !(keep == pages.size() && keep == stack->count());
    QPixmap snapshot;
    // Taken before the loop below, which removes the old top page from the stack.
    if (shown && previousTop && topChanges)
        snapshot = previousTop->grab();
    while (stack->count() > keep)
        retire(stack->widget(stack->count() - 1));
    for (qsizetype i = keep; i < pages.size(); ++i) {
        QWidget *page = m_pages(PageRequest{pages[i], routeViewClass(pages[i].id), &m_router});
        page->setProperty(kLocationProperty, pages[i].location);
        stack->addWidget(page);
    }
    if (stack->count())
        stack->setCurrentIndex(stack->count() - 1);
    if (!snapshot.isNull())
        fadeOutCovered(snapshot, stack);
}

void RouterView::retire(QWidget *page)
{
    // The page may be the one whose action led here: it goes once control is back in the loop.
    page->hide();
    // Leaving the parent also takes the page out of its stacked widget, so count() drops at once;
    // the loop in syncBranch() depends on that.
    page->setParent(nullptr);
    page->deleteLater();
    // Pages the event loop has already deleted have turned into null entries; the others stay
    // listed so that releaseShellPages() can delete them early.
    m_retired.removeAll(nullptr);
    m_retired.append(page);
}

// Deletes the retired pages and all branch pages immediately, without waiting for the event loop,
// so it must not be called from within one of those pages. The router's state is untouched, and a
// later sync would build the pages again.
void RouterView::releaseShellPages()
{
    for (const auto &page : std::as_const(m_retired))
        delete page.data();
    m_retired.clear();
    for (int branch = 0; branch < kShellBranchCount; ++branch) {
        QStackedWidget *stack = m_shell->branchStack(branch);
        while (stack->count())
            delete stack->widget(stack->count() - 1);
    }
    m_player->close();
}

void RouterView::fadeOutCovered(const QPixmap &snapshot, QWidget *area)
{
    // The page left behind fades out over the first half of the change, easing out.
    auto *ghost = new QLabel(area);
    // The ghost lies over the new page, which must take clicks during the fade.
    ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
    ghost->setPixmap(snapshot);
    ghost->setGeometry(area->rect());
    auto *effect = new QGraphicsOpacityEffect(ghost);
    ghost->setGraphicsEffect(effect);
    ghost->show();
    ghost->raise();
    auto *fade = new QPropertyAnimation(effect, "opacity", ghost);
    fade->setDuration(kPageTransitionMs / 2);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    // The effect and the animation are children of the ghost and are deleted with it.
    connect(fade, &QPropertyAnimation::finished, ghost, &QObject::deleteLater);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void RouterView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The player is in no layout, so it is resized by hand; a closed one takes its size from the
    // parent in open().
    if (m_player->isOpen())
        m_player->setGeometry(rect());
}

bool RouterView::eventFilter(QObject *watched, QEvent *event)
{
    // The desktop's back gestures: the mouse's back button and Alt+Left, within this view.
    auto *widget = qobject_cast<QWidget *>(watched);
    // Events for objects that are not widgets, such as the native window, give null here, so a
    // press counts only on its way to a widget. Separate windows such as dialogs are excluded,
    // since isAncestorOf() stops at window borders.
    const bool inView = widget && (widget == this || isAncestorOf(widget));
    if (inView && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent *>(event)->button() == Qt::BackButton) {
        // Swallowed only when the router acted on it; otherwise the press goes on to the widget as
        // usual.
        if (m_router.handleSystemBack())
            return true;
    } else if (inView && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Left && key->modifiers() == Qt::AltModifier) || key->key() == Qt::Key_Back) {
            if (m_router.handleSystemBack())
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace qavi
