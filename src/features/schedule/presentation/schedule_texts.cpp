/*
 * Builds the texts the schedule screens show and decides small facts they depend on, such as
 * whether a slot runs past midnight. Each translated text is a pair of English and Vietnamese
 * literals handed to l10n.pick, so a change of wording has to be made in both. Slot times are
 * formatted through clock, and local validation codes are mapped onto save-error kinds so that
 * both paths show the same words. The functions keep no state between calls.
 */
#include "features/schedule/presentation/schedule_texts.h"

#include <QTimeZone>

namespace qavi {

namespace ScheduleTexts {

QString weekdayAbbreviation(const AppLocalizations &l10n, int bit)
{
    // Both arrays are indexed by the mask bit and must keep the same order: bit 2 gives "Wed" or
    // "T4", since Vietnamese numbers Monday as day 2.
    static constexpr const char16_t *english[] = {u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat", u"Sun"};
    static constexpr const char16_t *vietnamese[] = {u"T2", u"T3", u"T4", u"T5", u"T6", u"T7", u"CN"};
    // Keeps the index inside the seven entries; another bit yields an empty text.
    if (bit < 0 || bit > 6)
        return {};
    return l10n.pick(english[bit], vietnamese[bit]);
}

QString clock(int minute)
{
    // Minute 1500 gives 25 % 24 = hour 1, and 1440, the end of the day, shows as 00:00.
    const int hour = ((minute / 60) % 24 + 24) % 24;
    const int rest = ((minute % 60) + 60) % 60;
    // Width 2 with a '0' fill pads both parts: minute 425 splits into 7 and 5 and reads 07:05.
    return QStringLiteral("%1:%2").arg(hour, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0'));
}

QString slotTimes(const ScheduleEntry &entry)
{
    return clock(entry.startMinute) + QChar(0x2013) + clock(entry.endMinute);
}

bool isOvernight(int startMinute, int endMinute)
{
    // For 22:00 to 02:00 this is 120 < 1320, so true. Equal times are not overnight, nor is an end
    // of 1440, although clock prints it as 00:00.
    return endMinute < startMinute;
}

QString playSchedule(const AppLocalizations &l10n)
{
    return l10n.pick(u"Play schedule", u"Lịch phát");
}

QString loadFailed(const AppLocalizations &l10n)
{
    return l10n.pick(u"Couldn't load the schedule — check your connection and try again.",
                     u"Không tải được lịch phát — kiểm tra kết nối và thử lại.");
}

QString permissionDenied(const AppLocalizations &l10n)
{
    return l10n.pick(u"You don't have permission to manage this device's schedule right now.",
                     u"Bạn không có quyền quản lý lịch phát của thiết bị này ngay bây giờ.");
}

QString overnightLine(const AppLocalizations &l10n)
{
    return l10n.pick(u"Overnight — ends the next day", u"Qua đêm — kết thúc ngày hôm sau");
}

QString addSlot(const AppLocalizations &l10n)
{
    return l10n.pick(u"Add slot", u"Thêm khung giờ");
}

QString reload(const AppLocalizations &l10n)
{
    return l10n.pick(u"Reload", u"Tải lại");
}

QString deleteLabel(const AppLocalizations &l10n)
{
    return l10n.pick(u"Delete", u"Xoá");
}

QString cancel(const AppLocalizations &l10n)
{
    return l10n.pick(u"Cancel", u"Huỷ");
}

} // namespace ScheduleTexts

QString scheduleSaveErrorMessage(const AppLocalizations &l10n, ScheduleSaveErrorKind kind)
{
    switch (kind) {
    case ScheduleSaveErrorKind::overlap:
        return l10n.pick(u"These slots overlap on the same day — adjust the times before saving.",
                         u"Các khung giờ này trùng nhau trong cùng một ngày — chỉnh lại giờ trước khi lưu.");
    case ScheduleSaveErrorKind::tooManyEntries:
        // The limit is spelled out in both texts, not taken from a constant, so it must follow any
        // change of the rule.
        return l10n.pick(u"A schedule can have at most 64 slots.", u"Một lịch phát chỉ được tối đa 64 khung giờ.");
    case ScheduleSaveErrorKind::invalidEntry:
    case ScheduleSaveErrorKind::serverInvalidArgument:
        return l10n.pick(u"Check the slot's days and times — it must be at least 5 minutes long.",
                         u"Kiểm tra lại ngày và giờ của khung này — phải dài tối thiểu 5 phút.");
    case ScheduleSaveErrorKind::versionConflict:
        return l10n.pick(u"This schedule was edited from another device. Reload it before saving your changes.",
                         u"Lịch đã được sửa từ máy khác. Hãy tải lại trước khi lưu thay đổi của bạn.");
    case ScheduleSaveErrorKind::permissionDenied:
        return ScheduleTexts::permissionDenied(l10n);
    case ScheduleSaveErrorKind::unavailable:
        return ScheduleTexts::loadFailed(l10n);
    }
    // Reached only by a value outside the listed kinds. Without a default label, compilers can
    // warn when a new kind is not handled.
    return ScheduleTexts::loadFailed(l10n);
}

QString scheduleValidationMessage(const AppLocalizations &l10n, ScheduleValidationErrorCode code)
{
    switch (code) {
    case ScheduleValidationErrorCode::tooManyEntries:
        return scheduleSaveErrorMessage(l10n, ScheduleSaveErrorKind::tooManyEntries);
    case ScheduleValidationErrorCode::invalidEntry:
        return scheduleSaveErrorMessage(l10n, ScheduleSaveErrorKind::invalidEntry);
    case ScheduleValidationErrorCode::overlap:
        return scheduleSaveErrorMessage(l10n, ScheduleSaveErrorKind::overlap);
    }
    return scheduleSaveErrorMessage(l10n, ScheduleSaveErrorKind::invalidEntry);
}

bool zoneTimezoneDiffersFromDevice(const QString &zoneName, const QDateTime &nowUtc)
{
    if (zoneName.isEmpty())
        return false;
    const QByteArray id = zoneName.toUtf8();
    if (!QTimeZone::isTimeZoneIdAvailable(id))
        return false;
    const QTimeZone zone(id);
    if (!zone.isValid())
        return false;
    const QDateTime now = nowUtc.toUTC();
    // Compares offsets in seconds at this one instant, not zone names: two zones at UTC+7 give
    // 25200 on both sides and do not differ. With daylight saving the answer can change during the
    // year.
    return zone.offsetFromUtc(now) != now.toLocalTime().offsetFromUtc();
}

} // namespace qavi
