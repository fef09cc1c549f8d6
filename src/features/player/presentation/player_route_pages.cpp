/*
 * Hosts the player screen as a route, either as a centred page or as a sheet that can be dragged
 * down, and picks between them for the router. Both hand the screen two callbacks: one pops the
 * route, the other navigates to the channel being played from. These callbacks watch the router
 * through a QPointer, so they do nothing once it is gone.
 */
#include "features/player/presentation/player_route_pages.h"

#include "core/router/app_router.h"
#include "core/theme/app_theme.h"
#include "features/player/domain/player_navigation.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

namespace qavi {

namespace {

void paintBackdrop(QWidget *widget)
{
    QPainter p(widget);
    QLinearGradient gradient(QPointF(0, 0), QPointF(widget->width(), widget->height()));
    gradient.setColorAt(0, QColor(0x23, 0x1E, 0x1A));
    gradient.setColorAt(0.45, AppTheme::kBackgroundTop);
    gradient.setColorAt(1, AppTheme::kBackgroundBottom);
    p.fillRect(widget->rect(), gradient);
}

std::function<void(const QString &)> playingFromAction(AppRouter *router)
{
    QPointer<AppRouter> guarded(router);
    return [guarded](const QString &channelId) {
        if (!guarded)
            return;
        // A replacing navigation: the player closes and the channel shows in the branch beneath.
        guarded->go(playingFromRouteFor(PlayerRouteContext::of(guarded->state()), channelId));
    };
}

} // namespace

void collapsePlayer(AppRouter *router)
{
    // A null router is accepted, which the guarded callbacks rely on after the router is
    // destroyed.
    if (router && router->canPop())
        router->pop();
}

PlayerRouteFullPage::PlayerRouteFullPage(PlayerScreenServices services, AppRouter *router, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("PlayerRouteFullPage"));
    QPointer<AppRouter> guarded(router);
    m_screen = new PlayerScreen(services, [guarded] { collapsePlayer(guarded); }, playingFromAction(router), this);
}

void PlayerRouteFullPage::paintEvent(QPaintEvent *)
{
    paintBackdrop(this);
}

void PlayerRouteFullPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // In a 1000 px window the screen is 640 px wide and starts at x = 180; at 500 px it fills the
    // width from x = 0.
    const int w = std::min(kMaxWidth, width());
    m_screen->setGeometry((width() - w) / 2, 0, w, height());
}

PlayerRouteSheet::PlayerRouteSheet(PlayerScreenServices services, AppRouter *router, QWidget *parent)
    : QWidget(parent), m_router(router)
{
    setObjectName(QStringLiteral("PlayerRouteSheet"));
    QPointer<AppRouter> guarded(router);
    m_screen = new PlayerScreen(services, [guarded] { collapsePlayer(guarded); }, playingFromAction(router));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_screen);
}

void PlayerRouteSheet::paintEvent(QPaintEvent *)
{
    // The sheet's rounded top corners over the barrier.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(QPointF(0, 0), QPointF(width(), height()));
    gradient.setColorAt(0, QColor(0x23, 0x1E, 0x1A));
    gradient.setColorAt(0.45, AppTheme::kBackgroundTop);
    gradient.setColorAt(1, AppTheme::kBackgroundBottom);
    QPainterPath sheet;
    // The shape reaches 20 px below the widget, so its lower rounded corners are clipped away and
    // only the top ones show.
    sheet.addRoundedRect(QRectF(rect()).adjusted(0, 0, 0, 20), 20, 20);
    p.fillPath(sheet, gradient);
}

void PlayerRouteSheet::mousePressEvent(QMouseEvent *event)
{
    // Global coordinates keep the distances right even if the sheet itself moves under the
    // pointer.
    m_lastY = event->globalPosition().y();
    event->accept();
}

void PlayerRouteSheet::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_lastY)
        return;
    const double y = event->globalPosition().y();
    // Passes on only the step since the last event: a press at 300 followed by moves to 340 and
    // 390 gives 40 and then 50.
    m_drag.update(y - *m_lastY);
    m_lastY = y;
}

void PlayerRouteSheet::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_lastY)
        return;
    // Counts the last stretch up to the release point before the tracker decides whether to close.
    mouseMoveEvent(event);
    m_lastY.reset();
    if (m_drag.end())
        collapsePlayer(m_router);
}

PageFactory playerPages(PlayerScreenServices services, PageFactory fallback)
{
    return [services, fallback = std::move(fallback)](const PageRequest &request) -> QWidget * {
        if (request.match.id != RouteId::player)
            return fallback(request);
        if (request.viewClass == u"PlayerRouteSheet")
            return new PlayerRouteSheet(services, request.router);
        // For the player route, any view class other than the sheet's gets the full page.
        return new PlayerRouteFullPage(services, request.router);
    };
}

} // namespace qavi
