/*
 * Builds the explore, keyword and playlist detail pages of one device and connects them to its
 * playback, downloads, saved flags, schedule and stations. explorePageFor checks the route,
 * servicesOf gathers the services from the device and process scopes, and the chosen screen is
 * built from them. Loads, saved toggles and the add-to-schedule flow can still be running when
 * their page is gone, so they are coroutines that hold shared pointers to what they use in their
 * own frames. The remaining callbacks capture plain pointers or references to the screens, the
 * device and its controllers, which therefore have to outlive the pages.
 */
#include "app/startup/presentation/explore_pages.h"

#include "app/scope/device_player.h"
#include "app/scope/device_programme.h"
#include "app/scope/device_remote_control.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/browsing_pages.h"
#include "app/startup/presentation/device_screens.h"
#include "app/startup/presentation/schedule_station_pages.h"
#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/router/app_router.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/device_runtime_transport.h"
#include "features/channels/data/browse_state.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/downloads/data/downloads_controller.h"
#include "features/downloads/presentation/downloads_widgets.h"
#include "features/explore/presentation/explore_screen.h"
#include "features/explore/presentation/keyword_page.h"
#include "features/explore/presentation/playlist_detail_screen.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/catalog/data/library_state.h"
#include "features/schedule/data/schedule_editor_family.h"
#include "features/station/data/station_repository_impl.h"
#include "features/station/data/stations_list.h"

#include <QPointer>

#include <algorithm>
#include <random>

namespace qavi {

namespace {

// The channel datasource and the repository over it; shared by the port and the loads in flight.
struct OwnedPlayerRepository final : PlayerRepository {
    OwnedPlayerRepository(ApiTransport &transport, std::shared_ptr<ApiTransport> keep)
        : kept(std::move(keep)), channels(transport), repository(channels)
    {
    }
    Task<PlaybackContext> loadContext(std::optional<QString> channelId) override
    {
        return repository.loadContext(std::move(channelId));
    }
    // A device runtime's own transport, which a load in flight keeps past the device scope; null
    // for the process's, which outlives every page.
    std::shared_ptr<ApiTransport> kept;
    // The member order matters: `repository` is constructed from `channels`, and both are
    // destroyed before `kept`, so a device runtime's transport is still there while they go.
    ChannelPlaybackDatasource channels;
    PlayerRepositoryImpl repository;
};

// Keeps the repository alive until its answer is in.
Task<PlaybackContext> loadThrough(std::shared_ptr<PlayerRepository> repository, QString channelId)
{
    // Named steps: no temporary of a class type lives across an await.
    Task<PlaybackContext> loading = repository->loadContext(std::move(channelId));
    // `repository` is a by-value parameter and so lives in this coroutine's frame. With a
    // reference, the object would be destroyed under the running load once the port that started
    // it dropped the last pointer.
    PlaybackContext context = co_await loading;
    co_return context;
}

// Hands the play to the gate as an action instead of calling the controller directly. The gate and
// the controller are references, so both must live until the task ends; the context is taken by
// value and needs no owner outside.
Task<> playThrough(SupportLocalActionRunner &gate, NowPlayingController &controller, PlaybackContext context,
                   int startIndex)
{
    // The action owns the context after this move. The lambda is not mutable, so a call cannot
    // empty the context, and the action stays callable with the same tracks.
    SupportLocalActionRunner::Action action = [&controller, context = std::move(context), startIndex] {
        return controller.playContext(context, startIndex);
    };
    Task<> running = gate.run(std::move(action));
    co_await running;
}

// Works on a copy, so the order of the playlist on the page does not change. Only the id, the name
// and the tracks are carried over; a field added to PlaybackContext has to be copied here as well,
// or a shuffled play gets its default value.
PlaybackContext shuffled(const PlaybackContext &context)
{
    // One generator per thread, seeded on its first use and then advanced by each shuffle, so it
    // needs no lock and is not seeded again for every play.
    static thread_local std::mt19937 random{std::random_device{}()};
    PlaybackContext copy;
    copy.channelId = context.channelId;
    copy.channelName = context.channelName;
    copy.tracks = context.tracks;
    std::shuffle(copy.tracks.begin(), copy.tracks.end(), random);
    return copy;
}

// The library's optimistic saved flags, as the cards and the detail's menu show and toggle them.
class LibrarySaving final : public PlaylistSavingPort {
public:
    explicit LibrarySaving(std::shared_ptr<LibraryState> library)
        : m_library(std::move(library)), m_overrides(m_library->savedOverrides())
    {
        // Passes the change on signal to signal. Qt drops the connection when either end is
        // destroyed, so a notifier that outlives this port does not call into it.
        connect(m_overrides.get(), &ValueNotifierBase::changed, this, &PlaylistSavingPort::overridesChanged);
    }

    // Three answers are possible. With overrides {"a": false}, "a" gives false, which is an
    // override to not saved, while "b" gives nullopt, which means that there is no override.
    std::optional<bool> savedOverride(const QString &channelId) const override
    {
        const QMap<QString, bool> &overrides = m_overrides->value();
        // A lookup with value() would return false for a missing channel and so turn "no override"
        // into "not saved".
        if (const auto found = overrides.constFind(channelId); found != overrides.cend())
            return *found;
        return std::nullopt;
    }

    Task<bool> toggle(QString channelId, bool saved) override
    {
        // Goes through a static function, so the coroutine frame holds the library itself and no
        // pointer to this port, which is deleted with its page.
        return toggleHolding(m_library, std::move(channelId), saved);
    }

private:
    // The toggle may outlive the page that started it; its frame keeps the library.
    static Task<bool> toggleHolding(std::shared_ptr<LibraryState> library, QString channelId, bool saved)
    {
        auto toggling = library->toggleChannelSaved(std::move(channelId), saved);
        co_return co_await std::move(toggling);
    }

    // Has to stay declared before `m_overrides`, whose initializer reads `m_library`; the
    // constructor's `library` argument has already been moved from by then.
    std::shared_ptr<LibraryState> m_library;
    std::shared_ptr<SavedOverrides> m_overrides;
};

// The add-to-schedule flow over the device's shared schedule editors and library, which its frame
// keeps for as long as the flow runs.
Task<> addToSchedule(std::shared_ptr<ScheduleEditorFamily> editors, std::shared_ptr<ScheduleChannelLibrary> library,
                     AddToScheduleServices services, QWidget *anchor, QString deviceId, Playlist playlist,
                     std::optional<int> startMinute, std::optional<int> endMinute)
{
    // `editors` and `library` look unused, but `services` carries plain pointers to them. The
    // parameters in this frame are what keeps both alive if the page closes while the flow is
    // open.
    auto adding = addChannelToSchedule(anchor, std::move(services), std::move(deviceId), std::move(playlist),
                                       startMinute, endMinute);
    co_await std::move(adding);
}

ExploreServices servicesOf(const PageRequest &request, DeviceScreens &screens)
{
    DeviceScope &device = screens.device();
    ProcessScope &process = device.process();
    ExploreServices services{device.browse(), process.connectivityRestoredEpoch(), process.clock(),
                             process.localeController().localizations()};
    services.router = request.router;
    services.covers = &process.coverImages();
    services.logger = &device.logger();
    // The playlist's tracks over the device's own transport: a player of the playback host asks
    // with its own credential, the single player over the process's general transport as before.
    services.playback = playlistPlaybackThrough(device.remoteControl().localActions(), device.player().nowPlaying(),
                                                std::make_shared<OwnedPlayerRepository>(
                                                    device.rpcTransport(), device.runtimeRpcTransport()));
    services.schedule.deviceId = screens.deviceIdReader();
    // The router may be destroyed before the flow is started; the guarded pointer then yields null
    // instead of a dangling address.
    QPointer<AppRouter> router(request.router);
    DeviceScreens *own = &screens;
    services.schedule.addChannel = [own, router](QWidget *anchor, QString deviceId, Playlist playlist,
                                                 std::optional<int> startMinute,
                                                 std::optional<int> endMinute) -> Task<> {
        // Fetched when the flow starts, not when the page is built: the flow joins the editors and
        // library that another page holds at that moment, or creates them if nobody does.
        auto editors = scheduleEditorsFor(*own);
        auto library = scheduleLibraryFor(*own);
        ScheduleStationParts parts;
        parts.ownSchedule = &own->device().ownSchedule();
        parts.scheduleEditors = editors.get();
        parts.library = library.get();
        // The arguments may be evaluated in either order, so the shared pointers can be emptied
        // before `parts` is read. That does no harm, because `parts` already has the plain
        // pointers and a move leaves the objects where they are.
        return addToSchedule(std::move(editors), std::move(library), addToScheduleServicesFor(*own, router.data(), parts),
                             anchor, std::move(deviceId), std::move(playlist), startMinute, endMinute);
    };
    DownloadsController *downloads = &device.downloads();
    const AppLocalizations l10n = process.localeController().localizations();
    services.playlistDownloadButton = [downloads, l10n](const PlaybackContext &context, QWidget *parent) -> QWidget * {
        return new PlaylistDownloadButton(context.tracks, *downloads, l10n, parent);
    };
    services.trackDownloads = [downloads, l10n](QObject *owner) {
        return new TrackDownloadStates(*downloads, l10n, owner);
    };
    // The "Radio" shelf keeps its own list of the device's stations for as long as it shows.
    services.stationSection = [own](QWidget *parent) -> QWidget * {
        DeviceScope &device = own->device();
        // The section needs the list at construction, so the list starts without a parent and is
        // given to the section afterwards. As a child it is deleted after the section's own
        // destructor has run.
        auto *list = new StationsList(device.programme().stationRepository(), &own->deviceTokens());
        auto *section = new StationRadioSection(stationScreenServicesFor(*own, *list, device.stations()), parent);
        list->setParent(section);
        return section;
    };
    return services;
}

} // namespace

PlaylistPlaybackPort playlistPlaybackThrough(SupportLocalActionRunner &gate, NowPlayingController &controller,
                                             std::shared_ptr<PlayerRepository> repository)
{
    PlaylistPlaybackPort port;
    // Each call copies the shared pointer into the new load, so the load no longer depends on the
    // port.
    port.loadContext = [repository](QString channelId) { return loadThrough(repository, std::move(channelId)); };
    port.play = [&gate, &controller](PlaybackContext context, int startIndex) {
        return playThrough(gate, controller, std::move(context), startIndex);
    };
    port.playShuffled = [&gate, &controller](PlaybackContext context) {
        // Starts at 0 because an index into the original order would point at some other track
        // after the shuffle.
        return playThrough(gate, controller, shuffled(context), 0);
    };
    return port;
}

QWidget *explorePageFor(const PageRequest &request, DeviceScreens &screens)
{
    const RouteId route = request.match.id;
    // Returns before anything is allocated, so a refused route leaves nothing to delete.
    if (route != RouteId::channels && route != RouteId::channelsKeywordPage &&
        route != RouteId::channelsPlaylistDetail && route != RouteId::libraryPlaylistDetail)
        return nullptr;

    // The page owns its saving port; it goes with the page's own widgets, after them.
    auto *saving = new LibrarySaving(libraryStateFor(screens));
    ExploreServices services = servicesOf(request, screens);
    services.saving = saving;
    QWidget *page = nullptr;
    switch (route) {
    case RouteId::channels:
        page = new ExploreScreen(services);
        break;
    case RouteId::channelsKeywordPage:
        page = new KeywordPageScreen(services, request.match.parameters.value(QStringLiteral("dimension")),
                                     request.match.parameters.value(QStringLiteral("key")));
        break;
    // Stands for both playlist detail routes, under channels and under library. A route added to
    // the check above without its own case here would open as a playlist detail.
    default:
        page = new PlaylistDetailScreen(services, request.match.parameters.value(QStringLiteral("id")));
        break;
    }
    // Possible only now, since the screen's constructor already needs the services that point at
    // `saving`.
    saving->setParent(page);
    return page;
}

} // namespace qavi
