/*
 * Moves a manual clock past the limiter's timeout and checks that text cursors stop blinking after
 * a quiet spell and start again on input. The main test looks at three things together: the
 * limiter's own flag, the application-wide cursor flash time and the timers registered on the
 * field. The flash time is shared by all tests, so it is set afresh before each one, and each
 * limiter lives inside its test because its end restores the value.
 */
#include "core/widgets/cursor_blink_limiter.h"
#include "support/manual_time.h"
#include "support/test_main.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QStyleHints>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>
#include <memory>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

// The blink timers the field runs now: its own and those of the parts it draws the text with.
int blinkTimers(QLineEdit &field)
{
    int count = 0;
    QList<QObject *> objects = field.findChildren<QObject *>();
    // findChildren() returns descendants only, so the field itself is added by hand.
    objects.append(&field);
    for (QObject *object : objects)
        count += int(QAbstractEventDispatcher::instance()->registeredTimers(object).size());
    return count;
}

enum class Input { key, click, inputMethod };

} // namespace

// Lets an Input travel through a QVariant, which a data column needs. It stands outside the
// unnamed namespace because the macro specialises a Qt template.
Q_DECLARE_METATYPE(Input)

class TestCursorBlinkLimiter : public QObject {
    Q_OBJECT

    struct Window {
        // The layout makes both fields children of this widget, which deletes them; the pointers
        // below own nothing.
        QWidget window;
        QLineEdit *field = nullptr;
        QLineEdit *other = nullptr;
    };

    // Returns null when the window does not become active, since a field blinks its cursor only
    // with real focus. Callers must check the result.
    std::unique_ptr<Window> showField()
    {
        auto w = std::make_unique<Window>();
        auto *layout = new QVBoxLayout(&w->window);
        w->field = new QLineEdit;
        w->other = new QLineEdit;
        layout->addWidget(w->field);
        layout->addWidget(w->other);
        w->window.show();
        w->window.activateWindow();
        w->field->setFocus();
        if (!QTest::qWaitForWindowActive(&w->window))
            return nullptr;
        return w;
    }

private Q_SLOTS:
    // Qt runs this before each test function, so a value left by one test does not reach the next.
    void init() { QGuiApplication::styleHints()->setCursorFlashTime(1000); }

    void blinkingStopsAfterTenQuietSecondsAndStartsOnInput_data()
    {
        QTest::addColumn<Input>("input");
        QTest::newRow("key") << Input::key;
        QTest::newRow("click") << Input::click;
        QTest::newRow("input method") << Input::inputMethod;
    }

    void blinkingStopsAfterTenQuietSecondsAndStartsOnInput()
    {
        QFETCH(Input, input);
        test::ManualTime time;
        const auto window = showField();
        QVERIFY(window);
        QLineEdit &field = *window->field;
        // Made after the field has focus, so the blink is already running, and declared after the
        // window, so it ends first.
        CursorBlinkLimiter limiter(*qApp, time);
        QVERIFY(field.hasFocus());
        QVERIFY(limiter.isBlinking());
        QVERIFY(blinkTimers(field) > 0);

        // One millisecond short of the timeout nothing may have changed; the next advance lands
        // exactly on it.
        time.advance(CursorBlinkLimiter::kTimeout - 1ms);
        QVERIFY(limiter.isBlinking());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 1000);
        QVERIFY(blinkTimers(field) > 0);

        time.advance(1ms);
        QVERIFY(!limiter.isBlinking());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 0);
        // The new flash time must reach the field's own timers too, or the idle window would still
        // wake up.
        QCOMPARE(blinkTimers(field), 0);
        // Nothing more is scheduled while nobody touches the window.
        QCOMPARE(time.pendingTimerCount(), 0);

        switch (input) {
        case Input::key:
            QTest::keyClick(&field, Qt::Key_A);
            QCOMPARE(field.text(), QStringLiteral("a"));
            break;
        case Input::click:
            // The click moves the focus, so the checks after the switch look at the other field.
            QTest::mouseClick(window->other, Qt::LeftButton);
            QVERIFY(window->other->hasFocus());
            break;
        case Input::inputMethod: {
            // Composed text arrives in its own event type with no key press, so the limiter has to
            // notice this one as well.
            QInputMethodEvent event;
            event.setCommitString(QStringLiteral("ă"));
            QApplication::sendEvent(&field, &event);
            QCOMPARE(field.text(), QStringLiteral("ă"));
            break;
        }
        }
        QVERIFY(limiter.isBlinking());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 1000);
        QLineEdit &focused = input == Input::click ? *window->other : field;
        QVERIFY(blinkTimers(focused) > 0);

        // The quiet spell counts from the last input.
        time.advance(CursorBlinkLimiter::kTimeout - 1ms);
        QVERIFY(limiter.isBlinking());
        time.advance(1ms);
        QVERIFY(!limiter.isBlinking());
        QCOMPARE(blinkTimers(focused), 0);
    }

    void typingKeepsItBlinking()
    {
        test::ManualTime time;
        const auto window = showField();
        QVERIFY(window);
        CursorBlinkLimiter limiter(*qApp, time);
        // Each wait is one second short of the timeout, but together they go well past it.
        // Blinking survives only if every key press restarts the countdown.
        for (int i = 0; i < 5; ++i) {
            time.advance(CursorBlinkLimiter::kTimeout - 1s);
            QTest::keyClick(window->field, Qt::Key_B);
        }
        QVERIFY(limiter.isBlinking());
        QCOMPARE(window->field->text(), QStringLiteral("bbbbb"));
    }

    void aPlatformWithoutBlinkingIsLeftAlone()
    {
        // Overrides the 1000 from init() to stand for a platform where cursors do not blink.
        QGuiApplication::styleHints()->setCursorFlashTime(0);
        test::ManualTime time;
        QLineEdit field;
        {
            CursorBlinkLimiter limiter(*qApp, time);
            time.advance(CursorBlinkLimiter::kTimeout);
            QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 0);
            QTest::keyClick(&field, Qt::Key_A);
            QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 0);
        }
        // Restoring means the value found at the start, here 0, and not some default.
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 0);
    }

    void endingItRestoresTheBlink()
    {
        test::ManualTime time;
        {
            CursorBlinkLimiter limiter(*qApp, time);
            // No field is needed, as the flash time belongs to the application.
            time.advance(CursorBlinkLimiter::kTimeout);
            QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 0);
        }
        // The limiter ended while blinking was stopped; without the restore the whole application
        // would keep a still cursor.
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 1000);
    }
};

QAVI_TEST_MAIN(TestCursorBlinkLimiter)
#include "tst_cursor_blink_limiter.moc"
