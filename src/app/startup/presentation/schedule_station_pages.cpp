/*
 * Builds the schedule page of a device and the service bundles for its station views and its
 * add-to-schedule flow. Schedule editors and the channel library are shared per device token: a
 * caller passes them in ScheduleStationParts, or the page fetches the shared ones and holds them
 * itself. The editor family creates its editors on request, over one common repository that they
 * keep alive. Callbacks reach the router through a guarded pointer, while the device's controllers
 * are captured as plain pointers and must outlive whatever uses them.
 */
#include "app/startup/presentation/schedule_station_pages.h"

#include "app/scope/device_player.h"
#include "app/scope/device_remote_control.h"
#include "app/scope/device_programme.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/device_screens.h"
#include "core/async/spawn.h"
#include "core/async/value_notifier.h"
#include "core/i18n/locale_controller.h"
#include "core/network/authorized_api_transport.h"
#include "core/router/app_router.h"
#include "core/router/routes.h"
#include "features/channels/data/browse_state.h"
#include "features/channels/data/channels_data.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/schedule/data/local_schedule_evaluator.h"
#include "features/schedule/data/own_schedule.h"
#include "features/schedule/data/repository_channel_library.h"
#include "features/schedule/data/schedule_editor_family.h"
#include "features/schedule/data/schedule_repository.h"
#include "features/player/domain/player_navigation.h"
#include "features/schedule/presentation/own_schedule_screen.h"
#include "features/station/data/station_playback_controller.h"
#include "features/station/data/stations_list.h"

#include <QPointer>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Keeps a shared object alive for as long as its QObject parent lives.
template<typename T>
class Keeper : public QObject {
public:
    // Qt deletes children in the parent's base destructor, after the parent's own destructor and
    // members, so the parent can still use the kept object while it is being torn down.
    Keeper(std::shared_ptr<T> kept, QObject *parent) : QObject(parent), m_kept(std::move(kept)) {}

private:
    std::shared_ptr<T> m_kept;
};

// The library route of the device route the router shows: a player of the playback host stays
// among its own pages.
void goToLibraryOf(AppRouter *router)
{
    // The callbacks pass null once the router is gone, and the call then does nothing.
    if (router)
        router->go(libraryRouteFor(PlayerRouteContext::of(router->state())));
}

} // namespace

// The shared state holds only a weak pointer, so the caller must keep the result for as long as it
// uses the editors. Two pages open together get the same family; after both have let go, the next
// call makes a new one.
std::shared_ptr<ScheduleEditorFamily> scheduleEditorsFor(DeviceScreens &screens)
{
    return screens.sharedState().get<ScheduleEditorFamily>(screens.device().deviceToken(), [&] {
        return std::shared_ptr<ScheduleEditorFamily>(makeScheduleEditorFamily(screens, &screens.device().ownSchedule()));
    });
}

std::shared_ptr<ScheduleChannelLibrary> scheduleLibraryFor(DeviceScreens &screens)
{
    // Uses the same device token as the editors; the two do not collide because the key also
    // contains the type asked for.
    return screens.sharedState().get<ScheduleChannelLibrary>(
        screens.device().deviceToken(), [&]() -> std::shared_ptr<ScheduleChannelLibrary> {
            return std::make_shared<RepositoryChannelLibrary>(screens.device().channels().repository());
        });
}

namespace {

// The schedule route's page: the screen and what it needs that nothing else owns yet.
class SchedulePage : public QWidget {
public:
    SchedulePage(DeviceScreens &screens, AppRouter *router, const ScheduleStationParts &parts)
    {
        setObjectName(QStringLiteral("SchedulePage"));
        DeviceScope &device = screens.device();
        ScheduleEditorFamily *editors = parts.scheduleEditors;
        // Editors passed in are borrowed and stay the caller's to keep. Otherwise the member holds
        // the shared family, which would expire at once if only the plain pointer were taken. The
        // library below follows the same rule.
        if (!editors) {
            m_editors = scheduleEditorsFor(screens);
            editors = m_editors.get();
        }
        ScheduleChannelLibrary *library = parts.library;
        if (!library) {
            m_library = scheduleLibraryFor(screens);
            library = m_library.get();
        }
        ScheduleScreenServices services;
        services.locale = &device.process().localeController();
        services.editors = editors;
        services.ownSchedule = parts.ownSchedule;
        // The schedule shown is that of the device the screens act for.
        services.pairedDeviceId = &screens.deviceId();
        services.library = library;
        services.pickChannel = parts.pickChannel;
        QPointer<AppRouter> guarded(router);
        services.goToLibrary = [guarded] { goToLibraryOf(guarded.data()); };
        BrowseState *browse = &device.browse();
        services.channelMeta = [browse](const QString &channelId) -> std::shared_ptr<ChannelMetaValue> {
            return browse->channelMeta(channelId);
        };
        NowPlayingController *controller = &device.player().nowPlaying();
        SupportLocalActionRunner *gate = &device.remoteControl().localActions();
        const ScheduledChannelsPrefetcher *cache = parts.scheduledChannels;
        ScopedAppLogger logger = device.logger();
        // Captures device objects and a copy of the logger but nothing of the page, because the
        // run is spawned without being awaited and may go on after the page has closed.
        services.runNow = [controller, gate, cache, logger](const ScheduleEntry &entry) {
            // Wraps the gate as a function, so the run can put its playback action through it
            // without knowing the gate's type.
            LocalPlaybackActionGate gated = [gate](std::function<Task<>()> action) { return gate->run(std::move(action)); };
            spawn(runOwnScheduleEntryNow(entry.channelId, *controller, [cache] { return cache; }, std::move(gated), logger),
                  QStringLiteral("schedule.runNow"));
        };
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        m_screen = new OwnScheduleScreen(std::move(services), this);
        layout->addWidget(m_screen);
    }

private:
    std::shared_ptr<ScheduleEditorFamily> m_editors;
    std::shared_ptr<ScheduleChannelLibrary> m_library;
    OwnScheduleScreen *m_screen = nullptr;
};

} // namespace

// `ownSchedule` may be null; the editors then work without refreshing it. Otherwise it is borrowed
// and has to outlive the editors, which call it through their dependencies.
std::unique_ptr<ScheduleEditorFamily> makeScheduleEditorFamily(DeviceScreens &screens, OwnSchedule *ownSchedule)
{
    DeviceScope &device = screens.device();
    // One repository for all the editors of the family, over the device's own credential.
    auto repository = std::make_shared<ScheduleRepository>(device.gatewayTransport());
    ProcessScope *process = &device.process();
    ScopedAppLogger logger = device.logger();
    // Whose own schedule a saved editor refreshes: the device of the screens, read when saved.
    std::function<std::optional<QString>()> ownDeviceId = screens.deviceIdReader();
    // The factory runs later, when an editor is needed, so it captures copies and pointers and no
    // local reference. It takes the id reader and not `screens`, as the reader may be kept beyond
    // them. `deviceId` names the device whose schedule is edited, which is passed separately from
    // the device the screens act for.
    return std::make_unique<ScheduleEditorFamily>([repository, process, ownSchedule, ownDeviceId,
                                                   logger](const QString &deviceId) {
        ScheduleEditor::Dependencies deps;
        // A plain pointer, valid only because the keeper attached to the editor below shares
        // ownership of the repository.
        deps.repository = repository.get();
        deps.lifecycle = &process->lifecycle();
        deps.pairedDeviceId = ownDeviceId;
        // The refresh is spawned, so the editor that calls this does not wait for its result.
        deps.refreshOwnSchedule = [ownSchedule] {
            if (ownSchedule)
                spawn(ownSchedule->refresh(), QStringLiteral("schedule.ownSchedule"));
        };
        auto editor = std::make_unique<ScheduleEditor>(deviceId, deps, logger);
        // The repository lives as long as any editor that uses it, which may outlive the family.
        new Keeper<ScheduleRepository>(repository, editor.get());
        return editor;
    });
}

// Leaves the editors and the library unset, which makes the page fetch and hold the device's
// shared ones.
QWidget *scheduleStationPageFor(const PageRequest &request, DeviceScreens &screens)
{
    ScheduleStationParts parts;
    parts.ownSchedule = &screens.device().ownSchedule();
    parts.scheduledChannels = &screens.device().programme().scheduledChannels();
    return scheduleStationPageFor(request, screens, parts);
}

QWidget *scheduleStationPageFor(const PageRequest &request, DeviceScreens &screens, const ScheduleStationParts &parts)
{
    if (request.match.id != RouteId::schedule)
        return nullptr;
    // Created without a parent, so the caller takes ownership.
    return new SchedulePage(screens, request.router, parts);
}

// `stations` and `controller` are borrowed: the result points at the list and at the controller's
// state, and both must outlive the widgets built from it.
StationScreenServices stationScreenServicesFor(DeviceScreens &screens, StationsList &stations,
                                               StationPlaybackController &controller)
{
    DeviceScope &device = screens.device();
    StationScreenServices services;
    services.locale = &device.process().localeController();
    services.stations = &stations;
    services.playback = &controller.state();
    // Handed over in a field of its own; the `play` callback below calls the controller directly
    // and does not pass through this gate.
    services.gate = &device.remoteControl().localActions();
    StationPlaybackController *target = &controller;
    services.play = [target](QString stationId) { return target->play(std::move(stationId)); };
    services.covers = &device.process().coverImages();
    services.logger = device.logger();
    return services;
}

QWidget *stationStoppedBannerFor(DeviceScreens &screens, StationPlaybackController &controller, QWidget *parent)
{
    StationPlaybackController *target = &controller;
    return new StationStoppedBanner(screens.device().process().localeController().localizations(),
                                    [target] { target->dismissStop(); }, parent);
}

// The result has plain pointers to the editors and library of `parts`, so the caller must hold
// both until the flow ends. `router` may be null, in which case navigation does nothing.
AddToScheduleServices addToScheduleServicesFor(DeviceScreens &screens, AppRouter *router,
                                               const ScheduleStationParts &parts)
{
    DeviceScope &device = screens.device();
    AddToScheduleServices services;
    services.l10n = device.process().localeController().localizations();
    services.editors = parts.scheduleEditors;
    services.library = parts.library;
    services.channels = &device.channels().repository();
    QPointer<AppRouter> guarded(router);
    // Reads `services.l10n`, so that field has to be filled before this line.
    services.form = ScheduleFormServices{services.l10n, parts.library, parts.pickChannel, {},
                                         [guarded] { goToLibraryOf(guarded.data()); }};
    // The schedule of the device route the flow starts in (a player of the playback host), else
    // the single player's.
    std::optional<QString> deviceBase;
    if (router) {
        // An empty base means that the location is not below a device of the playback host.
        // `deviceBase` then stays unset, and the route becomes the single player's schedule.
        if (const QString base = hostDeviceBaseOf(router->location()); !base.isEmpty())
            deviceBase = base;
    }
    // Worked out now and captured as text. If the user moves to another device's pages while the
    // flow is open, `openSchedule` still leads to the schedule of the device where it began.
    const QString scheduleRoute = scheduleRouteFor(deviceBase);
    services.openSchedule = [guarded, scheduleRoute] {
        if (guarded)
            guarded->go(scheduleRoute);
    };
    services.logger = device.logger();
    return services;
}

} // namespace qavi
