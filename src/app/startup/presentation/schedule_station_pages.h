#pragma once

#include "core/router/presentation/page_factory.h"
#include "features/schedule/presentation/actions/add_channel_to_schedule_action.h"
#include "features/schedule/presentation/schedule_entry_form_sheet.h"
#include "features/station/presentation/station_screens.h"

#include <functional>
#include <memory>

class QWidget;

namespace qavi {

class DeviceScope;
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

// Builds the page of one of this area's routes for the paired device; null when the route is not one of them.
QWidget *scheduleStationPageFor(const PageRequest &request, DeviceScope &device);
QWidget *scheduleStationPageFor(const PageRequest &request, DeviceScope &device, const ScheduleStationParts &parts);

// The editors of a device scope's schedule screens over the device's transport, following the
// paired device; for the device scope to own.
std::unique_ptr<ScheduleEditorFamily> makeScheduleEditorFamily(DeviceScope &device, OwnSchedule *ownSchedule);

// The services of the "Radio" shelf and the stopped banner: starts go through the device's local
// action gate to `controller`.
StationScreenServices stationScreenServicesFor(DeviceScope &device, StationsList &stations,
                                               StationPlaybackController &controller);
// The stopped banner with the controller's dismissal as its close action.
QWidget *stationStoppedBannerFor(DeviceScope &device, StationPlaybackController &controller, QWidget *parent = nullptr);

// The schedule editors and the channel library of a paired device, shared by its schedule page and
// the add-to-schedule flows while any of them holds them, so a draft a flow keeps shows on the page.
std::shared_ptr<ScheduleEditorFamily> scheduleEditorsFor(DeviceScope &device);
std::shared_ptr<ScheduleChannelLibrary> scheduleLibraryFor(DeviceScope &device);

// The add-to-schedule flow's services for a browsing screen of `device` (router may be null).
AddToScheduleServices addToScheduleServicesFor(DeviceScope &device, AppRouter *router, const ScheduleStationParts &parts);

} // namespace qavi
