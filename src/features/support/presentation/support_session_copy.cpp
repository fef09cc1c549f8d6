/*
 * Turns support session values into display text: scope names and descriptions, reason categories
 * and times. Wording is given in English and Vietnamese and chosen through the localizations'
 * pick, while the time formats are the same for both languages.
 */
#include "features/support/presentation/support_session_copy.h"

#include <QStringList>

namespace qavi::SupportSessionCopy {

QString scopeLabel(const AppLocalizations &l10n, SupportSessionScope scope)
{
    switch (scope) {
    case SupportSessionScope::playbackControl:
        return l10n.pick(u"Playback control", u"Điều khiển phát nhạc");
    case SupportSessionScope::diagnostics:
        return l10n.pick(u"Diagnostics", u"Chẩn đoán");
    case SupportSessionScope::liveLogs:
        return l10n.pick(u"Temporary technical logs", u"Nhật ký kỹ thuật tạm thời");
    }
    // Reached for a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new scope lacks a label.
    return {};
}

QString scopeDescription(const AppLocalizations &l10n, SupportSessionScope scope)
{
    switch (scope) {
    case SupportSessionScope::playbackControl:
        return l10n.pick(u"Play, pause, next track, volume, playback mode, stations, and saved schedule actions.",
                         u"Phát, tạm dừng, chuyển bài, âm lượng, chế độ phát, trạm phát và thao tác lịch đã lưu.");
    case SupportSessionScope::diagnostics:
        return l10n.pick(u"Run a health check and send its correlated diagnostic bundle.",
                         u"Chạy kiểm tra sức khỏe và gửi gói chẩn đoán liên kết.");
    case SupportSessionScope::liveLogs:
        return l10n.pick(u"Stream temporary redacted technical logs while this session is active.",
                         u"Phát trực tiếp nhật ký kỹ thuật đã che dữ liệu tạm thời trong lúc phiên hoạt động.");
    }
    return {};
}

QString scopeLabels(const AppLocalizations &l10n, const SupportScopes &scopes)
{
    QStringList labels;
    // The order comes from the scope set, and an empty set gives an empty string.
    for (const auto scope : scopes.inOrder())
        labels << scopeLabel(l10n, scope);
    return labels.join(u", ");
}

QString reasonCategory(const AppLocalizations &l10n, SupportSessionReasonCategory category)
{
    switch (category) {
    case SupportSessionReasonCategory::connectivity:
        return l10n.pick(u"Connectivity", u"Kết nối");
    case SupportSessionReasonCategory::playback:
        return l10n.pick(u"Playback", u"Phát nhạc");
    case SupportSessionReasonCategory::diagnostics:
        return l10n.pick(u"Diagnostics", u"Chẩn đoán");
    case SupportSessionReasonCategory::other:
        break;
    }
    // Shared by the other category and by values the switch does not know, so the text is not
    // empty.
    return l10n.pick(u"Other", u"Khác");
}

// Gives one unit and drops the remainder: 120 minutes is 2h, 90 minutes stays 90m, 150 seconds is
// 2m and 45 seconds is 45s.
QString duration(std::chrono::seconds d)
{
    const qint64 seconds = d.count();
    const qint64 minutes = seconds / 60;
    if (minutes >= 60 && minutes % 60 == 0)
        return QString::number(minutes / 60) + u'h';
    if (minutes == 0)
        return QString::number(seconds) + u's';
    return QString::number(minutes) + u'm';
}

QString remaining(Duration d)
{
    // Part seconds are cut off, so 59.9 seconds shows as 0:59. An overdue time shows as 0:00, and
    // the upper limit of 356400 seconds shows as 99:00:00.
    const qint64 seconds = std::clamp<qint64>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0, 356400);
    const qint64 h = seconds / 3600;
    const qint64 m = (seconds % 3600) / 60;
    const qint64 s = seconds % 60;
    const QString ss = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
    // The leading unit is not padded: 65 seconds gives 1:05 and 3725 seconds gives 1:02:05.
    if (h == 0)
        return QStringLiteral("%1:%2").arg(m).arg(ss);
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(ss);
}

} // namespace qavi::SupportSessionCopy
