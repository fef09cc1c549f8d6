#pragma once

#include "core/router/presentation/page_factory.h"
#include "features/schedule/presentation/actions/add_channel_to_schedule_action.h"
#include "features/schedule/presentation/schedule_entry_form_sheet.h"
#include "features/station/presentation/station_screens.h"

#include <functional>
#include <memory>

class QWidget;

namespace qavi {

class DeviceScreens;
class OwnSchedule;
class ScheduleChannelLibrary;
class ScheduleEditorFamily;
class ScheduledChannelsPrefetcher;
class StationPlaybackController;
class StationsList;

// What the schedule and station screens need that the device scope does not hand out yet. Each
// one left null is built per page (the editors, the library) or left out (the own schedule: the
// screen then works on its editor alone; the scheduled channels: run-now asks the service).
struct ScheduleStationParts {
    OwnSchedule *ownSchedule = nullptr;
    // Shared with the add-to-schedule flow, so that a draft it keeps shows on the screen.
    ScheduleEditorFamily *scheduleEditors = nullptr;
    const ScheduledChannelsPrefetcher *scheduledChannels = nullptr;
    ScheduleChannelLibrary *library = nullptr;
    // The library picker of the browsing screens; empty: the schedule's own library picker.
    ScheduleChannelPicker pickChannel;
};

// Builds the page of one of this area's routes for the device of `screens`; null when the route is
// not one of them. The page borrows `screens`, which outlive it.
QWidget *scheduleStationPageFor(const PageRequest &request, DeviceScreens &screens);
QWidget *scheduleStationPageFor(const PageRequest &request, DeviceScreens &screens, const ScheduleStationParts &parts);

// The editors of a device's schedule screens over the device's own gateway transport, knowing the
// device of `screens` as their own; they may outlive the screens.
std::unique_ptr<ScheduleEditorFamily> makeScheduleEditorFamily(DeviceScreens &screens, OwnSchedule *ownSchedule);

// The services of the "Radio" shelf and the stopped banner: starts go through the device's local
// action gate to `controller`.
StationScreenServices stationScreenServicesFor(DeviceScreens &screens, StationsList &stations,
                                               StationPlaybackController &controller);
// The stopped banner with the controller's dismissal as its close action.
QWidget *stationStoppedBannerFor(DeviceScreens &screens, StationPlaybackController &controller,
                                 QWidget *parent = nullptr);

// The schedule editors and the channel library of a device, shared by its schedule page and the
// add-to-schedule flows while any of them holds them, so a draft a flow keeps shows on the page.
std::shared_ptr<ScheduleEditorFamily> scheduleEditorsFor(DeviceScreens &screens);
std::shared_ptr<ScheduleChannelLibrary> scheduleLibraryFor(DeviceScreens &screens);

// The add-to-schedule flow's services for a browsing screen of the device of `screens` (router
// may be null); "View schedule" opens the schedule of the device route the flow started in.
AddToScheduleServices addToScheduleServicesFor(DeviceScreens &screens, AppRouter *router,
                                               const ScheduleStationParts &parts);

} // namespace qavi
