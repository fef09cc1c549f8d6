/*
 * Lays a dimmed barrier with one panel over a window, keeps both fitted to it and closes on
 * request. The constructor places and shows the overlay at once; later resizes of the window
 * arrive through the event filter and run place() again. Barrier presses, Escape and outside
 * callers all end in dismiss().
 */
#include "features/player/presentation/modal_overlay.h"

#include "core/theme/app_theme.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace qavi {

ModalOverlay::ModalOverlay(QWidget *anchor, QWidget *panel, Placement placement, double barrierOpacity,
                           QSize maxPanelSize)
    : QWidget(anchor->window()), m_panel(panel), m_placement(placement), m_barrierOpacity(barrierOpacity),
      m_maxPanelSize(maxPanelSize)
{
    setObjectName(QStringLiteral("ModalOverlay"));
    // The same mark the app's other routes carry, so that prompts beneath it wait.
    setProperty("qaviRoute", true);
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    // The panel is adopted while the overlay is still hidden, so show() below brings it up too; a
    // child added to a visible parent stays hidden.
    panel->setParent(this);
    panel->setAutoFillBackground(false);
    parentWidget()->installEventFilter(this);
    place();
    show();
    raise();
    // Without the focus, Escape would go to the widget beneath.
    setFocus();
}

void ModalOverlay::dismiss()
{
    if (m_closed)
        return;
    // Set before closed() is emitted, so a handler that calls dismiss() again returns at once.
    m_closed = true;
    hide();
    Q_EMIT closed();
    // Deletion is deferred because the call may come from a button inside the panel or from this
    // widget's own event handler.
    deleteLater();
}

void ModalOverlay::place()
{
    if (!parentWidget() || !m_panel)
        return;
    setGeometry(parentWidget()->rect());
    const QSize area = size();
    const int maxHeight = std::min(m_maxPanelSize.height(), int(area.height() * m_maxHeightShare));
    if (m_placement == Placement::dialog) {
        // In a 600 by 500 window with a largest size of 520 by 560, a dialog wanting 600 gets 520
        // by 452 at (40, 24).
        const int w = std::min(m_maxPanelSize.width(), area.width() - 48);
        const int wanted = m_panel->hasHeightForWidth() ? m_panel->heightForWidth(w) : m_panel->sizeHint().height();
        const int h = std::clamp(wanted, 0, std::min(maxHeight, area.height() - 48));
        m_panel->setGeometry((area.width() - w) / 2, (area.height() - h) / 2, w, h);
    } else {
        const int w = std::min(m_maxPanelSize.width(), area.width());
        const int wanted = m_panel->hasHeightForWidth() ? m_panel->heightForWidth(w) : m_panel->sizeHint().height();
        const int h = std::min(wanted, maxHeight);
        m_panel->setGeometry((area.width() - w) / 2, area.height() - h, w, h);
    }
    update();
}

void ModalOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, qRound(255 * m_barrierOpacity)));
    if (!m_panel)
        return;
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = m_panel->geometry();
    QPainterPath path;
    // The panel does not fill its own background, so its surface is drawn here. A sheet's box
    // reaches 20 further down, which puts its lower rounded corners outside the window.
    if (m_placement == Placement::dialog)
        path.addRoundedRect(box, 18, 18);
    else
        path.addRoundedRect(box.adjusted(0, 0, 0, 20), 20, 20);
    p.fillPath(path, AppTheme::kSurface);
    p.setPen(QPen(AppTheme::kBorderDim, 1));
    p.drawPath(path);
}

void ModalOverlay::mousePressEvent(QMouseEvent *event)
{
    // Presses that the panel's children ignore also arrive here, so the position has to be tested.
    if (m_dismissible && m_panel && !m_panel->geometry().contains(event->position().toPoint())) {
        dismiss();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ModalOverlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && m_dismissible) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ModalOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

} // namespace qavi
