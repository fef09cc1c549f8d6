// The playback host's window mounts each player's own pages over that player's running device
// scope: two real device scopes on the fake service, each with its own token, shown side by side
// in two host windows over one host. A player whose runtime stops turns its pages into the
// not-running surface and its screens' objects are let go, while the other player's pages stay.

#include "app/host/device_context_bar.h"
#include "app/host/host_root_view.h"
#include "app/startup/presentation/app_shell.h"
#include "app/startup/presentation/device_screens.h"
#include "core/i18n/locale_controller.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "features/playback_host/presentation/screens/host_output_screen.h"
#include "features/playback_host/presentation/screens/host_overview_screen.h"
#include "features/playback_host/presentation/screens/host_remove_device_screen.h"
#include "features/playback_host/presentation/screens/host_settings_screen.h"
#include "features/playback_host/presentation/screens/host_setup_screen.h"
#include "features/playback_host/presentation/widgets/host_runtime_failure.h"
#include "features/settings/data/playback_settings.h"
#include "features/settings/presentation/settings_screen.h"
#include "features/storage/presentation/storage_card.h"
#include "runtime_scope_rig.h"
#include "support/screenshots.h"
#include "support/test_main.h"

#include "../../features/playback_host/host_snapshot_fixtures.h"
#include "../../features/playback_host/presentation/recording_host_port.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTest>

using namespace qavi;
using namespace qavi::test;

Q_DECLARE_METATYPE(qavi::UsageMode)

namespace {

const QString kTokenA = QStringLiteral("dev_token_player_a_1111");
const QString kTokenB = QStringLiteral("dev_token_player_b_2222");

// What the channels page asks when it opens (each device scope also talks to the service on its
// own: its gateway, schedule and channel list, which say nothing of the pages).
const QStringList kChannelsPageCalls = {QStringLiteral("/qavi.music.v1.ChannelService/GetExploreContext"),
                                        QStringLiteral("/qavi.music.v1.ChannelService/GetTaxonomy")};

// The tokens that the channels page's requests after `from` carried, without repeats.
QStringList tokensSince(const RuntimeHost &host, std::size_t from)
{
    QStringList tokens;
    const auto &requests = host.service.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        if (!kChannelsPageCalls.contains(requests[i].path))
            continue;
        const QString token = deviceTokenOf(requests[i]);
        if (!token.isEmpty() && !tokens.contains(token))
            tokens << token;
    }
    return tokens;
}

// The page the router view shows on top, inside its mount.
QWidget *currentPage(HostRootView &view)
{
    return view.routerView().currentPage();
}

} // namespace

class TestHostDeviceMounts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void twoPlayersSideBySideAndOneStops()
    {
        RuntimeHost host;
        // Whatever a page asks, the service answers; the test reads only who asked.
        host.service.setFallbackResponder(
            [](const RecordedRequest &) { return FakeReply::error(ConnectCode::unavailable, QStringLiteral("not served here")); });
        std::unique_ptr<DeviceScope> a = host.runtime(QStringLiteral("a"), kTokenA);
        std::unique_ptr<DeviceScope> b = host.runtime(QStringLiteral("b"), kTokenB);

        HostDeviceView rowA = hostRow(QStringLiteral("a"), QStringLiteral("Bar"), QStringLiteral("Lobby"));
        rowA.runtime = DeviceRuntimeRunningView{a.get()};
        HostDeviceView rowB = hostRow(QStringLiteral("b"), QStringLiteral("Patio"), QStringLiteral("Garden"));
        rowB.runtime = DeviceRuntimeRunningView{b.get()};
        RecordingHostPort port(hostSnapshot(HostSurfaceRunning{}, UsageMode::multi, {rowA, rowB}));

        HostRootView left(*host.process, port);
        HostRootView right(*host.process, port);
        left.resize(1100, 800);
        right.resize(1100, 800);
        left.show();
        right.show();
        // Both open on the overview.
        QCOMPARE(left.router().location(), QStringLiteral("/host"));
        QVERIFY(currentPage(left)->findChild<HostOverviewScreen *>());

        // A's channels on the left: A's own requests, with A's token only.
        std::size_t before = host.service.requests().size();
        left.router().go(QStringLiteral("/host/devices/a"));
        QCOMPARE(left.router().location(), QStringLiteral("/host/devices/a/channels"));
        QTRY_VERIFY(!tokensSince(host, before).isEmpty());
        QCOMPARE(tokensSince(host, before), QStringList{kTokenA});
        QVERIFY(left.deviceScreens(QStringLiteral("a")));
        QCOMPARE(&left.deviceScreens(QStringLiteral("a"))->device(), a.get());
        QVERIFY(left.shell().isAttached());
        // Which player this is, above its pages.
        QVERIFY(left.contextBar().isVisibleTo(&left));
        QCOMPARE(left.contextBar().titleLabel()->text(), QStringLiteral("Lobby / <b>Bar</b>"));
        QVERIFY(left.contextBar().outputLabel()->text().endsWith(u"Speakers"));
        QVERIFY(!right.contextBar().isVisibleTo(&right));

        // B's channels, then B's settings, on the right: B's own requests and B's settings page,
        // in the multi-player form the guard asks for.
        before = host.service.requests().size();
        right.router().go(QStringLiteral("/host/devices/b/channels"));
        QTRY_VERIFY(!tokensSince(host, before).isEmpty());
        QCOMPARE(tokensSince(host, before), QStringList{kTokenB});
        right.router().go(QStringLiteral("/host/devices/b/settings"));
        QCOMPARE(right.router().location(), QStringLiteral("/host/devices/b/settings?presentation=multi"));
        QVERIFY(currentPage(right)->findChild<SettingsScreen *>());
        auto *title = currentPage(right)->findChild<QLabel *>(QStringLiteral("SettingsTitle"));
        QVERIFY(title);
        QCOMPARE(title->text(),
                 host.process->localeController().localizations().pick(u"Player settings", u"Cài đặt bộ phát"));
        QCOMPARE(&right.deviceScreens(QStringLiteral("b"))->device(), b.get());
        QVERIFY(!right.deviceScreens(QStringLiteral("a")));
        QVERIFY(!left.deviceScreens(QStringLiteral("b")));

        // B's runtime stops: its pages say so, its screens' objects go, and A's page stays.
        QWidget *pageOfA = currentPage(left);
        QWidget *channelsOfA = pageOfA->findChildren<QWidget *>().value(0);
        QPointer<QWidget> keptA = channelsOfA;
        rowB.runtime = DeviceRuntimeStoppingView{};
        port.publish(hostSnapshot(HostSurfaceRunning{}, UsageMode::multi, {rowA, rowB}));
        rowB.runtime = DeviceRuntimeStoppedView{};
        port.publish(hostSnapshot(HostSurfaceRunning{}, UsageMode::multi, {rowA, rowB}));
        QVERIFY(!right.deviceScreens(QStringLiteral("b")));
        QVERIFY(!right.shell().isAttached());
        auto *unavailable = currentPage(right)->findChild<MultiModeRuntimeUnavailable *>();
        QVERIFY(unavailable);
        QCOMPARE(unavailable->messageLabel()->text(),
                 host.process->localeController().localizations().pick(
                     u"This player is not running. Go back to the player list to check it.",
                     u"Bộ phát này chưa chạy. Hãy quay lại danh sách bộ phát để kiểm tra."));
        QVERIFY(!currentPage(right)->findChild<SettingsScreen *>());
        // Its scope can go now: nothing of the window holds it.
        b.reset();

        QCOMPARE(currentPage(left), pageOfA);
        QVERIFY(keptA);
        QCOMPARE(&left.deviceScreens(QStringLiteral("a"))->device(), a.get());
        QVERIFY(left.shell().isAttached());

        // "Open player list" goes back to the overview, where no player's bar shows.
        unavailable->openPlayerListButton()->click();
        QVERIFY(!right.contextBar().isVisibleTo(&right));
        QCOMPARE(right.router().location(), QStringLiteral("/host?showRoster=true"));
        QVERIFY(currentPage(right)->findChild<HostOverviewScreen *>());

        // The host's own pages are mounted by their routes.
        right.router().go(QStringLiteral("/host/settings"));
        QVERIFY(qobject_cast<HostSettingsScreen *>(currentPage(right)));
        right.router().go(QStringLiteral("/host/devices/a/output"));
        QVERIFY(qobject_cast<HostOutputScreen *>(currentPage(right)));
        right.router().go(QStringLiteral("/host/devices/a/remove"));
        QVERIFY(qobject_cast<HostRemoveDeviceScreen *>(currentPage(right)));
        right.router().go(QStringLiteral("/host/setup?purpose=add"));
        QCOMPARE(right.router().location(), QStringLiteral("/host/setup?purpose=add"));
        QVERIFY(qobject_cast<HostSetupScreen *>(currentPage(right)));
        // The bar's buttons: the computer's settings, and back to the player list.
        left.contextBar().computerButton()->click();
        QCOMPARE(left.router().location(), QStringLiteral("/host/settings"));
        QVERIFY(!left.contextBar().isVisibleTo(&left));
        left.router().go(QStringLiteral("/host/devices/a/library"));
        QVERIFY(left.contextBar().isVisibleTo(&left));
        left.contextBar().backButton()->click();
        QCOMPARE(left.router().location(), QStringLiteral("/host"));

        // The pages the router let go of are deleted while the host they use still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("en") << AppLanguage::en;
        QTest::newRow("vi") << AppLanguage::vi;
    }

    // The host's window as the program shows it: the overview of two players, then the first
    // player's own pages with the shell around them.
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        const QString code = language == AppLanguage::vi ? QStringLiteral("vi") : QStringLiteral("en");
        RuntimeHost host;
        host.service.setFallbackResponder(
            [](const RecordedRequest &) { return FakeReply::error(ConnectCode::unavailable, QStringLiteral("not served here")); });
        await(host.process->localeController().setLanguage(language));
        std::unique_ptr<DeviceScope> a = host.runtime(QStringLiteral("a"), kTokenA);
        std::unique_ptr<DeviceScope> b = host.runtime(QStringLiteral("b"), kTokenB);
        HostDeviceView rowA = playing(hostRow(QStringLiteral("a"), QStringLiteral("Bar"), QStringLiteral("Lobby"),
                                              QStringLiteral("Bar speakers")),
                                      QStringLiteral("Morning Jazz · Café Lounge"));
        rowA.runtime = DeviceRuntimeRunningView{a.get()};
        HostDeviceView rowB = hostRow(QStringLiteral("b"), QStringLiteral("Patio"), QStringLiteral("Garden"),
                                      QStringLiteral("Patio amplifier"));
        rowB.runtime = DeviceRuntimeRunningView{b.get()};
        RecordingHostPort port(hostSnapshot(HostSurfaceRunning{}, UsageMode::multi, {rowA, rowB}));
        HostRootView view(*host.process, port);
        view.resize(1280, 760);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The pages settle their layout from the events of the first show.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QVERIFY(currentPage(view)->findChild<HostOverviewScreen *>());
        QVERIFY(!saveScreenshot(view, u"host-window-two-players-" + code).isNull());
        view.router().go(QStringLiteral("/host/devices/a/channels"));
        QVERIFY(view.shell().isAttached());
        QCoreApplication::processEvents();
        QVERIFY(!saveScreenshot(view, u"host-window-player-channels-" + code).isNull());
    }

    // In host mode the process holds no paired-device record: a player's settings page shows the
    // device as its host recorded it.
    void aPlayersSettingsShowTheDeviceItIs_data()
    {
        QTest::addColumn<UsageMode>("mode");
        QTest::addColumn<QString>("location");
        QTest::newRow("multi") << UsageMode::multi << "/host/devices/a/settings?presentation=multi";
        QTest::newRow("single") << UsageMode::single << "/host/devices/a/settings?hostMode=single";
    }
    void aPlayersSettingsShowTheDeviceItIs()
    {
        QFETCH(UsageMode, mode);
        QFETCH(QString, location);
        RuntimeHost host;
        host.service.setFallbackResponder(
            [](const RecordedRequest &) { return FakeReply::error(ConnectCode::unavailable, QStringLiteral("not served here")); });
        const PairedDeviceInfo recorded{QStringLiteral("a"),     QStringLiteral("zone-lobby"), QStringLiteral("Lobby"),
                                        QStringLiteral("Bar"),   QStringLiteral("linux"),      QStringLiteral("active"),
                                        std::nullopt};
        std::unique_ptr<DeviceScope> a = host.runtimeOf(recorded, kTokenA);
        QVERIFY(!host.process->currentPairedDevice());
        HostDeviceView rowA = hostRow(QStringLiteral("a"), QStringLiteral("Bar"), QStringLiteral("Lobby"));
        rowA.runtime = DeviceRuntimeRunningView{a.get()};
        RecordingHostPort port(hostSnapshot(HostSurfaceRunning{}, mode, {rowA}, QStringLiteral("a")));
        HostRootView view(*host.process, port);

        view.router().go(location);
        QCOMPARE(view.router().location(), location);
        auto *screen = currentPage(view)->findChild<SettingsScreen *>();
        QVERIFY(screen);
        QVERIFY(!screen->findChild<QWidget *>(QStringLiteral("DeviceIdentityUnavailable")));
        const auto value = [screen](const char *name) {
            auto *label = screen->findChild<QLabel *>(QString::fromLatin1(name));
            return label ? label->text() : QStringLiteral("(none)");
        };
        QCOMPARE(value("DeviceNameValue"), QStringLiteral("Bar"));
        QCOMPARE(value("ZoneValue"), QStringLiteral("Lobby"));
        QCOMPARE(value("PlatformValue"), QStringLiteral("linux"));
        QCOMPARE(value("DeviceIdValue"), QStringLiteral("a"));
        // Active: the "Paired" pill rather than the "not available" text.
        QWidget *status = screen->findChild<QWidget *>(QStringLiteral("StatusValue"));
        QVERIFY(status && !qobject_cast<QLabel *>(status));
        // The single player's sign-out would act on the process's pairing, not this player's.
        QVERIFY(!screen->signOutButton());
    }

    // The computer's storage limit is the shared cache's: applying one in the computer's settings
    // resizes the cache and stores the limit, and a player's own settings page shows and changes
    // that same limit.
    void theComputersStorageLimitIsTheSharedCaches()
    {
        RuntimeHost host;
        host.service.setFallbackResponder(
            [](const RecordedRequest &) { return FakeReply::error(ConnectCode::unavailable, QStringLiteral("not served here")); });
        std::unique_ptr<DeviceScope> a = host.runtime(QStringLiteral("a"), kTokenA);
        std::shared_ptr<TrackCacheManager> cache = host.cache;
        CacheCapacityController capacity(host.process->preferences(),
                                         [cache]() -> Task<TrackCacheManager *> { co_return cache.get(); });
        HostDeviceView rowA = hostRow(QStringLiteral("a"), QStringLiteral("Bar"), QStringLiteral("Lobby"));
        rowA.runtime = DeviceRuntimeRunningView{a.get()};
        RecordingHostPort port(hostSnapshot(HostSurfaceRunning{}, UsageMode::multi, {rowA}));
        HostRootView view(*host.process, port, &capacity);
        view.resize(1100, 800);
        view.show();

        view.router().go(QStringLiteral("/host/settings"));
        auto *settings = qobject_cast<HostSettingsScreen *>(currentPage(view));
        QVERIFY(settings);
        const AppLocalizations l10n = host.process->localeController().localizations();
        QVERIFY(
            settings->sectionTitles().contains(l10n.pick(u"Shared audio storage", u"Bộ nhớ nhạc dùng chung")));
        // The page rebuilds when the outputs are listed: the card shown is the one asked for.
        const auto shownCard = [settings]() -> StorageCapacitySettingCard * {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            for (auto *card : settings->findChildren<StorageCapacitySettingCard *>()) {
                if (card->isVisibleTo(settings))
                    return card;
            }
            return nullptr;
        };
        QVERIFY(shownCard());
        QCOMPARE(host.cache->maxBytes(), cacheCapacityBytes(kDefaultCacheCapacity));
        QCOMPARE(shownCard()->section()->chips().size(), int(kAllCacheCapacities.size()));
        QVERIFY(shownCard()->section()->chips().at(2)->isChecked());
        shownCard()->section()->chips().at(3)->click();
        QTRY_COMPARE(host.cache->maxBytes(), cacheCapacityBytes(CacheCapacity::gib5));
        QTRY_VERIFY(!capacity.state().value().applying);
        QCOMPARE(capacity.state().value(), (CacheCapacityState{CacheCapacity::gib5, false, std::nullopt}));
        QCOMPARE(storedCacheCapacity(host.process->preferences()), CacheCapacity::gib5);
        QVERIFY(shownCard()->section()->chips().at(3)->isChecked());
        QVERIFY(!shownCard()->section()->failedLabel()->isVisibleTo(shownCard()));

        // With one player the host shows that player's own settings, storage card included: the
        // same limit, and a change there is the computer's too.
        port.publish(hostSnapshot(HostSurfaceRunning{}, UsageMode::single, {rowA}, QStringLiteral("a")));
        view.router().go(QStringLiteral("/host/devices/a/settings"));
        QVERIFY(currentPage(view)->findChild<SettingsScreen *>());
        QCOMPARE(&view.deviceScreens(QStringLiteral("a"))->cacheCapacity(), &capacity);
        auto *storage = currentPage(view)->findChild<StorageCard *>();
        QVERIFY(storage);
        QVERIFY(storage->capacitySection()->chips().at(3)->isChecked());
        await(capacity.setCapacity(CacheCapacity::gib1));
        QCOMPARE(host.cache->maxBytes(), cacheCapacityBytes(CacheCapacity::gib1));
        QVERIFY(storage->capacitySection()->chips().at(1)->isChecked());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Before a player runs its pages show the start-up continuation, and they become the player's
    // own once it runs, without navigation.
    void aStartingPlayerShowsItsPagesOnceItRuns()
    {
        RuntimeHost host;
        host.service.setFallbackResponder(
            [](const RecordedRequest &) { return FakeReply::error(ConnectCode::unavailable, QStringLiteral("not served here")); });
        std::unique_ptr<DeviceScope> a = host.runtime(QStringLiteral("a"), kTokenA);
        HostDeviceView rowA = hostRow(QStringLiteral("a"), QStringLiteral("Bar"), QStringLiteral("Lobby"));
        rowA.runtime = DeviceRuntimeStartingView{};
        RecordingHostPort port(hostSnapshot(HostSurfaceRunning{}, UsageMode::multi, {rowA}));
        HostRootView view(*host.process, port);

        view.router().go(QStringLiteral("/host/devices/a/library"));
        QVERIFY(currentPage(view)->findChild<QWidget *>(QStringLiteral("HostStartupContinuation")));
        QVERIFY(!view.deviceScreens(QStringLiteral("a")));
        QVERIFY(!view.shell().isAttached());

        rowA.runtime = DeviceRuntimeRunningView{a.get()};
        port.publish(hostSnapshot(HostSurfaceRunning{}, UsageMode::multi, {rowA}));
        QVERIFY(!currentPage(view)->findChild<QWidget *>(QStringLiteral("HostStartupContinuation")));
        QCOMPARE(&view.deviceScreens(QStringLiteral("a"))->device(), a.get());
        QVERIFY(view.shell().isAttached());
    }
};

QAVI_TEST_MAIN(TestHostDeviceMounts)
#include "tst_host_device_mounts.moc"
