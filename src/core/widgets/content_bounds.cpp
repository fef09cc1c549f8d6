/*
 * Places a single child by setting its geometry directly, without a layout. Resizes, shows and
 * layout requests all lead to place(), which picks the limit and lets boundedRect() compute the
 * box, while the size hints come straight from the child.
 */
#include "core/widgets/content_bounds.h"

#include "core/theme/breakpoints.h"

#include <QEvent>

namespace qavi {

ContentBounds::ContentBounds(QWidget *child, std::optional<int> maxWidth, QWidget *parent)
    : QWidget(parent), m_child(child), m_maxWidth(maxWidth)
{
    m_child->setParent(this);
}

QRect ContentBounds::boundedRect(const QRect &available, std::optional<int> maxWidth)
{
    if (!maxWidth || available.width() <= *maxWidth)
        return available;
    // An available width of 1000 with a limit of 600 leaves 400 spare, so the child starts 200 in
    // and keeps the full height.
    return QRect(available.left() + (available.width() - *maxWidth) / 2, available.top(), *maxWidth,
                 available.height());
}

QSize ContentBounds::sizeHint() const
{
    return m_child->sizeHint();
}

QSize ContentBounds::minimumSizeHint() const
{
    return m_child->minimumSizeHint();
}

void ContentBounds::place()
{
    const auto maxWidth = m_maxWidth ? m_maxWidth : contentMaxWidth(breakpointOf(this));
    m_child->setGeometry(boundedRect(rect(), maxWidth));
}

void ContentBounds::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

bool ContentBounds::event(QEvent *event)
{
    // The breakpoint belongs to the window, which may change without this widget's size changing.
    if (event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest)
        place();
    return QWidget::event(event);
}

} // namespace qavi
