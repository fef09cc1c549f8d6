#pragma once

#include "core/async/clock.h"

#include <QString>
#include <QTimeZone>

#include <span>

namespace qavi {

class AppLocalizations;

// Storage sizes in decimal units: "999 B", "1.5 KB", "2.0 GB", up to TB ("1500.0 TB").
QString formatBytes(qint64 bytes);

// A position or duration as "m:ss" without an hour field ("3:07", "75:00").
QString formatClock(Duration duration);

// Added less than 7 days (168 h) before `now`; an instant after `now` counts as new.
bool isNewTrack(UtcTime addedAt, UtcTime now);
int countNewTracks(std::span<const UtcTime> addedAt, UtcTime now);

enum class AddedDateKind { today, yesterday, daysAgo, absolute };

struct AddedDateLabel {
    AddedDateKind kind = AddedDateKind::absolute;
    bool isNew = false;
    int days = 0;             // for daysAgo
    QString absoluteText;     // "dd/MM/yyyy", for absolute
    bool operator==(const AddedDateLabel &) const = default;
};

// When a track was added, in the local calendar of `zone`: today, yesterday, n days ago while
// new, otherwise its date. The day count follows the calendar, not elapsed hours.
AddedDateLabel formatAddedDate(UtcTime addedAt, UtcTime now, const QTimeZone &zone = QTimeZone::systemTimeZone());

// The label's text in the catalogue's language.
QString addedDateLabelText(const AddedDateLabel &label, const AppLocalizations &l10n);

} // namespace qavi
