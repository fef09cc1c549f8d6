#pragma once

#include "core/async/async_value.h"
#include "core/async/value_notifier.h"
#include "features/channels/domain/browse_records.h"
#include "features/schedule/domain/device_schedule.h"
#include "features/schedule/presentation/schedule_entry_form_sheet.h"

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class LocaleController;
class OwnSchedule;
class ScheduleChannelLibrary;
class ScheduleEditorFamily;

using ChannelMetaValue = ValueNotifier<AsyncValue<ChannelDetailMeta>>;

// What the schedule screens use of the device, all borrowed: each outlives the screens.
struct ScheduleScreenServices {
    LocaleController *locale = nullptr;
    // The schedule editors by device id, shared with the add-to-schedule flow.
    ScheduleEditorFamily *editors = nullptr;
    // The device's own schedule: its copies go to the editor and a refresh asks it first. None:
    // the screen works on the editor alone.
    OwnSchedule *ownSchedule = nullptr;
    // The paired device's id; none (or empty) while there is no paired device.
    const ValueNotifier<std::optional<QString>> *pairedDeviceId = nullptr;
    // The library the slot names and the channel picker read.
    ScheduleChannelLibrary *library = nullptr;
    // The channel picker; empty: the built-in library channel picker.
    ScheduleChannelPicker pickChannel;
    // The time chooser; empty: the built-in one.
    ScheduleTimePicker pickTime;
    // Goes to the library route of the current device.
    std::function<void()> goToLibrary;
    // The detail of a channel by id, watched while held (the name of a slot not in the library).
    std::function<std::shared_ptr<ChannelMetaValue>(const QString &channelId)> channelMeta;
    // Plays a slot's channel at once; runs through the local action gate and is not awaited.
    std::function<void(const ScheduleEntry &entry)> runNow;

    ScheduleFormServices formServices(const AppLocalizations &l10n) const
    {
        return ScheduleFormServices{l10n, library, pickChannel, pickTime, goToLibrary};
    }
};

} // namespace qavi
