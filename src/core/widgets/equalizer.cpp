/*
 * Draws a row of rounded bars that bounce while playing and rest at a fixed low height otherwise.
 * One endlessly looping animation runs from 0 to 1, and each value change requests a repaint, in
 * which barHeights() turns that single value into one height per bar through barHeight().
 * setPlaying() and the show and hide events all go through syncAnimation(), so the timer state
 * follows both conditions.
 */
#include "core/widgets/equalizer.h"

#include "core/theme/app_theme.h"

#include <QPainter>

#include <cmath>

namespace qavi {

namespace {
// Shifts within the cycle, as fractions of one period, so that neighbouring bars do not move in
// step. A sixth bar reuses the first shift through the modulo in barHeight().
constexpr double kPhaseOffsets[] = {0.0, 0.2, 0.4, 0.1, 0.3};
constexpr int kBarWidth = 3;
constexpr int kBarGap = 2;
} // namespace

Equalizer::Equalizer(int barCount, int height, QWidget *parent)
    : QWidget(parent), m_barCount(barCount), m_height(height)
{
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setDuration(kPeriodMs);
    m_animation.setLoopCount(-1);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    setFixedSize(sizeHint());
}

double Equalizer::barHeight(double height, int index, double t, bool playing)
{
    if (!playing)
        return height * 0.3;
    const double offset = kPhaseOffsets[index % 5];
    // Triangle wave: x falls from 1 to 0 and back over one cycle, so the bar peaks mid-cycle. With
    // height 14, index 1 and t = 0, the phase is 0.2, x is 0.6 and the bar is 14 × 0.58 = 8.12
    // high. fmod wraps t = 1 onto t = 0, so the loop has no jump.
    const double x = std::abs(std::fmod(t + offset, 1.0) * 2.0 - 1.0);
    return height * (0.3 + 0.7 * (1.0 - x));
}

QList<double> Equalizer::barHeights() const
{
    const double t = isAnimating() ? m_animation.currentValue().toDouble() : 0.0;
    QList<double> heights;
    for (int i = 0; i < m_barCount; ++i)
        heights << barHeight(m_height, i, t, m_playing);
    return heights;
}

void Equalizer::setPlaying(bool playing)
{
    if (playing == m_playing)
        return;
    m_playing = playing;
    syncAnimation();
    update();
}

void Equalizer::syncAnimation()
{
    const bool wanted = m_playing && isVisible();
    if (wanted && !isAnimating())
        m_animation.start();
    else if (!wanted && isAnimating())
        m_animation.stop();
}

void Equalizer::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    syncAnimation();
}

void Equalizer::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    syncAnimation();
}

QSize Equalizer::sizeHint() const
{
    // Gaps lie only between bars: 4 bars give 4 × 3 + 3 × 2 = 18 px. The max keeps zero bars from
    // giving a negative gap.
    return QSize(m_barCount * kBarWidth + std::max(0, m_barCount - 1) * kBarGap, m_height);
}

void Equalizer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppTheme::kSecondary);
    const auto heights = barHeights();
    for (int i = 0; i < heights.size(); ++i) {
        const double h = heights[i];
        painter.drawRoundedRect(QRectF(i * (kBarWidth + kBarGap), m_height - h, kBarWidth, h), 1, 1);
    }
}

} // namespace qavi
