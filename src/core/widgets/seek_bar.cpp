/*
 * Paints a progress track and turns left-button presses and drags into seek requests. Mouse events
 * pass through report(), which emits a fraction but leaves the shown progress alone, so the bar
 * moves only when setProgress() is called. The static helpers hold the geometry, apart from any
 * widget state.
 */
#include "core/widgets/seek_bar.h"

#include "core/theme/app_theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>

namespace qavi {

SeekBar::SeekBar(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(barHeight());
}

double SeekBar::clampedProgress(double progress)
{
    // NaN has to be caught first: its comparisons are all false, so std::clamp would return it
    // unchanged.
    if (std::isnan(progress))
        return 0.0;
    return std::clamp(progress, 0.0, 1.0);
}

double SeekBar::thumbLeft(double progress, double width)
{
    // Centres the thumb on the progress point, then keeps it inside the bar. At width 200,
    // progress 0.5 gives 94, 0 gives −6 raised to 0, and 1 gives 194 lowered to 188. The inner max
    // keeps the upper bound from going below 0 on a bar narrower than the thumb, as std::clamp
    // requires.
    return std::clamp(clampedProgress(progress) * width - kThumbSize / 2.0, 0.0, std::max(0.0, width - kThumbSize));
}

std::optional<double> SeekBar::fractionAt(double x, double width)
{
    if (width <= 0)
        return std::nullopt;
    return std::clamp(x / width, 0.0, 1.0);
}

void SeekBar::setProgress(double progress)
{
    // Stored as given; paintEvent() clamps it.
    m_progress = progress;
    update();
}

void SeekBar::setTrackHeight(int trackHeight)
{
    m_trackHeight = trackHeight;
    // While the thumb is shown, barHeight() stays at the thumb size, so a new track height then
    // changes only the painted track.
    setFixedHeight(barHeight());
    update();
}

void SeekBar::setShowThumb(bool showThumb)
{
    m_showThumb = showThumb;
    setFixedHeight(barHeight());
    update();
}

void SeekBar::setSeekable(bool seekable)
{
    m_seekable = seekable;
    setCursor(seekable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

QSize SeekBar::sizeHint() const
{
    return QSize(200, barHeight());
}

void SeekBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double w = width();
    const double p = clampedProgress(m_progress);
    const QRectF track(0, (height() - m_trackHeight) / 2.0, w, m_trackHeight);
    const qreal round = m_trackHeight / 2.0;
    painter.setBrush(QColor(255, 255, 255, 38));
    painter.drawRoundedRect(track, round, round);
    painter.setBrush(AppTheme::kPrimary);
    painter.drawRoundedRect(QRectF(track.left(), track.top(), p * w, track.height()), round, round);
    if (!m_showThumb)
        return;
    const QRectF thumb(thumbLeft(p, w), (height() - kThumbSize) / 2.0, kThumbSize, kThumbSize);
    QColor glow = AppTheme::kPrimary;
    glow.setAlphaF(0.35);
    QRadialGradient halo(thumb.center(), kThumbSize);
    halo.setColorAt(0.0, glow);
    halo.setColorAt(1.0, Qt::transparent);
    painter.setBrush(halo);
    painter.drawEllipse(thumb.center(), kThumbSize * 0.9, kThumbSize * 0.9);
    painter.setBrush(AppTheme::kPrimary);
    painter.drawEllipse(thumb);
}

void SeekBar::report(double x)
{
    if (!m_seekable)
        return;
    // A bar without width yields no fraction, and so no signal.
    if (const auto fraction = fractionAt(x, width()))
        Q_EMIT seekRequested(*fraction);
}

void SeekBar::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        report(event->position().x());
}

void SeekBar::mouseMoveEvent(QMouseEvent *event)
{
    // In a move event button() is always NoButton, so the held buttons are read from buttons(). A
    // drag that goes past either end still reports, clamped to 0 or 1.
    if (event->buttons() & Qt::LeftButton)
        report(event->position().x());
}

} // namespace qavi
