#include "app/startup/presentation/schedule_station_pages.h"

#include "app/scope/device_player.h"
#include "app/scope/device_remote_control.h"
#include "app/scope/device_programme.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/device_shared_state.h"
#include "core/async/spawn.h"
#include "core/async/value_notifier.h"
#include "core/i18n/locale_controller.h"
#include "core/network/authorized_api_transport.h"
#include "core/router/app_router.h"
#include "core/storage/paired_device_store.h"
#include "features/channels/data/browse_state.h"
#include "features/channels/data/channels_data.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/schedule/data/local_schedule_evaluator.h"
#include "features/schedule/data/own_schedule.h"
#include "features/schedule/data/repository_channel_library.h"
#include "features/schedule/data/schedule_editor_family.h"
#include "features/schedule/data/schedule_repository.h"
#include "features/schedule/presentation/own_schedule_screen.h"
#include "features/station/data/station_playback_controller.h"
#include "features/station/data/stations_list.h"

#include <QVBoxLayout>

namespace qavi {

namespace {

// Keeps a shared object alive for as long as its QObject parent lives.
template<typename T>
class Keeper : public QObject {
public:
    Keeper(std::shared_ptr<T> kept, QObject *parent) : QObject(parent), m_kept(std::move(kept)) {}

private:
    std::shared_ptr<T> m_kept;
};

std::optional<QString> pairedDeviceIdOf(const ProcessScope &process)
{
    if (std::optional<PairedDeviceInfo> paired = process.currentPairedDevice(); paired && !paired->deviceId.isEmpty())
        return paired->deviceId;
    return std::nullopt;
}

} // namespace

std::shared_ptr<ScheduleEditorFamily> scheduleEditorsFor(DeviceScope &device)
{
    static DeviceStates<ScheduleEditorFamily> states;
    return sharedFor(states, device, [&] {
        return std::shared_ptr<ScheduleEditorFamily>(makeScheduleEditorFamily(device, &device.ownSchedule()));
    });
}

std::shared_ptr<ScheduleChannelLibrary> scheduleLibraryFor(DeviceScope &device)
{
    static DeviceStates<ScheduleChannelLibrary> states;
    return sharedFor(states, device, [&]() -> std::shared_ptr<ScheduleChannelLibrary> {
        return std::make_shared<RepositoryChannelLibrary>(device.channels().repository());
    });
}

namespace {

// The schedule route's page: the screen and what it needs that nothing else owns yet.
class SchedulePage : public QWidget {
public:
    SchedulePage(DeviceScope &device, AppRouter *router, const ScheduleStationParts &parts) : m_device(device)
    {
        setObjectName(QStringLiteral("SchedulePage"));
        ProcessScope &process = device.process();
        m_pairedId.set(pairedDeviceIdOf(process));
        connect(&process.pairedDevices(), &StoredValueControllerBase::changed, this,
                [this] { m_pairedId.set(pairedDeviceIdOf(m_device.process())); });
        ScheduleEditorFamily *editors = parts.scheduleEditors;
        if (!editors) {
            m_editors = scheduleEditorsFor(device);
            editors = m_editors.get();
        }
        ScheduleChannelLibrary *library = parts.library;
        if (!library) {
            m_library = scheduleLibraryFor(device);
            library = m_library.get();
        }
        ScheduleScreenServices services;
        services.locale = &process.localeController();
        services.editors = editors;
        services.ownSchedule = parts.ownSchedule;
        services.pairedDeviceId = &m_pairedId;
        services.library = library;
        services.pickChannel = parts.pickChannel;
        services.goToLibrary = [router] {
            if (router)
                router->go(QStringLiteral("/library"));
        };
        BrowseState *browse = &device.browse();
        services.channelMeta = [browse](const QString &channelId) -> std::shared_ptr<ChannelMetaValue> {
            return browse->channelMeta(channelId);
        };
        NowPlayingController *controller = &device.player().nowPlaying();
        SupportLocalActionRunner *gate = &device.remoteControl().localActions();
        const ScheduledChannelsPrefetcher *cache = parts.scheduledChannels;
        ScopedAppLogger logger = device.logger();
        services.runNow = [controller, gate, cache, logger](const ScheduleEntry &entry) {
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
    DeviceScope &m_device;
    ValueNotifier<std::optional<QString>> m_pairedId;
    std::shared_ptr<ScheduleEditorFamily> m_editors;
    std::shared_ptr<ScheduleChannelLibrary> m_library;
    OwnScheduleScreen *m_screen = nullptr;
};

} // namespace

std::unique_ptr<ScheduleEditorFamily> makeScheduleEditorFamily(DeviceScope &device, OwnSchedule *ownSchedule)
{
    // One repository for all the editors of the family, over the device's own credential.
    auto repository = std::make_shared<ScheduleRepository>(device.gatewayTransport());
    ProcessScope *process = &device.process();
    ScopedAppLogger logger = device.logger();
    return std::make_unique<ScheduleEditorFamily>([repository, process, ownSchedule, logger](const QString &deviceId) {
        ScheduleEditor::Dependencies deps;
        deps.repository = repository.get();
        deps.lifecycle = &process->lifecycle();
        deps.pairedDeviceId = [process] { return pairedDeviceIdOf(*process); };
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

QWidget *scheduleStationPageFor(const PageRequest &request, DeviceScope &device)
{
    ScheduleStationParts parts;
    parts.ownSchedule = &device.ownSchedule();
    parts.scheduledChannels = &device.programme().scheduledChannels();
    return scheduleStationPageFor(request, device, parts);
}

QWidget *scheduleStationPageFor(const PageRequest &request, DeviceScope &device, const ScheduleStationParts &parts)
{
    if (request.match.id != RouteId::schedule)
        return nullptr;
    return new SchedulePage(device, request.router, parts);
}

StationScreenServices stationScreenServicesFor(DeviceScope &device, StationsList &stations,
                                               StationPlaybackController &controller)
{
    StationScreenServices services;
    services.locale = &device.process().localeController();
    services.stations = &stations;
    services.playback = &controller.state();
    services.gate = &device.remoteControl().localActions();
    StationPlaybackController *target = &controller;
    services.play = [target](QString stationId) { return target->play(std::move(stationId)); };
    services.covers = &device.process().coverImages();
    services.logger = device.logger();
    return services;
}

QWidget *stationStoppedBannerFor(DeviceScope &device, StationPlaybackController &controller, QWidget *parent)
{
    StationPlaybackController *target = &controller;
    return new StationStoppedBanner(device.process().localeController().localizations(),
                                    [target] { target->dismissStop(); }, parent);
}

AddToScheduleServices addToScheduleServicesFor(DeviceScope &device, AppRouter *router, const ScheduleStationParts &parts)
{
    AddToScheduleServices services;
    services.l10n = device.process().localeController().localizations();
    services.editors = parts.scheduleEditors;
    services.library = parts.library;
    services.channels = &device.channels().repository();
    services.form = ScheduleFormServices{services.l10n, parts.library, parts.pickChannel, {}, [router] {
                                             if (router)
                                                 router->go(QStringLiteral("/library"));
                                         }};
    services.openSchedule = [router] {
        if (router)
            router->go(scheduleRouteFor(std::nullopt));
    };
    services.logger = device.logger();
    return services;
}

} // namespace qavi
