#include "core/utils/formatting.h"

#include "l10n/app_localizations.h"

#include <QDateTime>

#include <charconv>

namespace qavi {

namespace {

// Fixed-point text with one decimal, rounding half up on the value's exact decimal expansion
// (so 1.25 gives "1.3" while 1.15, stored as 1.1499…, gives "1.1").
QString oneDecimal(double value)
{
    char buffer[400];
    // A double's binary fraction has a finite decimal expansion; 80 digits hold it for values >= 1.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 80);
    std::string text(buffer, result.ptr);
    const auto point = text.find('.');
    const bool roundUp = text[point + 2] >= '5';
    text.resize(point + 2);
    if (roundUp) {
        // Add one tenth, carrying left over the decimal point.
        int i = int(text.size()) - 1;
        while (i >= 0) {
            if (text[i] == '.') {
                --i;
                continue;
            }
            if (text[i] == '9') {
                text[i] = '0';
                --i;
                continue;
            }
            ++text[i];
            break;
        }
        if (i < 0)
            text.insert(text.begin(), '1');
    }
    return QString::fromLatin1(text);
}

QDate localDate(UtcTime time, const QTimeZone &zone)
{
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    return QDateTime::fromMSecsSinceEpoch(ms, zone).date();
}

} // namespace

QString formatBytes(qint64 bytes)
{
    if (bytes < 1000)
        return QString::number(bytes) + u" B";
    static constexpr const char16_t *units[] = {u"KB", u"MB", u"GB", u"TB"};
    double value = double(bytes) / 1000;
    int unit = 0;
    while (value >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    return oneDecimal(value) % u' ' % QStringView(units[unit]);
}

QString formatClock(Duration duration)
{
    using namespace std::chrono;
    const auto minutesPart = duration_cast<minutes>(duration).count();
    const auto secondsPart = duration_cast<seconds>(duration).count() - 60 * minutesPart;
    return QString::number(minutesPart) % u':' % QStringLiteral("%1").arg(secondsPart, 2, 10, QLatin1Char('0'));
}

bool isNewTrack(UtcTime addedAt, UtcTime now)
{
    return now - addedAt < std::chrono::hours(168);
}

int countNewTracks(std::span<const UtcTime> addedAt, UtcTime now)
{
    int count = 0;
    for (const UtcTime time : addedAt) {
        if (isNewTrack(time, now))
            ++count;
    }
    return count;
}

AddedDateLabel formatAddedDate(UtcTime addedAt, UtcTime now, const QTimeZone &zone)
{
    const QDate added = localDate(addedAt, zone);
    if (isNewTrack(addedAt, now)) {
        // Whole calendar days between the two local dates, each taken at midnight UTC, so a
        // daylight-saving change between them never changes the count.
        const int days = int(added.daysTo(localDate(now, zone)));
        if (days < 1)
            return {AddedDateKind::today, true, 0, {}};
        if (days == 1)
            return {AddedDateKind::yesterday, true, 0, {}};
        return {AddedDateKind::daysAgo, true, days, {}};
    }
    return {AddedDateKind::absolute, false, 0, added.toString(QStringLiteral("dd/MM/yyyy"))};
}

QString addedDateLabelText(const AddedDateLabel &label, const AppLocalizations &l10n)
{
    switch (label.kind) {
    case AddedDateKind::today:
        return l10n.pick(u"Today", u"Hôm nay");
    case AddedDateKind::yesterday:
        return l10n.pick(u"Yesterday", u"Hôm qua");
    case AddedDateKind::daysAgo:
        return QString::number(label.days) + l10n.pick(u" days ago", u" ngày trước");
    case AddedDateKind::absolute:
        return label.absoluteText;
    }
    return label.absoluteText;
}

} // namespace qavi
