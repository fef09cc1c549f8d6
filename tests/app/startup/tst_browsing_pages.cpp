/*
 * Checks which screens the browsing area builds for a location, and that playing an album from its
 * page reaches the device's player. Each test pairs a device through the rig, builds DeviceScreens
 * over its scope and asks browsingPageFor for pages as the shell would. Pages and screens live in
 * an inner block, so they are destroyed before the device scopes are shut down. The fake service
 * answers the requests the pages make, and because the answers arrive asynchronously the tests
 * poll for their effects.
 */
#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/browsing_pages.h"
#include "app/startup/presentation/device_screens.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/theme/app_theme.h"
#include "features/catalog/presentation/catalog_detail_screen.h"
#include "features/catalog/presentation/library_screen.h"
#include "features/catalog/presentation/search_screen.h"
#include "features/player/data/session/now_playing_controller.h"
#include "qavi/music/v1/catalog.pb.h"
#include "paired_player_rig.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qavi;
namespace v1 = qavi::music::v1;

namespace {

// The request path of the call, made of package, service and method. The fake service files its
// answer under it, so it has to match the path the client asks for.
const QString kGetAlbum = QStringLiteral("/qavi.music.v1.CatalogService/GetAlbum");

// A paired player over the fake service, as the shell would hold it.
using Player = test::PairedPlayerRig;

// The location must belong to a known route: the match is dereferenced without a check. The
// request carries no router, which the pages built here do without.
PageRequest requestFor(const QString &location)
{
    PageRequest request;
    request.match = *matchLocation(location);
    request.viewClass = routeViewClass(request.match.id);
    return request;
}

} // namespace

// The browsing area's pages as the shell asks for them, over a paired device's scope.
class TestBrowsingPages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void buildsItsRoutesAndNoOthers()
    {
        Player player;
        DeviceScope *device = player.pair();
        QVERIFY(device);
        {
            // The block ends the lives of the pages first and of screens after them, both ahead of
            // the shutdown below that ends the scope they refer to.
            DeviceScreens screens(*device, deviceScreenExtras(*device));
            // browsingPageFor hands the page to its caller, so each one is held by a unique_ptr.
            std::unique_ptr<QWidget> search(browsingPageFor(requestFor(QStringLiteral("/channels/search")), screens));
            QVERIFY(qobject_cast<SearchScreen *>(search.get()));
            std::unique_ptr<QWidget> album(browsingPageFor(requestFor(QStringLiteral("/channels/album/al-1")), screens));
            QCOMPARE(qobject_cast<CatalogDetailScreen *>(album.get())->kind(), CatalogDetailScreen::Kind::album);
            std::unique_ptr<QWidget> artist(browsingPageFor(requestFor(QStringLiteral("/channels/artist/ar-1")), screens));
            QCOMPARE(qobject_cast<CatalogDetailScreen *>(artist.get())->kind(), CatalogDetailScreen::Kind::artist);
            std::unique_ptr<QWidget> library(browsingPageFor(requestFor(QStringLiteral("/library")), screens));
            QVERIFY(qobject_cast<LibraryScreen *>(library.get()));
            // An album opened from the library gets the same kind of screen as one opened from the
            // channels.
            std::unique_ptr<QWidget> libraryAlbum(
                browsingPageFor(requestFor(QStringLiteral("/library/album/al-1")), screens));
            QVERIFY(qobject_cast<CatalogDetailScreen *>(libraryAlbum.get()));
            // The search page and the library share the device's catalog lists while both live.
            QCOMPARE(catalogBrowseStateFor(screens).get(), catalogBrowseStateFor(screens).get());

            // These locations must give null. explorePageFor serves /channels and both detail
            // locations, so the two areas do not claim the same page.
            for (const char *other : {"/channels", "/settings", "/schedule", "/library/detail/c-1", "/channels/detail/c-1"})
                QCOMPARE(browsingPageFor(requestFor(QString::fromLatin1(other)), screens), nullptr);
        }
        // The shutdown is asynchronous and has to finish while the rig that owns the process is
        // still alive.
        test::await(player.process->deviceScopes().shutdown());
    }

    void playAllReachesTheDevicesPlayer()
    {
        Player player;
        v1::GetAlbumResponse album;
        album.mutable_album()->set_id("al-1");
        album.mutable_album()->set_name("Harbour Sessions");
        auto *track = album.add_tracks();
        track->set_id("t1");
        track->set_title("Slow Morning Light");
        // The answer is in place before the page exists, because the page asks for its album
        // without being told to.
        player.service.setDefault(kGetAlbum, test::FakeReply::message(album));
        DeviceScope *device = player.pair();
        QVERIFY(device);
        {
            DeviceScreens screens(*device, deviceScreenExtras(*device));
            std::unique_ptr<QWidget> page(browsingPageFor(requestFor(QStringLiteral("/channels/album/al-1")), screens));
            auto *screen = qobject_cast<CatalogDetailScreen *>(page.get());
            // The button is there only once the album has been loaded, so this polls instead of
            // checking once.
            QTRY_VERIFY(screen->playAllButton());
            screen->playAllButton()->click();
            // The play passed the gate and the controller took the album as its queue.
            const NowPlayingController &controller = device->player().nowPlaying();
            // The album has one track, so the queue must reach a length of one; the click returns
            // before the play has passed through.
            QTRY_COMPARE(controller.playOrder().size(), 1);
            QCOMPARE(controller.playOrder()[0].id, QStringLiteral("t1"));
            // The album's name takes the place of the playlist name in the queue.
            QCOMPARE(controller.playOrder()[0].playlistName, QStringLiteral("Harbour Sessions"));
            // An album is not a channel, so the channel id stays empty, whereas playing a playlist
            // in the explore test sets it to ch-1.
            QCOMPARE(controller.currentChannelId(), QString());
        }
        test::await(player.process->deviceScopes().shutdown());
    }
};

QAVI_TEST_THEMED_MAIN(TestBrowsingPages)

#include "tst_browsing_pages.moc"
