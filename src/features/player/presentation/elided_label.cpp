#include "features/player/presentation/elided_label.h"

#include <QPainter>
#include <QTextDocument>

namespace qavi {

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString &text)
{
    m_full = text;
    setText(text);
    // Tooltips guess rich text on their own: a title from the service that looks like markup
    // is escaped so that it shows as written.
    setToolTip(Qt::mightBeRichText(text) ? u"<span style=\"white-space: pre-wrap\">" + text.toHtmlEscaped() + u"</span>"
                                         : text);
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {1, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    p.setFont(font());
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
    p.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, shown);
}

} // namespace qavi
