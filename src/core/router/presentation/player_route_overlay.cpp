/*
 * Draws the player page above the rest of the view and animates it in. The open match and the
 * width class decide everything: building picks the page's view class and resting place from them,
 * painting draws the barrier and sheet surface, and a resize across the breakpoint builds the page
 * anew. A tap outside the sheet is only reported; the overlay disappears when its owner calls
 * close().
 */
#include "core/router/presentation/player_route_overlay.h"

#include "core/theme/app_theme.h"
#include "core/theme/breakpoints.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

namespace qavi {

namespace {
// The sheet leaves this share of the height free above it, where a tap dismisses it.
constexpr double kSheetTopGap = 0.08;
} // namespace

PlayerRouteOverlay::PlayerRouteOverlay(PageFactory pages, QWidget *parent, AppRouter *router)
    : QWidget(parent), m_pages(std::move(pages)), m_router(router)
{
    setObjectName(QStringLiteral("PlayerRoute"));
    hide();
}

QColor PlayerRouteOverlay::barrierColor() const
{
    // The narrow barrier's alpha is 255 * 0.28 = 71.4, rounded to 71.
    return QColor(0, 0, 0, m_wide ? 0 : qRound(255 * kNarrowBarrierOpacity));
}

QRect PlayerRouteOverlay::pageRestingGeometry() const
{
    if (m_wide)
        return rect();
    // For a height of 800 the sheet starts at y = 64 and is 736 high, so it ends at the overlay's
    // bottom edge.
    const int top = qRound(height() * kSheetTopGap);
    return QRect(0, top, width(), height() - top);
}

bool PlayerRouteOverlay::isAnimating() const
{
    return m_animation && m_animation->state() == QAbstractAnimation::Running;
}

void PlayerRouteOverlay::open(const RouteMatch &match)
{
    // RouterView calls this at every router change while the player is open; without this check
    // each one would rebuild the page and replay the transition.
    if (m_match == match)
        return;
    m_match = match;
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    // Shown before the build because the transition runs only when isVisible() is true; under a
    // parent still hidden the page appears at rest at once.
    show();
    raise();
    build(true);
}

void PlayerRouteOverlay::close()
{
    if (!m_match)
        return;
    m_match.reset();
    if (m_animation)
        m_animation->stop();
    delete m_page;
    hide();
}

void PlayerRouteOverlay::build(bool animate)
{
    if (m_animation)
        m_animation->stop();
    delete m_page;
    m_wide = qavi::isWide(breakpointOf(this));
    auto *page = m_pages(PageRequest{*m_match, m_wide ? QStringLiteral("PlayerRouteFullPage")
                                                       : QStringLiteral("PlayerRouteSheet"),
                                     m_router});
    page->setParent(this);
    // A sheet page leaves its background unfilled so that the rounded surface from paintEvent
    // shows behind it.
    page->setAutoFillBackground(m_wide);
    if (m_wide) {
        QPalette palette = page->palette();
        palette.setColor(QPalette::Window, AppTheme::kBackgroundBottom);
        page->setPalette(palette);
    }
    m_page = page;
    page->setGeometry(pageRestingGeometry());
    page->show();
    update();
    if (animate && isVisible())
        animateIn();
}

void PlayerRouteOverlay::animateIn()
{
    if (m_wide) {
        auto *effect = new QGraphicsOpacityEffect(m_page);
        m_page->setGraphicsEffect(effect);
        auto *fade = new QPropertyAnimation(effect, "opacity", m_page);
        fade->setDuration(kTransitionMs);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        // The effect only costs while the fade runs.
        connect(fade, &QPropertyAnimation::finished, m_page, [page = m_page] { page->setGraphicsEffect(nullptr); });
        m_animation = fade;
    } else {
        // Only the position moves; the size was already set from the resting geometry in build().
        // The animation is a child of the page and goes with it.
        auto *slide = new QPropertyAnimation(m_page, "pos", m_page);
        slide->setDuration(kTransitionMs);
        slide->setStartValue(QPoint(0, height()));
        slide->setEndValue(pageRestingGeometry().topLeft());
        slide->setEasingCurve(QEasingCurve::OutCubic);
        m_page->move(0, height());
        // The sheet's surface is drawn here, behind the moving page.
        connect(slide, &QPropertyAnimation::valueChanged, this, qOverload<>(&QWidget::update));
        m_animation = slide;
    }
    m_animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void PlayerRouteOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), barrierColor());
    if (m_wide || !m_page)
        return;
    // The sheet's surface behind the page, with rounded top corners.
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath sheet;
    // The box reaches 16 px, one corner radius, below the page. At rest that part lies outside the
    // overlay, so only the top corners look rounded.
    const QRectF box = m_page->geometry().adjusted(0, 0, 0, 16);
    sheet.addRoundedRect(box, 16, 16);
    painter.fillPath(sheet, AppTheme::kSurface);
}

void PlayerRouteOverlay::mousePressEvent(QMouseEvent *event)
{
    if (dismissesOnOutsideTap() && m_page && !m_page->geometry().contains(event->position().toPoint())) {
        Q_EMIT dismissRequested();
        return;
    }
    QWidget::mousePressEvent(event);
}

void PlayerRouteOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The resize delivered by show() on a first opening arrives before build() has made a page.
    if (!m_match || !m_page)
        return;
    if (qavi::isWide(breakpointOf(this)) != m_wide) {
        build(false);
        return;
    }
    if (!isAnimating())
        m_page->setGeometry(pageRestingGeometry());
}

} // namespace qavi
