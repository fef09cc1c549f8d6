#pragma once

// The test programs' main(): QtTest's own, with one step more at the end. Once the test object is
// gone, the event loop turns until nothing is queued, so that calls a test's end aborted resume
// (cancelled) and free their frames before the program ends. Without it they stay suspended, and
// the instrumented build's leak checker reports them, depending on timing.

#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QTest>

#if defined(QT_WIDGETS_LIB)
#include "core/theme/app_theme.h"

#include <QApplication>
#define QAVI_TEST_APPLICATION QApplication
#elif defined(QT_GUI_LIB)
#include <QGuiApplication>
#define QAVI_TEST_APPLICATION QGuiApplication
#else
#define QAVI_TEST_APPLICATION QCoreApplication
#endif

namespace qavi::test {

// Runs every test function of a TestObject, then lets what they left queued run.
template<typename TestObject>
int runTestObject(int argc, char *argv[])
{
    int failures = 0;
    {
        TestObject test;
        failures = QTest::qExec(&test, argc, argv);
    }
    drainEvents();
    return failures;
}

} // namespace qavi::test

#define QAVI_TEST_MAIN_WITH(Application, TestObject)                                                                  \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        Application app(argc, argv);                                                                                   \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return qavi::test::runTestObject<TestObject>(argc, argv);                                                      \
    }

// QTEST_MAIN: the richest application the test links.
#define QAVI_TEST_MAIN(TestObject) QAVI_TEST_MAIN_WITH(QAVI_TEST_APPLICATION, TestObject)
// QTEST_GUILESS_MAIN: no GUI.
#define QAVI_TEST_GUILESS_MAIN(TestObject) QAVI_TEST_MAIN_WITH(QCoreApplication, TestObject)

#if defined(QT_WIDGETS_LIB)
// Screens: the program's own theme (fonts, palette, style sheet), as the program applies it.
#define QAVI_TEST_THEMED_MAIN(TestObject)                                                                              \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        QApplication app(argc, argv);                                                                                  \
        qavi::AppTheme::apply(app);                                                                                    \
        return qavi::test::runTestObject<TestObject>(argc, argv);                                                      \
    }
#endif
