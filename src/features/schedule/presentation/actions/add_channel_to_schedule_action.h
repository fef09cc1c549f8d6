#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/channels/domain/browse_records.h"
#include "features/schedule/presentation/schedule_entry_form_sheet.h"
#include "l10n/app_localizations.h"

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace qavi {

class ChannelsRepository;
class ScheduleChannelLibrary;
class ScheduleEditorFamily;

// The device whose schedule a browsing screen adds to: the device of the enclosing device route
// when there is one, else the paired device, else none (then "Add to schedule" is not offered).
std::optional<QString> scheduleDeviceIdOf(const std::optional<QString> &deviceRouteId,
                                          const std::optional<QString> &pairedDeviceId);
// The schedule route: the device route's base followed by "/schedule" inside a device's routes,
// else "/schedule".
QString scheduleRouteFor(const std::optional<QString> &deviceRouteBase);

// What the flow captures from the calling screen when it starts, so that it keeps working after
// that screen is gone; all borrowed from the device, which outlives the flow.
struct AddToScheduleServices {
    AppLocalizations l10n{AppLanguage::en};
    ScheduleEditorFamily *editors = nullptr;
    ScheduleChannelLibrary *library = nullptr;
    ChannelsRepository *channels = nullptr;
    // The entry form's own services (its picker, its time chooser, its way to the library).
    ScheduleFormServices form;
    // Goes to the schedule route (scheduleRouteFor of where the flow started).
    std::function<void()> openSchedule;
    std::optional<ScopedAppLogger> logger;
};

// Adds `playlist` as a new slot of the device's schedule: loads the editor, opens the entry form
// with the channel (and the time window, when given), saves the channel to the library when it is
// not there yet, adds the slot, and saves the schedule at once when it had no unsaved changes.
// Messages go to the window of `caller`. Completes when the flow ends; failures that escape it are
// the caller's to report.
Task<> addChannelToSchedule(QWidget *caller, AddToScheduleServices services, QString deviceId, Playlist playlist,
                            std::optional<int> startMinute = std::nullopt, std::optional<int> endMinute = std::nullopt);

} // namespace qavi
