#pragma once

#include "core/async/scheduler.h"

#include <QObject>

#include <chrono>

class QGuiApplication;

namespace qavi {

// Stops the text cursor's blinking after a spell without input, as desktop toolkits do, and starts
// it again on the next key, click or input-method event: a focused field left alone then keeps the
// event loop asleep instead of repainting twice a second for ever. The cursor stays visible, steady.
// Works through the application's style hint, so every text field follows it.
class CursorBlinkLimiter : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kTimeout{10};

    // Watches the input of `app` (which must outlive it); the spell starts now. Restores the blink on
    // destruction.
    CursorBlinkLimiter(QGuiApplication &app, Scheduler &scheduler);
    ~CursorBlinkLimiter() override;

    bool isBlinking() const { return !m_paused; }

protected:
    bool eventFilter(QObject *, QEvent *event) override;

private:
    void restartSpell();
    void pause();
    void resume();

    Scheduler &m_scheduler;
    // The flash time the platform asked for; zero means it never blinks.
    int m_flashTime;
    bool m_paused = false;
    Scheduler::Timer m_spell;
};

} // namespace qavi
