/*
 * Lays a dimmed layer over a whole window with one panel on it, and builds a yes-or-no dialog on
 * top of that layer. The constructor takes over the content widget, watches the panel and the
 * parent widget through an event filter, and lets place() work out the panel's geometry again
 * whenever something that affects it changes. Backdrop presses, Escape and a long enough downward
 * drag on a sheet end in dismiss(), a made choice in finish(); both run through close(), which
 * reports once and then schedules deletion. showScheduleDialog() turns that report into an awaited
 * bool.
 */
#include "features/schedule/presentation/schedule_overlay.h"

#include "core/async/promise.h"
#include "core/theme/app_theme.h"
#include "features/schedule/presentation/schedule_style.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qavi {

namespace {

// The panel behind the content: raised surface, rounded corners (only the top ones for a sheet)
// and, for a sheet, the drag handle.
class OverlayPanel : public QWidget {
public:
    OverlayPanel(bool sheet, QWidget *parent) : QWidget(parent), m_sheet(sheet)
    {
        // The panel paints its own shape below, so a background from a style sheet must not be
        // drawn over the whole rectangle.
        setAttribute(Qt::WA_StyledBackground, false);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect());
        QPainterPath path;
        const qreal radius = 20;
        if (m_sheet) {
            // The path reaches 20 px below the widget, so the lower rounded corners and the bottom
            // border are clipped away and the sheet looks flush with the window's edge.
            path.addRoundedRect(box.adjusted(0, 0, 0, radius), radius, radius);
        } else {
            path.addRoundedRect(box, 16, 16);
        }
        painter.fillPath(path, AppTheme::kSurfaceRaised);
        painter.setPen(QPen(AppTheme::kBorderDim, 1));
        painter.drawPath(path);
        if (m_sheet) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppTheme::kTextMuted);
            // The handle spans y 10 to 14, inside the 30 px top margin a sheet's layout keeps
            // free, so the content does not cover it.
            painter.drawRoundedRect(QRectF(box.center().x() - 20, 10, 40, 4), 2, 2);
        }
    }

private:
    bool m_sheet;
};

} // namespace

// Either `parent` or `anchor` must be non-null: the anchor is only asked for its window when no
// parent is given. The overlay covers whichever widget becomes its parent.
ScheduleOverlay::ScheduleOverlay(QWidget *anchor, QWidget *content, Placement placement, QWidget *parent)
    : QWidget(parent ? parent : anchor->window()), m_placement(placement), m_content(content)
{
    setObjectName(placement == Placement::sheet ? QStringLiteral("ScheduleSheet") : QStringLiteral("ScheduleDialog"));
    // The layer is translucent, so Qt must not fill it first; what lies beneath has to show
    // through the backdrop.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    m_panel = new OverlayPanel(placement == Placement::sheet, this);
    auto *layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(24, placement == Placement::sheet ? 30 : 24, 24, 24);
    // From here the content belongs to the panel and is destroyed with the overlay, so callers may
    // pass a widget without a parent.
    content->setParent(m_panel);
    layout->addWidget(content);
    // The panel is watched for drags and layout changes, the parent for its resizes; eventFilter()
    // tells them apart.
    m_panel->installEventFilter(this);
    parentWidget()->installEventFilter(this);
    place();
    raise();
    show();
    // Escape arrives through keyPressEvent(), so the overlay needs the keyboard focus from the
    // start.
    setFocus();
    // Once shown, the content's final sizes are known.
    QMetaObject::invokeMethod(this, &ScheduleOverlay::place, Qt::QueuedConnection);
}

void ScheduleOverlay::setHeightShare(std::optional<double> share)
{
    m_heightShare = share;
    place();
}

void ScheduleOverlay::setMaxWidth(int width)
{
    m_maxWidth = width;
    place();
}

void ScheduleOverlay::dismiss()
{
    close(true);
}

void ScheduleOverlay::finish()
{
    close(false);
}

void ScheduleOverlay::close(bool dismissed)
{
    // A second call, even one made by a handler of closed(), ends here, which keeps the signal to
    // a single emission.
    if (m_closed)
        return;
    m_closed = true;
    hide();
    Q_EMIT closed(dismissed);
    // Deletion waits for the event loop, so a button inside the panel whose click led here is
    // still alive while its handler returns.
    deleteLater();
}

// Fits the overlay to its parent and the panel inside it. It can be called at any time, since it
// derives everything from the current sizes and keeps no result of its own.
void ScheduleOverlay::place()
{
    // Sizes depend on the style sheets' fonts, which apply once polished.
    m_panel->ensurePolished();
    // The content is held by a QPointer and may have been deleted on its own.
    if (m_content)
        m_content->ensurePolished();
    QWidget *window = parentWidget();
    setGeometry(window->rect());
    // A dialog keeps at least 24 px on both sides, a sheet may use the full width. With a maximum
    // of 420, a 1000 px window gives a dialog 420 wide at x 290, and a 400 px window one 352 wide
    // at x 24.
    const int width = qMin(m_maxWidth, window->width() - (m_placement == Placement::sheet ? 0 : 48));
    int height = 0;
    if (m_placement == Placement::sheet && m_heightShare) {
        // A fixed share ignores the content's wishes: 0.7 of an 800 px window gives a 560 px sheet
        // starting at y 240.
        height = int(window->height() * *m_heightShare);
    } else {
        int wanted = m_panel->layout()->totalSizeHint().height();
        // Wrapped text grows taller as the panel gets narrower, which the plain size hint does not
        // reflect, so the height at the real width counts as well.
        if (m_panel->layout()->hasHeightForWidth())
            wanted = qMax(wanted, m_panel->layout()->totalHeightForWidth(width));
        const int limit = m_placement == Placement::sheet ? window->height() - 24 : window->height() - 48;
        // The limit is applied last and wins even over the minimum size, so the panel stays within
        // the window.
        height = qMin(qMax(wanted, m_panel->minimumSizeHint().height()), limit);
    }
    const int x = (window->width() - width) / 2;
    const int y = m_placement == Placement::sheet ? window->height() - height : (window->height() - height) / 2;
    m_panel->setGeometry(x, y, width, height);
}

void ScheduleOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor backdrop(Qt::black);
    backdrop.setAlphaF(kBackdropOpacity);
    painter.fillRect(rect(), backdrop);
}

void ScheduleOverlay::mousePressEvent(QMouseEvent *event)
{
    // Presses the panel's widgets leave unhandled travel up to the overlay too, so the position
    // decides whether the backdrop was really hit.
    if (!m_panel->geometry().contains(event->position().toPoint()))
        dismiss();
}

void ScheduleOverlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ScheduleOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        place();
    } else if (watched == m_panel && m_placement == Placement::sheet) {
        if (event->type() == QEvent::MouseButtonPress) {
            // The strip is tested in panel coordinates, but the distance is measured in global
            // ones. The panel does not follow the pointer; only the release is judged.
            const auto *mouse = static_cast<QMouseEvent *>(event);
            // Only the strip with the handle starts a drag, so that the content keeps its clicks.
            if (mouse->position().y() <= 28)
                m_dragStartY = int(mouse->globalPosition().y());
        } else if (event->type() == QEvent::MouseButtonRelease && m_dragStartY) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            const int moved = int(mouse->globalPosition().y()) - *m_dragStartY;
            // Any release ends the drag, whether or not it was long enough. Exactly 80 px leaves
            // the sheet open, 81 closes it.
            m_dragStartY.reset();
            if (moved > kDragCloseDistance)
                dismiss();
        } else if (event->type() == QEvent::LayoutRequest) {
            // A sheet's content changed its size needs, so the height is worked out again.
            place();
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The answer travels from the buttons through a promise that the overlay's connections share, and
// the coroutine waits on its future.
Task<bool> showScheduleDialog(QWidget *anchor, QString title, QString text, QString confirmLabel, QString cancelLabel,
                              bool destructive)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("ScheduleDialogContent"));
    content->setStyleSheet(scheduleStyleSheet());
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    if (!title.isEmpty())
        column->addWidget(makeScheduleLabel(QStringLiteral("sheetTitle"), title, content));
    if (!text.isEmpty()) {
        auto *body = makeScheduleLabel(QStringLiteral("note"), text, content);
        body->setObjectName(QStringLiteral("DialogText"));
        column->addWidget(body);
    }
    column->addSpacing(4);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *cancel = nullptr;
    if (!cancelLabel.isEmpty()) {
        cancel = new QPushButton(cancelLabel, content);
        cancel->setObjectName(QStringLiteral("DialogCancel"));
        cancel->setProperty("role", QStringLiteral("quiet"));
        cancel->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(cancel);
    }
    auto *confirm = new QPushButton(confirmLabel, content);
    confirm->setObjectName(QStringLiteral("DialogConfirm"));
    confirm->setProperty("role", destructive ? QStringLiteral("danger") : QStringLiteral("primary"));
    confirm->setCursor(Qt::PointingHandCursor);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    auto *overlay = new ScheduleOverlay(anchor, content, ScheduleOverlay::Placement::dialog);
    overlay->setMaxWidth(420);
    auto promise = std::make_shared<Promise<bool>>();
    QObject::connect(confirm, &QPushButton::clicked, overlay, [promise, overlay] {
        // The value must be set before finish(), which emits closed() at once; the handler below
        // then finds the promise done and leaves the true in place.
        if (!promise->isDone())
            promise->setValue(true);
        overlay->finish();
    });
    if (cancel)
        QObject::connect(cancel, &QPushButton::clicked, overlay, &ScheduleOverlay::dismiss);
    // Catches the ways out that did not confirm. The signal's argument does not matter, since a
    // confirmed dialog has already set its value.
    QObject::connect(overlay, &ScheduleOverlay::closed, overlay, [promise](bool) {
        if (!promise->isDone())
            promise->setValue(false);
    });
    // The future has to be taken while this function still holds the promise.
    auto future = promise->future();
    // Only the overlay's connections hold the promise from here: an overlay destroyed while open
    // (its screen went away) breaks it, and this call ends cancelled instead of waiting for good.
    promise.reset();
    co_return co_await future;
}

} // namespace qavi
