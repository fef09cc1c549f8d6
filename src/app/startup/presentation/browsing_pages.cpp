/*
 * Turns a matched browsing route into its page and gathers the services that page works with. The
 * route is checked first; then the device's shared catalog state is fetched, playback, covers,
 * texts and navigation are put into one bundle, and the switch builds the screen from it. The
 * catalog state and the library sit in the screens' shared store under the device token, so pages
 * of one device work on the same objects.
 */
#include "app/startup/presentation/browsing_pages.h"

#include "app/scope/device_player.h"
#include "app/scope/device_remote_control.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/device_screens.h"
#include "core/i18n/locale_controller.h"
#include "core/router/app_router.h"
#include "features/catalog/data/catalog_browse_state.h"
#include "features/catalog/data/catalog_data.h"
#include "features/catalog/data/library_state.h"
#include "features/catalog/presentation/catalog_detail_screen.h"
#include "features/catalog/presentation/library_screen.h"
#include "features/catalog/presentation/search_screen.h"
#include "features/channels/data/channels_data.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/player/data/session/now_playing_controller.h"

#include <QPointer>

#include <map>

namespace qavi {

namespace {

// Wraps the play command and the local-action gate as two functions, so that a page can use them
// without knowing the device scope. Both hold plain pointers into that scope and may be called
// only while it lives.
LocalPlayback localPlaybackOf(DeviceScope &device)
{
    SupportLocalActionRunner *gate = &device.remoteControl().localActions();
    NowPlayingController *player = &device.player().nowPlaying();
    LocalPlayback playback;
    playback.runLocalAction = [gate](std::function<Task<>()> action) { return gate->run(std::move(action)); };
    playback.playContext = [player](PlaybackContext context, int startIndex) {
        return player->playContext(std::move(context), startIndex);
    };
    return playback;
}

} // namespace

std::shared_ptr<catalog::CatalogBrowseState> catalogBrowseStateFor(DeviceScreens &screens)
{
    DeviceScope &device = screens.device();
    // The token is the key, so another token leads to another state. The factory captures the
    // locals by reference and must therefore run before get returns.
    return screens.sharedState().get<catalog::CatalogBrowseState>(device.deviceToken(), [&] {
        return std::make_shared<catalog::CatalogBrowseState>(device.catalog().repository(),
                                                             device.process().connectivityRestoredEpoch());
    });
}

std::shared_ptr<LibraryState> libraryStateFor(DeviceScreens &screens)
{
    DeviceScope &device = screens.device();
    return screens.sharedState().get<LibraryState>(device.deviceToken(), [&] {
        return std::make_shared<LibraryState>(device.channels().repository(),
                                              device.process().connectivityRestoredEpoch(), &screens.deviceTokens());
    });
}

QWidget *browsingPageFor(const PageRequest &request, DeviceScreens &screens)
{
    return browsingPageFor(request, screens, BrowsingPageExtras{&screens.device().downloads()});
}

QWidget *browsingPageFor(const PageRequest &request, DeviceScreens &screens, const BrowsingPageExtras &extras)
{
    DeviceScope &device = screens.device();
    const RouteId route = request.match.id;
    // Leaves before the shared state is fetched, so asking for a foreign route creates nothing. A
    // route added to the switch must be added here too, or its case is never reached.
    if (route != RouteId::channelsSearch && route != RouteId::channelsAlbumDetail &&
        route != RouteId::channelsArtistDetail && route != RouteId::library && route != RouteId::libraryAlbumDetail)
        return nullptr;

    auto catalogState = catalogBrowseStateFor(screens);
    // The navigation functions can be called after the router was destroyed; they watch it and
    // then do nothing.
    QPointer<AppRouter> router(request.router);
    CatalogScreenServices services{*catalogState, localPlaybackOf(device), device.process().scheduler()};
    services.covers = &device.process().coverImages();
    services.l10n = device.process().localeController().localizations();
    services.downloads = extras.downloads;
    services.push = [router](const QString &location) {
        if (router)
            router->push(location);
    };
    services.go = [router](const QString &location) {
        if (router)
            router->go(location);
    };
    services.pop = [router] {
        if (router)
            router->pop();
    };
    // Stays empty when the route carries no such parameter; only the album and artist pages use
    // it.
    const QString id = request.match.parameters.value(QStringLiteral("id"));

    QWidget *page = nullptr;
    switch (route) {
    case RouteId::channelsSearch:
        page = new SearchScreen(services);
        break;
    case RouteId::channelsAlbumDetail:
    case RouteId::libraryAlbumDetail:
        page = new CatalogDetailScreen(CatalogDetailScreen::Kind::album, id, services);
        break;
    case RouteId::channelsArtistDetail:
        page = new CatalogDetailScreen(CatalogDetailScreen::Kind::artist, id, services);
        break;
    case RouteId::library: {
        auto library = libraryStateFor(screens);
        std::optional<DownloadsScreenServices> downloads;
        // Without a controller the optional stays empty, and the library screen is built without
        // download services.
        if (extras.downloads) {
            const LocalPlayback playback = services.playback;
            downloads.emplace(DownloadsScreenServices{
                *extras.downloads,
                std::make_shared<DownloadsPlaybackLauncher>(playback.runLocalAction, playback.playContext),
                services.covers, services.l10n});
        }
        page = new LibraryScreen(LibraryScreenServices{services, *library, downloads});
        // The screen was given a plain reference to the library, so the page has to hold the
        // shared pointer as well.
        keepWith(page, library);
        break;
    }
    default:
        return nullptr;
    }
    keepWith(page, catalogState);
    return page;
}

} // namespace qavi
