/*
 * Checks the rules behind the player's screens: routes built from a route context, control sizes
 * and volume parts picked by width, seek targets, volume appearance and the drag that closes a
 * sheet. Most tests come as a pair of slots: the one ending in _data fills a table, and its
 * partner runs once for each row, fetching the columns by name. Route contexts come from two small
 * helpers, so a row states little more than the matched locations or the device id. One test
 * drives a real AppRouter instead, because opening the player changes navigation state.
 */
#include "core/router/app_router.h"
#include "core/scope/device_token_source.h"
#include "features/player/domain/player_navigation.h"
#include "features/player/presentation/player_ui_rules.h"
#include "l10n/app_localizations.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

using namespace qavi;
using namespace std::chrono_literals;

// QFETCH and addColumn carry these types through Qt's meta-type system, so each needs a
// declaration at global scope before the first table uses it.
Q_DECLARE_METATYPE(PlayerRouteContext)

Q_DECLARE_METATYPE(PlaybackControlsArrangement)
Q_DECLARE_METATYPE(VolumeIcon)

namespace {

// Builds a context with no device id set. The last matched location doubles as the current path;
// an empty list gives an empty path, because back() must not be called on it.
PlayerRouteContext plain(QStringList matched = {QStringLiteral("/channels")})
{
    PlayerRouteContext context;
    context.currentPath = matched.isEmpty() ? QString() : matched.back();
    // Moved only after currentPath was taken from the list; the other order would read a
    // moved-from list.
    context.matchedLocations = std::move(matched);
    return context;
}

// Starts from the default context, so a device row differs from a single-device row in the id
// alone.
PlayerRouteContext onDevice(const QString &id)
{
    auto context = plain();
    context.deviceId = id;
    return context;
}

} // namespace

class TestPlayerUiRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void locationBuilders_data()
    {
        // Rows fill the columns by position. Nine of them hold QString, so Qt cannot notice two
        // swapped values; keep the rows in step with the order of these calls.
        QTest::addColumn<PlayerRouteContext>("context");
        QTest::addColumn<QString>("player");
        QTest::addColumn<QString>("channels");
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("libraryChannel");
        QTest::addColumn<QString>("album");
        QTest::addColumn<QString>("libraryAlbum");
        QTest::addColumn<QString>("artist");
        QTest::addColumn<QString>("browse");
        QTest::newRow("single device") << plain() << "/player" << "/channels" << "/library"
                                       << "/channels/detail/a%20b" << "/library/detail/a%20b"
                                       << "/channels/album/a%20b" << "/library/album/a%20b"
                                       << "/channels/artist/a%20b" << "/channels/browse/mood/Chill%20out";
        // The slash in the id has to be encoded as well as the space, or "d 1/x" would split into
        // two path segments. For a device, the library's channel and album details are expected
        // under /channels, although /library itself keeps its own route.
        QTest::newRow("host device d 1/x")
            << onDevice(QStringLiteral("d 1/x")) << "/host/devices/d%201%2Fx/player"
            << "/host/devices/d%201%2Fx/channels" << "/host/devices/d%201%2Fx/library"
            << "/host/devices/d%201%2Fx/channels/detail/a%20b" << "/host/devices/d%201%2Fx/channels/detail/a%20b"
            << "/host/devices/d%201%2Fx/channels/album/a%20b" << "/host/devices/d%201%2Fx/channels/album/a%20b"
            << "/host/devices/d%201%2Fx/channels/artist/a%20b"
            << "/host/devices/d%201%2Fx/channels/browse/mood/Chill%20out";
        // A blank id counts as none instead of failing while a page is built.
        QTest::newRow("blank device id") << onDevice(QStringLiteral("  ")) << "/player" << "/channels" << "/library"
                                         << "/channels/detail/a%20b" << "/library/detail/a%20b"
                                         << "/channels/album/a%20b" << "/library/album/a%20b"
                                         << "/channels/artist/a%20b" << "/channels/browse/mood/Chill%20out";
    }
    void locationBuilders()
    {
        QFETCH(PlayerRouteContext, context);
        // The space makes missing encoding visible: it has to come out as %20 in each detail
        // route.
        const QString id = QStringLiteral("a b");
        QTEST(playerRouteFor(context), "player");
        QTEST(channelsRouteFor(context), "channels");
        QTEST(libraryRouteFor(context), "library");
        QTEST(channelDetailRouteFor(context, id), "channel");
        QTEST(libraryChannelDetailRouteFor(context, id), "libraryChannel");
        QTEST(albumDetailRouteFor(context, id), "album");
        QTEST(libraryAlbumDetailRouteFor(context, id), "libraryAlbum");
        QTEST(artistDetailRouteFor(context, id), "artist");
        QTEST(channelBrowseRouteFor(context, BrowseDimension::mood, QStringLiteral("Chill out")), "browse");
    }

    void deviceBuilderGettersAndBlankIds()
    {
        // Letters outside ASCII are encoded byte by byte from UTF-8, so é becomes %C3%A9, while
        // the listed punctuation stays as it is. The full prefix is compared once; the other
        // getters are then compared relative to basePath().
        const DevicePlayerRouteBuilder device(QStringLiteral("é!*'()~-_."));
        QCOMPARE(device.basePath(), QStringLiteral("/host/devices/%C3%A9!*'()~-_."));
        QCOMPARE(device.search(), device.basePath() + u"/channels/search");
        QCOMPARE(device.schedule(), device.basePath() + u"/schedule");
        QCOMPARE(device.settings(), device.basePath() + u"/settings");
        QCOMPARE(device.output(), device.basePath() + u"/output");
        QCOMPARE(device.remove(), device.basePath() + u"/remove");
        // A null string and one of nothing but whitespace are both blank. The builder throws for
        // them, whereas the route functions in the table above treat a blank id as no device.
        for (const QString blank : {QString(), QStringLiteral(" \t")}) {
            try {
                // The braces matter: with parentheses this statement would declare a variable
                // named blank instead of constructing a builder from it.
                DevicePlayerRouteBuilder{blank};
                QFAIL("a blank id was accepted");
            } catch (const std::invalid_argument &error) {
                QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("deviceId: must not be empty"));
            }
        }
    }

    void playingFromFollowsTheBranchBeneathThePlayer_data()
    {
        QTest::addColumn<QStringList>("matched");
        QTest::addColumn<QString>("expected");
        // Only the branch comes from the location beneath the player. The id comes from the
        // argument, so /library/detail/42 leads to /library/detail/7.
        QTest::newRow("library detail") << QStringList{"/library", "/library/detail/42", "/player"}
                                        << "/library/detail/7";
        QTest::newRow("channels") << QStringList{"/channels", "/player"} << "/channels/detail/7";
        // With nothing beneath the player there is no branch to follow, and the channels route is
        // the fallback.
        QTest::newRow("only the player") << QStringList{"/player"} << "/channels/detail/7";
    }
    void playingFromFollowsTheBranchBeneathThePlayer()
    {
        QFETCH(QStringList, matched);
        QTEST(playingFromRouteFor(plain(matched), QStringLiteral("7")), "expected");
        // Does not depend on the row: a context with a device id leads to that device's channels,
        // and the same check repeats for each row.
        QCOMPARE(playingFromRouteFor(onDevice(QStringLiteral("d1")), QStringLiteral("7")),
                 QStringLiteral("/host/devices/d1/channels/detail/7"));
    }

    void openPlayerPushesOnce()
    {
        DeviceTokenValue tokens(DeviceTokenState::ready(QStringLiteral("qdv_x")));
        AppRouter router(tokens);
        router.go(QStringLiteral("/library/detail/42"));
        openPlayer(router);
        QVERIFY(router.state().playerOpen);
        QCOMPARE(shellLocationBeneathPlayer(PlayerRouteContext::of(router.state())), QStringLiteral("/library/detail/42"));
        // Created after the first opening, so it counts signals from the second call alone. A
        // count of zero shows that opening an open player changes nothing.
        QSignalSpy changes(&router, &AppRouter::changed);
        openPlayer(router);
        QCOMPARE(changes.count(), 0);
        // A single pop has to uncover the detail page; a second player on the stack would still be
        // on top here.
        QVERIFY(router.pop());
        QCOMPARE(router.location(), QStringLiteral("/library/detail/42"));
    }

    // Each limit is tested from both sides. With mode buttons the roomy row needs 296, so 296
    // still fits and 295 turns tight; without them ("live") 200 is enough for the roomy row and
    // 180 is already tight.
    void controlMetricsByWidth_data()
    {
        QTest::addColumn<bool>("padded");
        QTest::addColumn<bool>("modes");
        QTest::addColumn<double>("width");
        QTest::addColumn<PlaybackControlsArrangement>("arrangement");
        QTest::addColumn<double>("play");
        QTest::addColumn<double>("modeGap");
        QTest::addColumn<double>("transportGap");
        QTest::addColumn<bool>("padHitAreas");
        QTest::addColumn<double>("rowWidth");
        const auto row = PlaybackControlsArrangement::singleRow;
        const auto stacked = PlaybackControlsArrangement::stacked;
        QTest::newRow("300 roomy") << false << true << 300.0 << row << 72.0 << 12.0 << 20.0 << false << 296.0;
        QTest::newRow("296 roomy") << false << true << 296.0 << row << 72.0 << 12.0 << 20.0 << false << 296.0;
        QTest::newRow("295 tight") << false << true << 295.0 << row << 72.0 << 4.0 << 4.0 << true << 280.0;
        QTest::newRow("280 tight") << false << true << 280.0 << row << 72.0 << 4.0 << 4.0 << true << 280.0;
        // In a tight row with modes, everything except the play button takes 280 - 72 = 208. The
        // button gives up the rest: 270 - 208 = 62, and 264 - 208 = 56, the smallest size in the
        // table.
        QTest::newRow("270 tight") << false << true << 270.0 << row << 62.0 << 4.0 << 4.0 << true << 270.0;
        QTest::newRow("264 tight") << false << true << 264.0 << row << 56.0 << 4.0 << 4.0 << true << 264.0;
        // Below what the smallest button allows, the arrangement changes instead of shrinking
        // further. The row width is then 160 with or without modes, even where just 100 is
        // available.
        QTest::newRow("250 stacked") << false << true << 250.0 << stacked << 56.0 << 40.0 << 4.0 << true << 160.0;
        QTest::newRow("live 200 roomy") << false << false << 200.0 << row << 72.0 << 12.0 << 20.0 << false << 200.0;
        QTest::newRow("live 180 tight") << false << false << 180.0 << row << 72.0 << 4.0 << 4.0 << true << 176.0;
        QTest::newRow("live 160 tight") << false << false << 160.0 << row << 56.0 << 4.0 << 4.0 << true << 160.0;
        QTest::newRow("live 100 stacked") << false << false << 100.0 << stacked << 56.0 << 40.0 << 4.0 << true << 160.0;
        // Padding raises the need of the roomy row from 296 to 328 with modes and from 200 to 208
        // without. One unit less falls back to the same tight metrics as in the unpadded case.
        QTest::newRow("padded 328 roomy") << true << true << 328.0 << row << 72.0 << 12.0 << 20.0 << false << 328.0;
        QTest::newRow("padded 327 tight") << true << true << 327.0 << row << 72.0 << 4.0 << 4.0 << true << 280.0;
        QTest::newRow("padded live 208") << true << false << 208.0 << row << 72.0 << 12.0 << 20.0 << false << 208.0;
        QTest::newRow("padded live 207") << true << false << 207.0 << row << 72.0 << 4.0 << 4.0 << true << 176.0;
    }
    void controlMetricsByWidth()
    {
        QFETCH(bool, padded);
        QFETCH(bool, modes);
        QFETCH(double, width);
        const auto metrics = PlaybackControlsMetrics::forWidth(padded, modes, width);
        QTEST(metrics.arrangement, "arrangement");
        QTEST(metrics.playDiameter, "play");
        QTEST(metrics.modeGap, "modeGap");
        QTEST(metrics.transportGap, "transportGap");
        QTEST(metrics.padHitAreas, "padHitAreas");
        QTEST(metrics.rowWidth(), "rowWidth");
    }

    void seekRounding_data()
    {
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<qint64>("expectedMs");
        QTest::newRow("middle") << qint64(185000) << 0.5 << qint64(92500);
        // 3 ms times 0.5 is 1.5 ms, which has to become 2.
        QTest::newRow("half rounds up") << qint64(3) << 0.5 << qint64(2);
        QTest::newRow("below half") << qint64(1000) << 0.0004 << qint64(0);
        QTest::newRow("start") << qint64(185000) << 0.0 << qint64(0);
        QTest::newRow("end") << qint64(185000) << 1.0 << qint64(185000);
        // Fractions outside 0 to 1 are clamped, so the target stays within the track.
        QTest::newRow("beyond the end") << qint64(185000) << 1.5 << qint64(185000);
        QTest::newRow("before the start") << qint64(185000) << -0.2 << qint64(0);
        QTest::newRow("no duration") << qint64(0) << 0.7 << qint64(0);
    }
    void seekRounding()
    {
        QFETCH(qint64, durationMs);
        QFETCH(double, fraction);
        QFETCH(qint64, expectedMs);
        // The cast cuts toward zero, so the rounding has to happen inside seekTargetFor: 1.5 ms
        // would otherwise arrive here as 1. The added 400 µs gives the duration a part below a
        // millisecond, which must not disturb the expected values.
        QCOMPARE(std::chrono::duration_cast<std::chrono::milliseconds>(
                     seekTargetFor(std::chrono::milliseconds(durationMs) + 400us, fraction))
                     .count(),
                 expectedMs);
    }

    void volumeIconAndTooltip_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<double>("effective");
        QTest::addColumn<VolumeIcon>("icon");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("vietnamese");
        // Muting wins over the level: 0.7 counts as 0.0, and both icon and tooltip follow that
        // effective level. Qt turns plain literals streamed into a row into QString as UTF-8, so
        // the accented texts need no wrapper.
        QTest::newRow("muted at 0.7") << 0.7 << true << 0.0 << VolumeIcon::off << "Unmute" << "Bật tiếng";
        QTest::newRow("0.7") << 0.7 << false << 0.7 << VolumeIcon::up << "Mute" << "Tắt tiếng";
        QTest::newRow("exactly 0.5") << 0.5 << false << 0.5 << VolumeIcon::up << "Mute" << "Tắt tiếng";
        QTest::newRow("0.49") << 0.49 << false << 0.49 << VolumeIcon::down << "Mute" << "Tắt tiếng";
        // Silence through the level looks the same as silence through muting, down to the "Unmute"
        // tooltip.
        QTest::newRow("level 0") << 0.0 << false << 0.0 << VolumeIcon::off << "Unmute" << "Bật tiếng";
    }
    void volumeIconAndTooltip()
    {
        QFETCH(double, level);
        QFETCH(bool, muted);
        const PlayerVolume volume{level, muted};
        const auto english = volumeAppearanceOf(volume, AppLocalizations(AppLanguage::en));
        QTEST(english.effectiveLevel, "effective");
        QTEST(english.icon, "icon");
        QTEST(english.tooltip, "english");
        QTEST(volumeAppearanceOf(volume, AppLocalizations(AppLanguage::vi)).tooltip, "vietnamese");
    }

    void volumeControlParts_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("button");
        QTest::addColumn<bool>("slider");
        // The button appears from 36 on and the slider joins it from 84 on; the rows sit on both
        // sides of each limit.
        QTest::newRow("35") << 35 << false << false;
        QTest::newRow("36") << 36 << true << false;
        QTest::newRow("60") << 60 << true << false;
        QTest::newRow("83") << 83 << true << false;
        QTest::newRow("84") << 84 << true << true;
    }
    void volumeControlParts()
    {
        QFETCH(int, width);
        const auto parts = volumeControlPartsFor(width);
        QTEST(parts.button, "button");
        QTEST(parts.slider, "slider");
    }

    // Each inner list holds the steps of one drag, and closes has one answer per drag, so both
    // lists of a row need the same length. A sheet closes when the sum of the steps exceeds 80:
    // exactly 80 is not enough, 81 is.
    void sheetDragRestartsAtEachEnd_data()
    {
        QTest::addColumn<QList<QList<double>>>("drags");
        QTest::addColumn<QList<bool>>("closes");
        QTest::newRow("60 then 90") << QList<QList<double>>{{30, 30}, {45, 45}} << QList<bool>{false, true};
        // The sum at release decides, not the furthest point: 100 - 30 = 70 stays open.
        QTest::newRow("100 down, 30 up") << QList<QList<double>>{{100, -30}} << QList<bool>{false};
        QTest::newRow("exactly 80") << QList<QList<double>>{{80}} << QList<bool>{false};
        // Shows the restart: if -200 were carried over, the second drag would end at -119 and not
        // close.
        QTest::newRow("upward") << QList<QList<double>>{{-200}, {81}} << QList<bool>{false, true};
    }
    void sheetDragRestartsAtEachEnd()
    {
        QFETCH(QList<QList<double>>, drags);
        QFETCH(QList<bool>, closes);
        // One tracker serves all drags of a row; a new one per drag would hide a sum that was not
        // reset.
        SheetDragTracker tracker;
        for (int i = 0; i < drags.size(); ++i) {
            for (double step : drags[i])
                tracker.update(step);
            QCOMPARE(tracker.end(), closes[i]);
            QCOMPARE(tracker.sum(), 0.0);
        }
    }
};

// The include that follows is needed because a class with Q_OBJECT is declared in this .cpp file
// and not in a header.
QAVI_TEST_GUILESS_MAIN(TestPlayerUiRules)
#include "tst_player_ui_rules.moc"
