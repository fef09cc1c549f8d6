/*
 * Covers the window with the consent dialog and keeps input inside it by means of one event
 * filter, installed on the window and on the application. The window's resizes set the prompt's
 * geometry, and its own resize event then refits the dialog. Back gestures are swallowed, and a
 * focus that lands elsewhere in the window is fetched back by focusInside(). The destructor hands
 * the focus back.
 */
#include "features/settings/presentation/telemetry_consent_prompt.h"

#include "features/settings/presentation/telemetry_consent_dialog.h"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

namespace qavi {

namespace {
// Press, release and double click are all matched, so no half of a gesture gets through. Alt must
// be the only modifier with Left: Ctrl+Alt+Left is not a back gesture, while Key_Back counts with
// whatever modifiers.
bool isBackGesture(QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease
        || event->type() == QEvent::MouseButtonDblClick)
        return static_cast<QMouseEvent *>(event)->button() == Qt::BackButton;
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease
        || event->type() == QEvent::ShortcutOverride) {
        const auto *key = static_cast<QKeyEvent *>(event);
        return (key->key() == Qt::Key_Left && key->modifiers() == Qt::AltModifier) || key->key() == Qt::Key_Back;
    }
    return false;
}
} // namespace

TelemetryConsentPrompt::TelemetryConsentPrompt(TelemetryConsentController &controller, const AppLocalizations &l10n,
                                               QWidget *window, UrlLauncher launcher)
    : QWidget(window), m_previousFocus(QApplication::focusWidget())
{
    setObjectName(QStringLiteral("TelemetryConsentPrompt"));
    // Without this, mouse events that the prompt does not accept would go on to the window behind
    // it.
    setAttribute(Qt::WA_NoMousePropagation);
    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    m_dialog = new TelemetryConsentDialog(controller, l10n, std::move(launcher), this);
    layout->addWidget(m_dialog, 0, 0, Qt::AlignCenter);
    connect(m_dialog, &TelemetryConsentDialog::answered, this, &TelemetryConsentPrompt::answered);

    setGeometry(window->rect());
    // 48 is the 24 px layout margin on both sides: an 800 by 600 window leaves 752 by 552 for the
    // dialog.
    m_dialog->fitWithin(size() - QSize(48, 48));
    window->installEventFilter(this);
    // Runs before the router's own filter (installed earlier), so back gestures stop here.
    qApp->installEventFilter(this);
    raise();
    show();
    // After the first frame: the focus moves into the prompt.
    QTimer::singleShot(0, this, &TelemetryConsentPrompt::focusInside);
}

TelemetryConsentPrompt::~TelemetryConsentPrompt()
{
    qApp->removeEventFilter(this);
    // The focus is returned only if it is still inside the prompt, so a widget that took it
    // meanwhile keeps it. The earlier widget must still exist, be visible and belong to the same
    // window.
    if (holdsFocus() && m_previousFocus && m_previousFocus->window() == window() && m_previousFocus->isVisible())
        m_previousFocus->setFocus(Qt::OtherFocusReason);
}

void TelemetryConsentPrompt::setLocalizations(const AppLocalizations &l10n)
{
    m_dialog->setLocalizations(l10n);
    // Text in another language can need a different height, so the dialog is measured again.
    m_dialog->fitWithin(size() - QSize(48, 48));
}

bool TelemetryConsentPrompt::holdsFocus() const
{
    const QWidget *focus = QApplication::focusWidget();
    return focus && (focus == this || isAncestorOf(focus));
}

void TelemetryConsentPrompt::focusInside()
{
    if (holdsFocus() || !isVisible())
        return;
    // The buttons are disabled while an answer is being stored and a disabled widget cannot take
    // the focus, so the dialog itself is the fallback.
    QWidget *target = m_dialog->grantButton()->isEnabled() ? static_cast<QWidget *>(m_dialog->grantButton())
                                                            : static_cast<QWidget *>(m_dialog);
    target->setFocus(Qt::OtherFocusReason);
}

bool TelemetryConsentPrompt::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        return false;
    }
    const bool back = isBackGesture(event);
    // Events of the whole application pass through here, so nearly all leave before the cast and
    // the window checks.
    if (!back && event->type() != QEvent::FocusIn)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    // Other windows keep their back gestures and focus, and a hidden prompt blocks nothing.
    if (!widget || widget->window() != window() || !isVisible())
        return false;
    if (back)
        return true;
    // The focus stays inside the prompt: a widget below it that takes the focus gives it back.
    if (widget != this && !isAncestorOf(widget) && widget != window())
        QTimer::singleShot(0, this, &TelemetryConsentPrompt::focusInside);
    return false;
}

void TelemetryConsentPrompt::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, kBarrierOpacity));
}

void TelemetryConsentPrompt::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_dialog->fitWithin(size() - QSize(48, 48));
}

void TelemetryConsentPrompt::mousePressEvent(QMouseEvent *event)
{
    // The barrier is not dismissible: a tap on it is taken and does nothing.
    event->accept();
}

} // namespace qavi
