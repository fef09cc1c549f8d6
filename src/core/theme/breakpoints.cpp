/*
 * Sorts a window width into one of three classes by testing the largest bound first, and gives the
 * content width for each class.
 */
#include "core/theme/breakpoints.h"

#include <QWidget>

namespace qavi {

Breakpoint breakpointForWidth(int logicalWidth)
{
    if (logicalWidth >= 1024)
        return Breakpoint::expanded;
    if (logicalWidth >= 600)
        return Breakpoint::medium;
    return Breakpoint::compact;
}

Breakpoint breakpointOf(const QWidget *widget)
{
    // A null widget counts as width 0 and is therefore compact.
    return breakpointForWidth(widget ? widget->window()->width() : 0);
}

std::optional<int> contentMaxWidth(Breakpoint b)
{
    switch (b) {
    case Breakpoint::expanded:
        return 1120;
    case Breakpoint::medium:
        return 900;
    case Breakpoint::compact:
        break;
    }
    return std::nullopt;
}

} // namespace qavi
