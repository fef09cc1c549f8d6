/*
 * Paints a checkable button as a pill whose fill, border and text colour follow the checked state.
 * Clicking does not change that state, because nextCheckState() is overridden to do nothing; it
 * changes when code calls setSelected() or setChecked().
 */
#include "core/widgets/taxonomy_chip.h"

#include "core/theme/app_theme.h"

#include <QFontMetricsF>
#include <QPainter>

namespace qavi {

namespace {
constexpr int kHeight = 36;
constexpr int kPadding = 16;
} // namespace

TaxonomyChip::TaxonomyChip(const QString &label, bool selected, QWidget *parent) : QAbstractButton(parent)
{
    setText(label);
    // Must come before setChecked(), which has no effect on a button that is not checkable.
    setCheckable(true);
    setChecked(selected);
    setFixedHeight(kHeight);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::toggled, this, [this] { updateGeometry(); });
}

QFont TaxonomyChip::labelFont() const
{
    return AppTheme::font(12.5, isChecked() ? 600 : 500);
}

QSize TaxonomyChip::sizeHint() const
{
    // Sized for the bolder selected label, so selecting does not move the row.
    const QFontMetricsF metrics(AppTheme::font(12.5, 600));
    return QSize(qCeil(metrics.horizontalAdvance(text()) + 2 * kPadding), kHeight);
}

void TaxonomyChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    QColor fill = selected ? AppTheme::kPrimary : QColor(Qt::white);
    fill.setAlphaF(selected ? 0.18 : 0.05);
    const QColor border = selected ? AppTheme::kPrimary : AppTheme::kBorderDim;
    // A 1 px pen is centred on the outline, so the half-pixel inset keeps the whole border inside
    // the widget. At 36 px high the box is 35 px high and the corner radius 17.5.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setPen(selected ? AppTheme::kText : AppTheme::kTextLight);
    painter.setFont(labelFont());
    painter.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
        painter.setPen(QPen(AppTheme::kPrimary, 1, Qt::DotLine));
        // Without this the ring would be filled with the chip's colour again, over the label.
        painter.setBrush(Qt::NoBrush);
        // Both the inset and the radius shrink by 2, from 17.5 to 15.5, which keeps the focus ring
        // parallel to the border.
        painter.drawRoundedRect(box.adjusted(2, 2, -2, -2), box.height() / 2 - 2, box.height() / 2 - 2);
    }
}

} // namespace qavi
