/*
 * Paints a fixed-height pill whose tint, dot and text all derive from one tone, chosen by
 * toneOf(). The width follows the label, so setLabel() has to inform the layout, while setStatus()
 * changes colours only and needs just a repaint.
 */
#include "core/widgets/status_pill.h"

#include "core/theme/app_theme.h"

#include <QFontMetricsF>
#include <QPainter>

namespace qavi {

namespace {
constexpr int kHeight = 20;
constexpr int kDot = 7;
constexpr int kPadding = 8;
constexpr int kGap = 5;
// Shared by sizeHint() and paintEvent(), so the text is measured in the font it is drawn with.
QFont labelFont()
{
    return AppTheme::font(9.5, 600);
}
} // namespace

StatusPill::StatusPill(PillStatus status, const QString &label, QWidget *parent)
    : QWidget(parent), m_status(status), m_label(label)
{
    setFixedHeight(kHeight);
    setAccessibleName(label);
}

QColor StatusPill::toneOf(PillStatus status)
{
    switch (status) {
    case PillStatus::playing:
        return AppTheme::kSecondary;
    case PillStatus::accent:
        return AppTheme::kPrimary;
    case PillStatus::neutral:
        return AppTheme::kTextMuted;
    case PillStatus::error:
        // Leaves the switch for the shared return below, which also gives a value outside the enum
        // a colour. Having no default lets compilers warn when a new status is not handled.
        break;
    }
    return AppTheme::kError;
}

void StatusPill::setStatus(PillStatus status)
{
    m_status = status;
    update();
}

void StatusPill::setLabel(const QString &label)
{
    m_label = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

QSize StatusPill::sizeHint() const
{
    const QFontMetricsF metrics(labelFont());
    // Padding, dot and gap take 8 × 2 + 7 + 5 = 28 px. A label 30.4 px wide gives 58.4, rounded up
    // to 59 so that the text is not cut.
    return QSize(qCeil(kPadding * 2 + kDot + kGap + metrics.horizontalAdvance(m_label)), kHeight);
}

void StatusPill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tone = toneOf(m_status);
    // The tint is a copy, so the dot and the label keep the tone at full strength.
    QColor tint = tone;
    tint.setAlphaF(0.16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(rect(), kHeight / 2.0, kHeight / 2.0);
    painter.setBrush(tone);
    painter.drawEllipse(QRectF(kPadding, (kHeight - kDot) / 2.0, kDot, kDot));
    painter.setPen(tone);
    painter.setFont(labelFont());
    painter.drawText(QRectF(kPadding + kDot + kGap, 0, width(), kHeight), Qt::AlignVCenter | Qt::AlignLeft, m_label);
}

} // namespace qavi
