/*
 * Decides whether a widget is uncovered in its window. The check climbs from the widget to its
 * window, looking at each level for visible routes stacked above it, then goes over the other
 * top-level windows; the first blocker found ends it with false. markAsRoute sets the dynamic
 * property that this climb reads back.
 */
#include "features/settings/presentation/enclosing_routes.h"

#include "core/router/presentation/player_route_overlay.h"

#include <QApplication>
#include <QDialog>
#include <QWidget>

namespace qavi {

namespace {
const char kRouteProperty[] = "qaviRoute";

bool isRoute(const QWidget *widget)
{
    return qobject_cast<const PlayerRouteOverlay *>(widget) || qobject_cast<const QDialog *>(widget)
        || widget->property(kRouteProperty).toBool();
}
} // namespace

void markAsRoute(QWidget *widget)
{
    widget->setProperty(kRouteProperty, true);
}

bool enclosingRoutesAreCurrent(const QWidget *screen, const QWidget *ignore)
{
    if (!screen || !screen->isVisible())
        return false;
    const QWidget *level = screen;
    while (!level->isWindow() && level->parentWidget()) {
        const QWidget *parent = level->parentWidget();
        // Starting one past `level` skips it and its lower siblings: at index 2 of 5 children,
        // only 3 and 4 are tested.
        const QObjectList &siblings = parent->children();
        // Children are kept in stacking order: those after `level` are drawn above it.
        for (qsizetype i = siblings.indexOf(const_cast<QWidget *>(level)) + 1; i < siblings.size(); ++i) {
            const auto *sibling = qobject_cast<const QWidget *>(siblings[i]);
            if (!sibling || sibling == ignore || sibling->isWindow() || !sibling->isVisible())
                continue;
            if (isRoute(sibling))
                return false;
        }
        level = parent;
    }
    const QWidget *window = level;
    if (const QWidget *modal = QApplication::activeModalWidget(); modal && modal != window && modal != ignore)
        return false;
    for (const QWidget *top : QApplication::topLevelWidgets()) {
        if (top == window || top == ignore || !top->isVisible())
            continue;
        if (top->isModal())
            return false;
        // A non-modal dialog blocks only when its parent sits in this window; one that belongs to
        // another window is passed over.
        if (qobject_cast<const QDialog *>(top) && top->parentWidget() && top->parentWidget()->window() == window)
            return false;
    }
    return true;
}

} // namespace qavi
