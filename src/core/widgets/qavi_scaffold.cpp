/*
 * Stacks a stretching body over an optional bottom bar and paints the background behind both. The
 * two setters own what they are given and delete what they replace, and the constructor uses them
 * for its own arguments. The painting depends only on the widget's size, with each layer blended
 * over the one before.
 */
#include "core/widgets/qavi_scaffold.h"

#include "core/theme/app_theme.h"

#include <QPainter>
#include <QRadialGradient>
#include <QVBoxLayout>

namespace qavi {

QaviScaffold::QaviScaffold(QWidget *body, QWidget *bottomBar, QWidget *parent)
    : QWidget(parent), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    setBody(body);
    setBottomBar(bottomBar);
}

void QaviScaffold::setBody(QWidget *body)
{
    delete m_body;
    m_body = body;
    // Index 0 keeps the body above the bar even when the body is replaced later. Its stretch of 1
    // takes the spare height, while the bar has a stretch of 0.
    if (m_body)
        m_layout->insertWidget(0, m_body, 1);
}

void QaviScaffold::setBottomBar(QWidget *bottomBar)
{
    delete m_bottomBar;
    m_bottomBar = bottomBar;
    if (m_bottomBar)
        m_layout->addWidget(m_bottomBar, 0);
}

void QaviScaffold::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF box = rect();
    QLinearGradient background(box.topLeft(), box.bottomRight());
    background.setColorAt(0.0, AppTheme::kBackgroundTop);
    background.setColorAt(1.0, AppTheme::kBackgroundBottom);
    painter.fillRect(box, background);

    // The glow radius follows the longer side: a 1000 × 600 window gives 600 px for the right glow
    // and 480 px for the left one.
    const qreal reach = std::max(box.width(), box.height()) * 0.6;
    QColor gold = AppTheme::kPrimary;
    gold.setAlphaF(0.14);
    QRadialGradient topRight(box.topRight(), reach);
    topRight.setColorAt(0.0, gold);
    topRight.setColorAt(1.0, Qt::transparent);
    painter.fillRect(box, topRight);

    QColor teal = AppTheme::kSecondary;
    teal.setAlphaF(0.08);
    QRadialGradient left(QPointF(box.left(), box.center().y()), reach * 0.8);
    left.setColorAt(0.0, teal);
    left.setColorAt(1.0, Qt::transparent);
    painter.fillRect(box, left);
}

} // namespace qavi
