/*
 * Converts instants to UTC text and back at microsecond precision. Writing splits the time into a
 * calendar date and the rest of the day, then puts digits into a preallocated buffer. Reading
 * moves a cursor over the text, collects the date, an optional time and an optional zone, and then
 * shifts the wall time to UTC. The first part that does not fit ends the reading with no result.
 */
#include "core/time/iso8601.h"

#include <QDateTime>
#include <QTimeZone>

namespace qavi {

namespace {

// Fills the field from its last digit back and moves `out` past it: 7 with width 3 gives "007".
// The value must not be negative, and digits beyond the width are lost.
void appendDigits(QChar *&out, long long value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = QChar(u'0' + int(value % 10));
        value /= 10;
    }
    out += width;
}

// A read position in the text. take() and digits() move it only when they succeed, so after a
// failure another form can be tried at the same place.
struct Cursor {
    QStringView text;
    qsizetype pos = 0;

    bool atEnd() const { return pos >= text.size(); }
    bool peek(QChar c) const { return !atEnd() && text[pos] == c; }
    bool take(QChar c)
    {
        if (!peek(c))
            return false;
        ++pos;
        return true;
    }
    // Exactly `width` ASCII digits.
    std::optional<int> digits(int width)
    {
        // Tested before the loop, so that text[pos + i] stays in range.
        if (pos + width > text.size())
            return std::nullopt;
        int value = 0;
        for (int i = 0; i < width; ++i) {
            const QChar c = text[pos + i];
            if (c < u'0' || c > u'9')
                return std::nullopt;
            value = value * 10 + (c.unicode() - u'0');
        }
        pos += width;
        return value;
    }
};

} // namespace

QString formatIsoUtc(UtcTime time)
{
    using namespace std::chrono;
    // floor rounds towards the past, so `rest` is not negative before 1970 either: one microsecond
    // before the epoch is 1969-12-31 and 23:59:59.999999.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    auto rest = time - day;
    const auto h = duration_cast<hours>(rest);
    rest -= h;
    const auto m = duration_cast<minutes>(rest);
    rest -= m;
    const auto s = duration_cast<seconds>(rest);
    rest -= s;
    const long long micros = rest.count();

    // Enough for the longest form, 27 characters with six fraction digits; truncate() below cuts
    // the unwritten tail.
    QString text(30, Qt::Uninitialized);
    QChar *out = text.data();
    const QChar *begin = out;
    appendDigits(out, int(date.year()), 4);
    *out++ = u'-';
    appendDigits(out, unsigned(date.month()), 2);
    *out++ = u'-';
    appendDigits(out, unsigned(date.day()), 2);
    *out++ = u'T';
    appendDigits(out, h.count(), 2);
    *out++ = u':';
    appendDigits(out, m.count(), 2);
    *out++ = u':';
    appendDigits(out, s.count(), 2);
    *out++ = u'.';
    appendDigits(out, micros / 1000, 3);
    // 123456 is written as "123" and then "456", while 123000 ends after "123".
    if (micros % 1000 != 0)
        appendDigits(out, micros % 1000, 3);
    *out++ = u'Z';
    text.truncate(out - begin);
    return text;
}

std::optional<UtcTime> parseIsoInstant(QStringView input)
{
    using namespace std::chrono;
    Cursor c{input.trimmed()};
    const auto y = c.digits(4);
    if (!y || !c.take(u'-'))
        return std::nullopt;
    const auto mo = c.digits(2);
    if (!mo || !c.take(u'-'))
        return std::nullopt;
    const auto d = c.digits(2);
    if (!d)
        return std::nullopt;
    const year_month_day date{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
    // Catches what the digit counts let through, such as month 13 or 30 February.
    if (!date.ok())
        return std::nullopt;

    int hh = 0, mm = 0, ss = 0;
    long long micros = 0;
    // Without a separator the time stays at midnight, and a zone may still follow the date
    // directly.
    if (c.take(u'T') || c.take(u't') || c.take(u' ')) {
        const auto h = c.digits(2);
        if (!h || !c.take(u':'))
            return std::nullopt;
        const auto m = c.digits(2);
        if (!m)
            return std::nullopt;
        hh = *h;
        mm = *m;
        if (c.take(u':')) {
            const auto s = c.digits(2);
            if (!s)
                return std::nullopt;
            ss = *s;
            if (c.take(u'.') || c.take(u',')) {
                // Digits after the sixth are read but not used. Shorter fractions are scaled up
                // below: ".5" gives 5 and then 500000.
                int count = 0;
                // isDigit() also accepts the digits of other scripts; the bound of 128 keeps ASCII
                // only.
                while (!c.atEnd() && c.text[c.pos].isDigit() && c.text[c.pos].unicode() < 128) {
                    if (count < 6)
                        micros = micros * 10 + (c.text[c.pos].unicode() - u'0');
                    ++count;
                    ++c.pos;
                }
                if (count == 0)
                    return std::nullopt;
                for (int i = count; i < 6; ++i)
                    micros *= 10;
            }
        }
        // 24:00:00 is not accepted; leap seconds neither.
        if (hh > 23 || mm > 59 || ss > 59)
            return std::nullopt;
    }

    // Empty means that no zone was written, which is not the same as the zero offset of "Z".
    std::optional<minutes> offset;
    if (c.take(u'Z') || c.take(u'z')) {
        offset = minutes(0);
    } else if (c.peek(u'+') || c.peek(u'-')) {
        const int sign = c.text[c.pos] == u'-' ? -1 : 1;
        ++c.pos;
        const auto oh = c.digits(2);
        if (!oh)
            return std::nullopt;
        int om = 0;
        if (c.take(u':')) {
            const auto v = c.digits(2);
            if (!v)
                return std::nullopt;
            om = *v;
        } else if (!c.atEnd()) {
            const auto v = c.digits(2);
            if (!v)
                return std::nullopt;
            om = *v;
        }
        if (*oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers hours and minutes together: "-03:30" gives -210.
        offset = minutes(sign * (*oh * 60 + om));
    }
    if (!c.atEnd())
        return std::nullopt;

    const auto wall = sys_days(date) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros);
    UtcTime instant;
    if (offset) {
        // Wall time is UTC plus the offset, so the offset is taken away: 08:00 at +07:00 is 01:00
        // UTC.
        instant = UtcTime(wall - *offset);
    } else {
        // No zone: the text is local wall time (a date alone is local midnight).
        const auto wallMs = duration_cast<milliseconds>(wall.time_since_epoch()).count();
        // UTC serves here only to split the count into a date and a time without a shift; the next
        // line reads the same fields in the system's zone.
        QDateTime local = QDateTime::fromMSecsSinceEpoch(wallMs, QTimeZone::utc());
        local = QDateTime(local.date(), local.time(), QTimeZone::systemTimeZone());
        if (!local.isValid())
            return std::nullopt;
        instant = UtcTime(milliseconds(local.toMSecsSinceEpoch()) + microseconds(micros % 1000));
    }
    // An offset or the local zone can carry a wall time at either end of the four-digit years
    // into a UTC year that formatIsoUtc cannot write: a stored instant would come back changed.
    constexpr UtcTime kEarliest{sys_days(year(0) / January / 1)};
    constexpr UtcTime kLatest{sys_days(year(10000) / January / 1) - microseconds(1)};
    // For example, 0000-01-01 00:00 at +07:00 falls on the last day of the year before 0 and is
    // refused.
    if (instant < kEarliest || instant > kLatest)
        return std::nullopt;
    return instant;
}

} // namespace qavi
