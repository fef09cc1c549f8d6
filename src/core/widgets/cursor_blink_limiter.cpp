/*
 * Switches the application-wide cursor flash time to zero after a quiet spell and back when input
 * arrives. The input events picked out by the filter lead to restartSpell(), which resumes
 * blinking and starts a one-shot timer that ends in pause(). The flash time to restore is read
 * once, at construction, before anything here changes it.
 */
#include "core/widgets/cursor_blink_limiter.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

namespace qavi {

CursorBlinkLimiter::CursorBlinkLimiter(QGuiApplication &app, Scheduler &scheduler)
    : m_scheduler(scheduler)
    , m_flashTime(QGuiApplication::styleHints()->cursorFlashTime())
{
    app.installEventFilter(this);
    restartSpell();
}

CursorBlinkLimiter::~CursorBlinkLimiter()
{
    m_spell.cancel();
    resume();
}

bool CursorBlinkLimiter::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::FocusIn:
        restartSpell();
        break;
    default:
        break;
    }
    // The filter only observes; returning false lets the event go on to its receiver.
    return false;
}

void CursorBlinkLimiter::restartSpell()
{
    resume();
    m_spell = m_scheduler.singleShot(kTimeout, [this] { pause(); });
}

void CursorBlinkLimiter::pause()
{
    if (m_paused || m_flashTime <= 0)
        return;
    m_paused = true;
    // Zero turns the blink off: the fields stop their blink timers and draw the cursor steadily.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
}

void CursorBlinkLimiter::resume()
{
    if (!m_paused)
        return;
    m_paused = false;
    QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
}

} // namespace qavi
