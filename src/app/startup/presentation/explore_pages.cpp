#include "app/startup/presentation/explore_pages.h"

#include "app/scope/device_player.h"
#include "app/scope/device_programme.h"
#include "app/scope/device_remote_control.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/schedule_station_pages.h"
#include "core/i18n/locale_controller.h"
#include "core/network/authorized_api_transport.h"
#include "features/channels/data/browse_state.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/explore/presentation/explore_screen.h"
#include "features/explore/presentation/keyword_page.h"
#include "features/explore/presentation/playlist_detail_screen.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/station/data/station_repository_impl.h"
#include "features/station/data/stations_list.h"

#include <algorithm>
#include <random>

namespace qavi {

namespace {

// The channel datasource and the repository over it; shared by the port and the loads in flight.
struct OwnedPlayerRepository final : PlayerRepository {
    explicit OwnedPlayerRepository(ApiTransport &transport) : channels(transport), repository(channels) {}
    Task<PlaybackContext> loadContext(std::optional<QString> channelId) override
    {
        return repository.loadContext(std::move(channelId));
    }
    ChannelPlaybackDatasource channels;
    PlayerRepositoryImpl repository;
};

// Keeps the repository alive until its answer is in.
Task<PlaybackContext> loadThrough(std::shared_ptr<PlayerRepository> repository, QString channelId)
{
    // Named steps: no temporary of a class type lives across an await.
    Task<PlaybackContext> loading = repository->loadContext(std::move(channelId));
    PlaybackContext context = co_await loading;
    co_return context;
}

Task<> playThrough(SupportLocalActionRunner &gate, NowPlayingController &controller, PlaybackContext context,
                   int startIndex)
{
    SupportLocalActionRunner::Action action = [&controller, context = std::move(context), startIndex] {
        return controller.playContext(context, startIndex);
    };
    Task<> running = gate.run(std::move(action));
    co_await running;
}

PlaybackContext shuffled(const PlaybackContext &context)
{
    static thread_local std::mt19937 random{std::random_device{}()};
    PlaybackContext copy;
    copy.channelId = context.channelId;
    copy.channelName = context.channelName;
    copy.tracks = context.tracks;
    std::shuffle(copy.tracks.begin(), copy.tracks.end(), random);
    return copy;
}

ExploreServices servicesOf(const PageRequest &request, DeviceScope &device)
{
    ProcessScope &process = device.process();
    ExploreServices services{device.browse(), process.connectivityRestoredEpoch(), process.clock(),
                             process.localeController().localizations()};
    services.router = request.router;
    services.covers = &process.coverImages();
    services.logger = &device.logger();
    services.playback = playlistPlaybackThrough(device.remoteControl().localActions(), device.player().nowPlaying(),
                                                std::make_shared<OwnedPlayerRepository>(process.connectTransport()));
    services.schedule.deviceId = [&process]() -> std::optional<QString> {
        const auto paired = process.currentPairedDevice();
        if (!paired || paired->deviceId.isEmpty())
            return std::nullopt;
        return paired->deviceId;
    };
    // The "Radio" shelf keeps its own list of the device's stations for as long as it shows.
    services.stationSection = [&device](QWidget *parent) -> QWidget * {
        auto *list = new StationsList(device.programme().stationRepository(), &device.process().deviceTokens());
        auto *section = new StationRadioSection(stationScreenServicesFor(device, *list, device.stations()), parent);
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
    port.loadContext = [repository](QString channelId) { return loadThrough(repository, std::move(channelId)); };
    port.play = [&gate, &controller](PlaybackContext context, int startIndex) {
        return playThrough(gate, controller, std::move(context), startIndex);
    };
    port.playShuffled = [&gate, &controller](PlaybackContext context) {
        return playThrough(gate, controller, shuffled(context), 0);
    };
    return port;
}

QWidget *explorePageFor(const PageRequest &request, DeviceScope &device)
{
    switch (request.match.id) {
    case RouteId::channels:
        return new ExploreScreen(servicesOf(request, device));
    case RouteId::channelsKeywordPage:
        return new KeywordPageScreen(servicesOf(request, device), request.match.parameters.value(QStringLiteral("dimension")),
                                     request.match.parameters.value(QStringLiteral("key")));
    case RouteId::channelsPlaylistDetail:
    case RouteId::libraryPlaylistDetail:
        return new PlaylistDetailScreen(servicesOf(request, device), request.match.parameters.value(QStringLiteral("id")));
    default:
        return nullptr;
    }
}

} // namespace qavi
