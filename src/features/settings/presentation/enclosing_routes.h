#pragma once

class QWidget;

namespace qavi {

// Marks a widget as a route drawn above its siblings (a dialog page, a sheet). The player route
// and dialogs count without the mark.
void markAsRoute(QWidget *widget);

// Whether `screen` is on top at every level: it is shown, no visible route is stacked above it or
// above any of its ancestors within the window (widgets raised later are above), and no modal
// window, nor a dialog of its window, is open. `ignore` (the asker's own overlay) does not count.
bool enclosingRoutesAreCurrent(const QWidget *screen, const QWidget *ignore = nullptr);

} // namespace qavi
