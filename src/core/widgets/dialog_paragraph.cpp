/*
 * Draws wrapped text through QTextLayout, so that the line spacing can be set by hand. layOut()
 * serves both heightForWidth(), which measures, and paintEvent(), which draws, so the reserved
 * height follows the same line breaks as the painting. Only the text is kept; a layout is built
 * anew for each use.
 */
#include "core/widgets/dialog_paragraph.h"

#include "core/theme/app_theme.h"

#include <QPainter>
#include <QTextLayout>

namespace qavi {

namespace {

QFont paragraphFont()
{
    return AppTheme::font(13);
}

// Lays `text` out at `width` with the paragraph's line height; returns the text's height.
qreal layOut(QTextLayout &layout, qreal width)
{
    const QFontMetricsF metrics(layout.font());
    const qreal lineHeight = metrics.height() * DialogParagraph::kLineHeight;
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // Half the extra height above the line and half below it.
        line.setPosition(QPointF(0, y + (lineHeight - line.height()) / 2));
        // Advances by the fixed line height, not the line's own: font metrics of 16 px give 24 per
        // line, so three lines return 72.
        y += lineHeight;
    }
    layout.endLayout();
    return y;
}

} // namespace

DialogParagraph::DialogParagraph(const QString &text, QWidget *parent) : QWidget(parent), m_text(text)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(text);
}

void DialogParagraph::setText(const QString &text)
{
    m_text = text;
    setAccessibleName(text);
    // New text may wrap to a different number of lines, so the parent layout has to ask for the
    // height again.
    updateGeometry();
    update();
}

int DialogParagraph::heightForWidth(int width) const
{
    QTextLayout layout(m_text, paragraphFont());
    // Rounding up keeps a fractional height from cutting the last line.
    return qCeil(layOut(layout, std::max(1, width))) + kGapAfter;
}

QSize DialogParagraph::sizeHint() const
{
    const int width = 360;
    return QSize(width, heightForWidth(width));
}

void DialogParagraph::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(AppTheme::kTextLight);
    QTextLayout layout(m_text, paragraphFont());
    layOut(layout, width());
    layout.draw(&painter, QPointF(0, 0));
}

} // namespace qavi
