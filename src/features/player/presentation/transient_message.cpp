/*
 * Shows a label over the bottom of a window, keeps it placed while the window is resized, and
 * deletes it after a fixed time. Showing a new message first removes those already in the window.
 * The window is the label's parent, so closing and destroying it takes the message along.
 */
#include "features/player/presentation/transient_message.h"

#include "core/theme/app_theme.h"

#include <QEvent>
#include <QTimer>

namespace qavi {

TransientMessage::TransientMessage(const QString &text, QWidget *window) : QLabel(window)
{
    setObjectName(QStringLiteral("TransientMessage"));
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    setMargin(14);
    setFont(AppTheme::font(13, 500));
    setStyleSheet(QStringLiteral("QLabel#TransientMessage { background: %1; color: %2; border: 1px solid %3; border-radius: 10px; }")
                      .arg(AppTheme::kSurfaceRaised.name(), AppTheme::kText.name(), AppTheme::kBorderDim.name()));
    window->installEventFilter(this);
    // Comes after the text, margin, font and style, because the height is measured from them.
    place();
    raise();
    // Qualified because the static show of this class hides the inherited one.
    QLabel::show();
    QTimer::singleShot(kVisibleMs, this, &QObject::deleteLater);
}

TransientMessage *TransientMessage::show(QWidget *anchor, const QString &text)
{
    QWidget *window = anchor->window();
    for (auto *older : window->findChildren<TransientMessage *>(QString(), Qt::FindDirectChildrenOnly)) {
        // Deletion waits for the event loop, so hiding avoids both messages being visible until
        // then.
        older->hide();
        older->deleteLater();
    }
    return new TransientMessage(text, window);
}

void TransientMessage::place()
{
    const QWidget *window = parentWidget();
    // The width is set before adjustSize because the wrapped text's height depends on it. A window
    // 1000 wide gives 520, one 400 wide gives 368.
    setFixedWidth(qMax(qMin(520, window->width() - 32), 120));
    adjustSize();
    move((window->width() - width()) / 2, window->height() - height() - 24);
}

bool TransientMessage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QLabel::eventFilter(watched, event);
}

} // namespace qavi
