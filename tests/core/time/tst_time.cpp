/*
 * Pins down three time facilities: converting between UTC instants and ISO 8601 text, the minute
 * tick, and the resume signal of the application lifecycle. The conversions are table driven, with
 * microseconds since the Unix epoch as the common unit. The tick runs on a manually advanced
 * clock, so minutes pass without waiting, and the lifecycle is driven by invoking its handlers
 * directly.
 */
#include "core/platform/app_lifecycle.h"
#include "core/time/iso8601.h"
#include "core/time/minute_tick.h"
#include "support/manual_time.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace qavi;
using namespace std::chrono;
using namespace std::chrono_literals;

// QTest data columns carry their values through QMetaType, so the optional has to be known there.
Q_DECLARE_METATYPE(std::optional<qint64>)

class TestTime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void formatIsoUtc_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000Z";
        QTest::newRow("milliseconds") << qint64(1767225600123000) << "2026-01-01T00:00:00.123Z";
        // The fraction has three digits when the instant is a whole number of milliseconds and six
        // otherwise: 123000 gives .123, 123456 gives .123456.
        QTest::newRow("microseconds") << qint64(1767225600123456) << "2026-01-01T00:00:00.123456Z";
        QTest::newRow("one microsecond") << qint64(1) << "1970-01-01T00:00:00.000001Z";
        // Negative instants round down to the second before: -1 becomes second 59 of the previous
        // minute plus 999999 microseconds.
        QTest::newRow("before the epoch") << qint64(-1) << "1969-12-31T23:59:59.999999Z";
    }
    void formatIsoUtc()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        const UtcTime time{microseconds(micros)};
        QCOMPARE(qavi::formatIsoUtc(time), text);
        // The written text must parse back to the same instant, so neither direction may lose a
        // microsecond.
        QCOMPARE(qavi::parseIsoInstant(text), std::optional<UtcTime>(time));
    }

    void parseIsoInstant_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<qint64>>("micros");
        const qint64 base = 1767225600LL * 1000000;
        // The offset is subtracted to reach UTC: 07:00 at +07:00 is 00:00Z, the base instant.
        QTest::newRow("offset") << "2026-01-01T07:00:00+07:00" << std::optional<qint64>(base);
        QTest::newRow("compact offset") << "2026-01-01T07:00:00+0700" << std::optional<qint64>(base);
        QTest::newRow("negative offset") << "2025-12-31T19:00:00-05:00" << std::optional<qint64>(base);
        QTest::newRow("no seconds") << "2026-01-01T00:00Z" << std::optional<qint64>(base);
        // The digits beyond microseconds are dropped, not rounded: .123456789 gives 123456, where
        // rounding would give 123457.
        QTest::newRow("nanoseconds truncated") << "2026-01-01T00:00:00.123456789Z" << std::optional<qint64>(base + 123456);
        QTest::newRow("blank separator") << "2026-01-01 00:00:01Z" << std::optional<qint64>(base + 1000000);
        QTest::newRow("words") << "yesterday" << std::optional<qint64>();
        QTest::newRow("bad month") << "2026-13-01T00:00:00Z" << std::optional<qint64>();
        QTest::newRow("bad day") << "2026-02-30T00:00:00Z" << std::optional<qint64>();
        QTest::newRow("trailing junk") << "2026-01-01T00:00:00Zx" << std::optional<qint64>();
        QTest::newRow("empty fraction") << "2026-01-01T00:00:00.Z" << std::optional<qint64>();
        // Only instants that the UTC form can write back: four-digit years.
        QTest::newRow("past year 9999 by its offset") << "9999-12-31T23:59:59-00:01" << std::optional<qint64>();
        // Subtracting the offset leaves 23:59:00 on the last day of the year before 0000, although
        // the written year itself has four digits.
        QTest::newRow("before year 0 by its offset") << "0000-01-01T00:00:00+00:01" << std::optional<qint64>();
        QTest::newRow("last writable instant") << "9999-12-31T23:59:59.999999Z" << std::optional<qint64>(253402300799999999LL);
        QTest::newRow("first writable instant") << "0000-01-01T00:00:00Z" << std::optional<qint64>(-62167219200000000LL);
    }
    void parseIsoInstant()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<qint64>, micros);
        const auto parsed = qavi::parseIsoInstant(text);
        // Presence is compared first; QCOMPARE returns on a mismatch, so the dereference below
        // never meets an empty result.
        QCOMPARE(parsed.has_value(), micros.has_value());
        if (micros)
            QCOMPARE(parsed->time_since_epoch().count(), *micros);
    }

    void minuteTickStartsCatchingUpThenTicksEveryMinute()
    {
        test::ManualTime time;
        AppLifecycle lifecycle;
        std::vector<bool> ticks;
        {
            // The inner scope destroys the tick before the clock and the lifecycle it refers to,
            // which lets the checks after it observe what it leaves behind.
            AppMinuteTick tick(time, lifecycle);
            QVERIFY(tick.current().catchUp);
            connect(&tick, &AppMinuteTick::ticked, this, [&](MinuteTick t) { ticks.push_back(t.catchUp); });
            time.advance(59s);
            QVERIFY(ticks.empty());
            time.advance(1s);
            time.advance(60s);
            QCOMPARE(ticks, (std::vector<bool>{false, false}));

            // A return to the foreground ticks at once and does not move the periodic timer.
            time.advance(10s);
            Q_EMIT lifecycle.resumed();
            QCOMPARE(ticks, (std::vector<bool>{false, false, true}));
            QVERIFY(tick.current().catchUp);
            // The last periodic tick was at 120s and the resume at 130s, so the next one is due at
            // 180s. Restarting the timer on resume would move it to 190s and fail here.
            time.advance(50s);
            QCOMPARE(ticks, (std::vector<bool>{false, false, true, false}));
            QCOMPARE(time.pendingTimerCount(), 1);
        }
        // Gone: no timer runs and the lifecycle no longer reaches it.
        QCOMPARE(time.pendingTimerCount(), 0);
        Q_EMIT lifecycle.resumed();
        QCOMPARE(ticks.size(), std::size_t(4));
    }

    void systemLifecycleResumesOnlyOnAReturn()
    {
        SystemAppLifecycle lifecycle;
        QSignalSpy resumed(&lifecycle, &AppLifecycle::resumed);
        // The handlers are invoked by name through the meta-object system, so renaming them or
        // changing their parameter types breaks this at run time, not at compile time.
        auto state = [&](Qt::ApplicationState s) {
            QVERIFY(QMetaObject::invokeMethod(&lifecycle, "onApplicationStateChanged", Q_ARG(Qt::ApplicationState, s)));
        };
        state(Qt::ApplicationActive); // the first activation at start
        QCOMPARE(resumed.count(), 0);
        state(Qt::ApplicationInactive);
        state(Qt::ApplicationHidden);
        QCOMPARE(resumed.count(), 0); // hiding publishes nothing
        state(Qt::ApplicationActive);
        QCOMPARE(resumed.count(), 1);
        // Active reported twice in a row is not a return, so the count stays.
        state(Qt::ApplicationActive);
        QCOMPARE(resumed.count(), 1);

        // True announces the coming sleep and false the wake-up; only the latter counts as a
        // return.
        QVERIFY(QMetaObject::invokeMethod(&lifecycle, "onPrepareForSleep", Q_ARG(bool, true)));
        QCOMPARE(resumed.count(), 1);
        QVERIFY(QMetaObject::invokeMethod(&lifecycle, "onPrepareForSleep", Q_ARG(bool, false)));
        QCOMPARE(resumed.count(), 2);
    }
};

QAVI_TEST_GUILESS_MAIN(TestTime)
#include "tst_time.moc"
