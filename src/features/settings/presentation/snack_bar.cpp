/*
 * Shows a short message over the bottom of a window: show removes older bars and creates a new
 * one, which follows the window's resizes and deletes itself after kVisibleMs.
 */
#include "features/settings/presentation/snack_bar.h"

#include <QEvent>
#include <QTimer>

namespace qavi {

SnackBar::SnackBar(const QString &text, QWidget *window) : QLabel(window)
{
    setObjectName(QStringLiteral("SnackBar"));
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    setMargin(14);
    setStyleSheet(QStringLiteral("QLabel#SnackBar { background: #323232; color: white; border-radius: 6px; }"));
    window->installEventFilter(this);
    place();
    raise();
    QLabel::show();
    QTimer::singleShot(kVisibleMs, this, &QObject::deleteLater);
}

SnackBar *SnackBar::show(QWidget *anchor, const QString &text)
{
    QWidget *window = anchor->window();
    for (SnackBar *older : window->findChildren<SnackBar *>(QString(), Qt::FindDirectChildrenOnly)) {
        // Hidden at once, because deleteLater waits for the event loop and the bars would overlap
        // until then.
        older->hide();
        older->deleteLater();
    }
    return new SnackBar(text, window);
}

void SnackBar::place()
{
    const QWidget *window = parentWidget();
    // A 1000 px window gives 560, a 400 px one gives 368; the floor below is 120.
    const int width = qMin(560, window->width() - 32);
    setFixedWidth(qMax(width, 120));
    adjustSize();
    move((window->width() - this->width()) / 2, window->height() - height() - 24);
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QLabel::eventFilter(watched, event);
}

} // namespace qavi
