/*
 * Turns a page request into a placeholder widget, listing the route's parameters as "key = value"
 * pairs joined by commas, in the map's order.
 */
#include "core/router/presentation/page_factory.h"

#include "core/widgets/placeholder_page.h"

#include <QStringList>

namespace qavi {

QWidget *placeholderPageFor(const PageRequest &request)
{
    QStringList parameters;
    for (auto it = request.match.parameters.cbegin(); it != request.match.parameters.cend(); ++it)
        parameters << it.key() + u" = " + it.value();
    return new PlaceholderPage(request.viewClass, parameters.join(QStringLiteral(", ")));
}

} // namespace qavi
