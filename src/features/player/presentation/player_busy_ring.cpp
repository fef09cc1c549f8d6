/*
 * Draws a turning ring: a full dim circle with a brighter quarter arc over it. While the widget is
 * shown, a looping animation requests a repaint at each new value, and painting reads the arc's
 * angle from it.
 */
#include "features/player/presentation/player_busy_ring.h"

#include "core/theme/app_theme.h"

#include <QPainter>

namespace qavi {

PlayerBusyRing::PlayerBusyRing(int side, QWidget *parent) : QWidget(parent), m_side(side)
{
    setObjectName(QStringLiteral("PlayerBusyRing"));
    setFixedSize(side, side);
    m_spin.setStartValue(0.0);
    m_spin.setEndValue(360.0);
    m_spin.setDuration(1000);
    m_spin.setLoopCount(-1);
    connect(&m_spin, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void PlayerBusyRing::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = m_side / 10.0;
    // The inset keeps the stroke inside: at side 40, w is 4, and the outer edge stays 2 px from
    // the border.
    const QRectF box = QRectF(rect()).adjusted(w, w, -w, -w);
    p.setPen(QPen(AppTheme::kBorderDim, w));
    p.drawEllipse(box);
    p.setPen(QPen(AppTheme::kPrimary, w, Qt::SolidLine, Qt::RoundCap));
    // Angles count in sixteenths of a degree, and negative ones run clockwise.
    p.drawArc(box, int(-m_spin.currentValue().toDouble() * 16), 90 * 16);
}

void PlayerBusyRing::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_spin.start();
}

void PlayerBusyRing::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_spin.stop();
}

} // namespace qavi
