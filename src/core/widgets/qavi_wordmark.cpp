/*
 * Draws two words side by side in different colours, with a font size derived from the widget's
 * height. sizeHint() and paintEvent() both take the font from wordFont(), so the measured width
 * matches what is drawn.
 */
#include "core/widgets/qavi_wordmark.h"

#include "core/theme/app_theme.h"

#include <QFontMetricsF>
#include <QPainter>

namespace qavi {

namespace {
const QString kBrand = QStringLiteral("QAVI");
// The leading space is the gap between the two words, both when measuring and when drawing.
const QString kProduct = QStringLiteral(" BGM");
} // namespace

QaviWordmark::QaviWordmark(int height, QWidget *parent) : QWidget(parent), m_height(height)
{
    setFixedHeight(height);
    setAccessibleName(QStringLiteral("Qavi BGM"));
}

QFont QaviWordmark::wordFont() const
{
    return AppTheme::font(m_height * 0.5, 800);
}

QSize QaviWordmark::sizeHint() const
{
    const QFontMetricsF metrics(wordFont());
    return QSize(qCeil(metrics.horizontalAdvance(kBrand + kProduct)), m_height);
}

void QaviWordmark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(wordFont());
    const QFontMetricsF metrics(painter.font());
    // Centres the capitals, not the whole line box: with height 56 and a cap height of 20 the
    // baseline is at 38, so the letters span 18 to 38.
    const qreal baseline = (height() + metrics.capHeight()) / 2.0;
    painter.setPen(AppTheme::kPrimary);
    painter.drawText(QPointF(0, baseline), kBrand);
    painter.setPen(AppTheme::kText);
    painter.drawText(QPointF(metrics.horizontalAdvance(kBrand), baseline), kProduct);
}

} // namespace qavi
