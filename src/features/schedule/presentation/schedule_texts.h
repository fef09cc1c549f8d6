#pragma once

#include "features/schedule/data/schedule_editor.h"
#include "features/schedule/domain/device_schedule.h"
#include "l10n/app_localizations.h"

#include <QDateTime>
#include <QString>

namespace qavi {

// The texts of the schedule screens in both languages, and the small rules that format slots.
namespace ScheduleTexts {

// The label of weekday `bit` of a weekday mask (0 Monday … 6 Sunday): "Mon" … "Sun" / "T2" … "CN".
QString weekdayAbbreviation(const AppLocalizations &l10n, int bit);
// "HH:MM" of a minute of the day (the hour taken modulo 24).
QString clock(int minute);
// "22:00–02:00" (an en dash between the start and end times).
QString slotTimes(const ScheduleEntry &entry);
bool isOvernight(int startMinute, int endMinute);

QString playSchedule(const AppLocalizations &l10n);
QString loadFailed(const AppLocalizations &l10n);
QString permissionDenied(const AppLocalizations &l10n);
QString overnightLine(const AppLocalizations &l10n);
QString addSlot(const AppLocalizations &l10n);
QString reload(const AppLocalizations &l10n);
QString deleteLabel(const AppLocalizations &l10n);
QString cancel(const AppLocalizations &l10n);

} // namespace ScheduleTexts

// What a failed save tells the user, for each kind.
QString scheduleSaveErrorMessage(const AppLocalizations &l10n, ScheduleSaveErrorKind kind);
// What a candidate list that fails local validation tells the user.
QString scheduleValidationMessage(const AppLocalizations &l10n, ScheduleValidationErrorCode code);

// Whether the schedule's zone runs at another offset from UTC than this computer at `nowUtc`:
// false for an empty name and for a zone the time-zone database does not know.
bool zoneTimezoneDiffersFromDevice(const QString &zoneName, const QDateTime &nowUtc = QDateTime::currentDateTimeUtc());

} // namespace qavi
