/*
 * Shows a message as a child frame that floats over the window's content, outside any layout.
 * show() dismisses the bars already in the window, then the constructor builds the row, positions
 * it and makes it visible. The timer, both buttons and a replacement all end in dismiss(), where
 * m_closed guards the signal and the deletion. An event filter on the window places the bar again
 * when the window is resized.
 */
#include "core/widgets/action_snack_bar.h"

#include "core/theme/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace qavi {

ActionSnackBar::ActionSnackBar(const QString &text, const QString &actionLabel, std::function<void()> action,
                               QWidget *window)
    : QFrame(window), m_run(std::move(action))
{
    setObjectName(QStringLiteral("ActionSnackBar"));
    setStyleSheet(QStringLiteral(
                      "QFrame#ActionSnackBar { background: #2F333D; border: 1px solid %1; border-radius: 10px; }"
                      "QFrame#ActionSnackBar QLabel { color: white; font-size: 14px; background: transparent; border: none; }"
                      "QFrame#ActionSnackBar QPushButton#SnackAction { background: transparent; color: %2; border: none;"
                      "  font-size: 14px; font-weight: 700; padding: 6px 10px; }"
                      "QFrame#ActionSnackBar QPushButton#SnackAction:hover { text-decoration: underline; }"
                      "QFrame#ActionSnackBar QPushButton#SnackClose { background: transparent; color: %3; border: none;"
                      "  font-size: 16px; padding: 4px 8px; }")
                      .arg(AppTheme::kBorderDim.name(), AppTheme::kPrimary.name(), AppTheme::kTextMuted.name()));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 8, 10);
    row->setSpacing(8);
    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setText(text);
    m_text->setWordWrap(true);
    row->addWidget(m_text, 1);
    // A label without a callback, or a callback without a label, gives no buttons, so such a bar
    // takes the timed path.
    if (!actionLabel.isEmpty() && m_run) {
        m_action = new QPushButton(actionLabel, this);
        m_action->setObjectName(QStringLiteral("SnackAction"));
        m_action->setCursor(Qt::PointingHandCursor);
        row->addWidget(m_action);
        connect(m_action, &QPushButton::clicked, this, [this] {
            // The copy on the stack outlives whatever dismiss() sets off. The callback runs after
            // closed(), so an action that shows a new message finds this one already closed.
            auto run = m_run;
            dismiss();
            if (run)
                run();
        });
        m_close = new QPushButton(QStringLiteral("✕"), this);
        m_close->setObjectName(QStringLiteral("SnackClose"));
        m_close->setCursor(Qt::PointingHandCursor);
        m_close->setToolTip(tr("Close"));
        row->addWidget(m_close);
        connect(m_close, &QPushButton::clicked, this, &ActionSnackBar::dismiss);
    } else {
        // The bar is the timer's context object, so destroying it early also drops the pending
        // call.
        QTimer::singleShot(kVisibleMs, this, &ActionSnackBar::dismiss);
    }
    window->installEventFilter(this);
    place();
    raise();
    QFrame::show();
}

ActionSnackBar *ActionSnackBar::show(QWidget *anchor, const QString &text, const QString &actionLabel,
                                     std::function<void()> action)
{
    QWidget *window = anchor->window();
    for (ActionSnackBar *older : window->findChildren<ActionSnackBar *>(QString(), Qt::FindDirectChildrenOnly))
        older->dismiss();
    return new ActionSnackBar(text, actionLabel, std::move(action), window);
}

ActionSnackBar *ActionSnackBar::current(QWidget *anchor)
{
    QWidget *window = anchor->window();
    for (ActionSnackBar *bar : window->findChildren<ActionSnackBar *>(QString(), Qt::FindDirectChildrenOnly)) {
        // A dismissed bar stays a child of the window until the event loop deletes it, so it must
        // be skipped here.
        if (!bar->m_closed)
            return bar;
    }
    return nullptr;
}

QString ActionSnackBar::text() const
{
    return m_text->text();
}

void ActionSnackBar::dismiss()
{
    if (m_closed)
        return;
    // Set before the signal, so a closed() handler that calls dismiss() or show() cannot cause a
    // second emission.
    m_closed = true;
    hide();
    Q_EMIT closed();
    // Deferred, because this may run inside a click of one of the bar's own buttons.
    deleteLater();
}

void ActionSnackBar::place()
{
    const QWidget *window = parentWidget();
    // A window 800 wide gives 600, one 500 wide gives 468, and one 150 wide gives the floor of
    // 160.
    const int width = qMin(600, window->width() - 32);
    setFixedWidth(qMax(width, 160));
    adjustSize();
    // Uses the height that adjustSize() has just settled, leaving 24 px below the bar.
    move((window->width() - this->width()) / 2, window->height() - height() - 24);
}

bool ActionSnackBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QFrame::eventFilter(watched, event);
}

} // namespace qavi
