/*
 * Drives a QaviAudioHandler through the sessions bound to it and checks what comes back: player
 * actions, seek calls, playback state and, through MprisService, what other programs read on the
 * D-Bus session bus. A session receives commands once its device id is both bound and selected; it
 * answers by publishing a transport, a now-playing item and the available actions. The bus tests
 * start command-line clients as child processes while the service answers from this same process,
 * so the event loop has to keep turning while a client runs. Those tests skip when the session bus
 * or a client they depend on is absent, and they register under different bus names.
 */
#include "core/utils/argument_error.h"
#include "features/player/data/audio/mpris_service.h"
#include "features/player/data/audio/qavi_audio_handler.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDBusConnection>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <vector>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

// Collects the actions a session emits, in order of arrival. The listener holds this, so a log
// must stay at the address where it was built. The vector is declared before the subscription so
// that it exists by the time the listener can first push into it.
struct ActionLog {
    std::vector<PlayerMediaAction> actions;
    StreamSubscription subscription;
    explicit ActionLog(DeviceMediaSession &session)
        : subscription(session.actions().listen([this](const PlayerMediaAction &a) { actions.push_back(a); }))
    {
    }
};

// Runs a command without blocking the event loop, which must keep answering the bus meanwhile.
QString run(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    // Waiting on the spy runs a nested event loop, which lets the service in this process answer
    // the child. A blocking wait on the process would leave the child waiting for a reply that
    // cannot be sent. A program that fails to start emits no finished signal, so that case also
    // ends as "<timeout>" after 10 seconds.
    QSignalSpy finished(&process, &QProcess::finished);
    if (!finished.wait(10000))
        return QStringLiteral("<timeout>");
    // Written only once the process has finished. On a timeout the caller's own value stays, which
    // is why callers preset -1: it then fails a comparison with 0.
    if (exitCode)
        *exitCode = process.exitCode();
    // Trimming drops the newline that the tools print after their answer, so results can be
    // compared whole. Standard error is not part of the result.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Builds a report in the ready state; a test that needs another processing state changes the field
// afterwards.
MediaTransport transport(bool playing, bool seekAllowed, Duration position = 0ms)
{
    MediaTransport t;
    t.playing = playing;
    t.seekAllowed = seekAllowed;
    t.position = position;
    t.processingState = MediaProcessingState::ready;
    return t;
}

} // namespace

class TestMediaSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bindingRules();
    void commandsReachOnlyTheSelectedBinding();
    void stopReachesTheSessionAsPause();
    void liveSelectionRefusesSeeks();
    void controlsFollowTheIntent();
    void playerctlSeesThePlayer();
    void desktopControlsReadTheTrackWhilePlaying();
    void rootRaisesAndQuitsWhenTheProgramSaysHow_data();
    void rootRaisesAndQuitsWhenTheProgramSaysHow();
};

// Covers the life of a binding: empty ids are refused, one id has at most one live binding, and
// disposing a binding frees its id for the next.
void TestMediaSession::bindingRules()
{
    QaviAudioHandler handler;
    QVERIFY_THROWS_EXCEPTION(ArgumentError, handler.bind(QString()));
    QVERIFY_THROWS_EXCEPTION(ArgumentError, handler.selectDevice(QString()));
    auto first = handler.bind(QStringLiteral("legacy-singleton"));
    // The message is compared as well as the type, so the exception is caught here by hand.
    try {
        handler.bind(QStringLiteral("legacy-singleton"));
        QFAIL("a second binding was accepted");
    } catch (const StateError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("A media session is already bound for Device legacy-singleton"));
    }
    // Disposing twice must be harmless, and the id must be free again afterwards, or the next bind
    // would throw like the one above.
    test::await(first->dispose());
    test::await(first->dispose());
    auto second = handler.bind(QStringLiteral("legacy-singleton"));
    handler.selectDevice(QStringLiteral("legacy-singleton"));
    // The first session is already disposed but still held, so this log would show a command
    // wrongly sent to the old binding under the same id.
    ActionLog oldLog(*first);
    ActionLog newLog(*second);
    handler.play();
    // Polls, so the check does not depend on whether the action arrives within play() or through
    // the event loop. The old log is read after this, when the command has demonstrably been
    // delivered.
    QTRY_COMPARE(newLog.actions.size(), std::size_t(1));
    QVERIFY(oldLog.actions.empty());
}

void TestMediaSession::commandsReachOnlyTheSelectedBinding()
{
    QaviAudioHandler handler;
    auto a = handler.bind(QStringLiteral("a"));
    ActionLog log(*a);
    int seeks = 0;
    a->setSeekHandler([&seeks](Duration) -> Task<> {
        ++seeks;
        co_return;
    });
    // An id without a binding can be selected. Commands then go nowhere, and the awaited seek must
    // still complete rather than hang.
    handler.selectDevice(QStringLiteral("nobody"));
    handler.play();
    handler.pause();
    handler.skipToNext();
    handler.skipToPrevious();
    test::await(handler.seek(5s));
    // An action that should not come cannot be polled for, so late deliveries get 20 ms to show up
    // before the log is checked.
    QTest::qWait(20);
    QVERIFY(log.actions.empty());
    QCOMPARE(seeks, 0);

    handler.selectDevice(QStringLiteral("a"));
    // The fields after the id are title, album and artist, in that order; album and artist are
    // easily swapped.
    a->setNowPlaying(MediaItem{QStringLiteral("t1"), QStringLiteral("Title"), QStringLiteral("List"), QStringLiteral("Artist")});
    QVERIFY(handler.mediaItem());
    handler.skipToNext();
    handler.skipToPrevious();
    test::await(handler.seek(5s));
    // Three commands give two actions: next and previous travel on the action stream, while the
    // seek goes to the seek handler and is counted there.
    QTRY_COMPARE(log.actions.size(), std::size_t(2));
    QCOMPARE(log.actions[0], PlayerMediaAction::next);
    QCOMPARE(log.actions[1], PlayerMediaAction::previous);
    QCOMPARE(seeks, 1);
}

// The session is asked to pause, while the handler's own state turns idle and not playing. The
// last published transport said ready and playing, so the handler makes that change without
// waiting for a new report.
void TestMediaSession::stopReachesTheSessionAsPause()
{
    QaviAudioHandler handler;
    auto a = handler.bind(QStringLiteral("a"));
    handler.selectDevice(QStringLiteral("a"));
    ActionLog log(*a);
    a->publishTransport(transport(true, true));
    handler.stop();
    QTRY_COMPARE(log.actions.size(), std::size_t(1));
    QCOMPARE(log.actions[0], PlayerMediaAction::pause);
    QCOMPARE(handler.playbackState().processingState, MediaProcessingState::idle);
    QVERIFY(!handler.playbackState().playing);
}

// The seekAllowed flag of the latest transport decides alone: device, selection and handler stay
// the same while it goes from false to true.
void TestMediaSession::liveSelectionRefusesSeeks()
{
    QaviAudioHandler handler;
    auto a = handler.bind(QStringLiteral("a"));
    handler.selectDevice(QStringLiteral("a"));
    std::vector<Duration> seeks;
    a->setSeekHandler([&seeks](Duration d) -> Task<> {
        seeks.push_back(d);
        co_return;
    });
    a->publishTransport(transport(true, false));
    QVERIFY(!handler.playbackState().seekAction);
    // A refused seek completes normally without calling the handler; it does not throw.
    test::await(handler.seek(3s));
    QVERIFY(seeks.empty());
    a->publishTransport(transport(true, true));
    QVERIFY(handler.playbackState().seekAction);
    test::await(handler.seek(3s));
    QCOMPARE(seeks.size(), std::size_t(1));
}

void TestMediaSession::controlsFollowTheIntent()
{
    QaviAudioHandler handler;
    auto a = handler.bind(QStringLiteral("a"));
    handler.selectDevice(QStringLiteral("a"));
    // Buffering with playing still true must show pause. The middle control follows the playing
    // flag, not the processing state, so a stall does not turn the button into play.
    auto buffering = transport(true, true);
    buffering.processingState = MediaProcessingState::buffering;
    a->publishTransport(buffering);
    const std::vector<MediaControl> whilePlaying{MediaControl::skipToPrevious, MediaControl::pause, MediaControl::skipToNext};
    QCOMPARE(handler.playbackState().controls, whilePlaying);
    a->publishTransport(transport(false, true));
    const std::vector<MediaControl> whilePaused{MediaControl::skipToPrevious, MediaControl::play, MediaControl::skipToNext};
    QCOMPARE(handler.playbackState().controls, whilePaused);

    // What the player can act on is offered as it says, kept across transport reports, and
    // withdrawn when its binding goes.
    QCOMPARE(handler.playbackState().actions, MediaActionAvailability{});
    // The first flag stands for play and the second for pause, so this is a paused player that can
    // be started.
    const MediaActionAvailability pausedMidQueue{true, false, true, true};
    a->publishAvailableActions(pausedMidQueue);
    QCOMPARE(handler.playbackState().actions, pausedMidQueue);
    // This report says playing while the availability still says paused. The two are published
    // separately, and a transport must not reset or recompute the flags.
    a->publishTransport(transport(true, true));
    QCOMPARE(handler.playbackState().actions, pausedMidQueue);
    // The device is still selected here, yet its flags fall back to the default, so a disposed
    // binding leaves no stale offers behind.
    test::await(a->dispose());
    QCOMPARE(handler.playbackState().actions, MediaActionAvailability{});
}

// Runs the whole route with a real client: playerctl sends a command over the bus, the service
// passes it to the handler, and the selected binding receives it.
void TestMediaSession::playerctlSeesThePlayer()
{
    if (!QDBusConnection::sessionBus().isConnected())
        QSKIP("no session bus (run through scripts/with-test-services)");
    const QString playerctl = QStandardPaths::findExecutable(QStringLiteral("playerctl"));
    if (playerctl.isEmpty())
        QSKIP("playerctl is not installed");

    QaviAudioHandler handler;
    MprisService service(&handler);
    // The name given here becomes the last part of the bus name org.mpris.MediaPlayer2.qavi_test,
    // and playerctl finds the player by it through -p.
    QVERIFY(service.registerOnSessionBus(QStringLiteral("qavi_test")));
    auto binding = handler.bind(QStringLiteral("legacy-singleton"));
    handler.selectDevice(QStringLiteral("legacy-singleton"));
    ActionLog log(*binding);
    std::vector<Duration> seeks;
    binding->setSeekHandler([&seeks](Duration d) -> Task<> {
        seeks.push_back(d);
        co_return;
    });
    const QStringList player{QStringLiteral("-p"), QStringLiteral("qavi_test")};

    binding->setNowPlaying(MediaItem{QStringLiteral("track-1"), QStringLiteral("Morning Café"),
                                     QStringLiteral("Breakfast"), QStringLiteral("The Quiet Band")});
    binding->publishTransport(transport(false, true, 12s));
    // The device's player says what it can act on (playerctl sends only what is offered).
    binding->publishAvailableActions({true, true, true, true});
    // The format asks for the artist before the album, the reverse of the order in MediaItem, so a
    // mix-up of the two fields would show.
    QCOMPARE(run(playerctl, player + QStringList{QStringLiteral("metadata"), QStringLiteral("--format"),
                                                  QStringLiteral("{{title}}|{{artist}}|{{album}}")}),
             QStringLiteral("Morning Café|The Quiet Band|Breakfast"));
    QCOMPARE(run(playerctl, player + QStringList{QStringLiteral("status")}), QStringLiteral("Paused"));

    // play-pause asks the session to play while paused, to pause while playing.
    run(playerctl, player + QStringList{QStringLiteral("play-pause")});
    // The command only asks the session to play. The status changes when the binding publishes a
    // playing transport, which the test does itself below before it reads the status again.
    QTRY_COMPARE(log.actions.size(), std::size_t(1));
    QCOMPARE(log.actions[0], PlayerMediaAction::play);
    binding->publishTransport(transport(true, true, 12s));
    QCOMPARE(run(playerctl, player + QStringList{QStringLiteral("status")}), QStringLiteral("Playing"));
    run(playerctl, player + QStringList{QStringLiteral("play-pause")});
    QTRY_COMPARE(log.actions.size(), std::size_t(2));
    QCOMPARE(log.actions[1], PlayerMediaAction::pause);

    // A seekable track takes an absolute position.
    run(playerctl, player + QStringList{QStringLiteral("position"), QStringLiteral("30")});
    QTRY_COMPARE(seeks.size(), std::size_t(1));
    // The player was at 12 s and the request says 30, so 30 s must arrive; a value treated as an
    // offset would give 42 s. The comparison is in whole seconds.
    QCOMPARE(std::chrono::duration_cast<std::chrono::seconds>(seeks[0]), 30s);

    // A live track: the system is told it cannot seek, and a seek does nothing.
    binding->setNowPlaying(MediaItem{QStringLiteral("live-7"), QStringLiteral("Station hour"), QStringLiteral("Lobby"),
                                     QStringLiteral("Various")});
    binding->publishTransport(transport(true, false, 5s));
    // Reads the property straight from the bus. dbus-send prints the reply with a header and the
    // value's type, hence the search for "boolean false" within the text.
    const QString canSeek = run(QStringLiteral("dbus-send"),
                                {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                 QStringLiteral("--dest=org.mpris.MediaPlayer2.qavi_test"),
                                 QStringLiteral("/org/mpris/MediaPlayer2"),
                                 QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                                 QStringLiteral("string:org.mpris.MediaPlayer2.Player"), QStringLiteral("string:CanSeek")});
    QVERIFY2(canSeek.contains(QStringLiteral("boolean false")), qPrintable(canSeek));
    run(playerctl, player + QStringList{QStringLiteral("position"), QStringLiteral("40")});
    // Allows time for a seek that should not come. The count stays at 1 from the earlier seek to
    // 30 s.
    QTest::qWait(100);
    QCOMPARE(seeks.size(), std::size_t(1));
    // The service still answers after the refused seek, and with the new item rather than the
    // first track.
    QCOMPARE(run(playerctl, player + QStringList{QStringLiteral("metadata"), QStringLiteral("title")}),
             QStringLiteral("Station hour"));
}

void TestMediaSession::desktopControlsReadTheTrackWhilePlaying()
{
    if (!QDBusConnection::sessionBus().isConnected())
        QSKIP("no session bus (run through scripts/with-test-services)");
    const QString gdbus = QStandardPaths::findExecutable(QStringLiteral("gdbus"));
    if (gdbus.isEmpty())
        QSKIP("gdbus is not installed");

    QaviAudioHandler handler;
    MprisService service(&handler);
    QVERIFY(service.registerOnSessionBus(QStringLiteral("qavi_desktop_test")));
    auto binding = handler.bind(QStringLiteral("legacy-singleton"));
    handler.selectDevice(QStringLiteral("legacy-singleton"));
    // Read the way a desktop shell does: over the bus, through GLib, with the values' types.
    const auto property = [&gdbus](const QString &name) {
        // gdbus prints the reply as a GVariant tuple holding a variant, so true reads as
        // (<true>,). The expected texts below include these brackets.
        return run(gdbus, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                           QStringLiteral("org.mpris.MediaPlayer2.qavi_desktop_test"), QStringLiteral("--object-path"),
                           QStringLiteral("/org/mpris/MediaPlayer2"), QStringLiteral("--method"),
                           QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                           QStringLiteral("org.mpris.MediaPlayer2.Player"), name});
    };

    MediaItem item{QStringLiteral("track-1"), QStringLiteral("Morning Café"), QStringLiteral("Breakfast"),
                   QStringLiteral("The Quiet Band")};
    // MPRIS gives lengths in microseconds as a 64-bit integer: 215500 ms becomes 215500000.
    item.duration = 215500ms;
    item.artUri = QStringLiteral("https://covers.example/track-1.jpg");
    binding->setNowPlaying(item);
    binding->publishTransport(transport(true, true, 12s));
    // While playing, the player can act on pause only; the system must still see a controllable
    // player with a track.
    binding->publishAvailableActions({false, true, true, false});

    // The checks include the printed types, since clients expect an object path for the track id,
    // an int64 for the length and a list of strings for the artist.
    const QString metadata = property(QStringLiteral("Metadata"));
    // A D-Bus object path allows letters, digits and underscores between its slashes, so the
    // hyphen in track-1 cannot appear as it is. The expected path comes from the function the
    // service offers for this.
    QVERIFY2(metadata.contains(u"'mpris:trackid': <objectpath '" + MprisService::trackObjectPath(u"track-1"_qs) + u"'>"),
             qPrintable(metadata));
    QVERIFY2(metadata.contains(u"'mpris:length': <int64 215500000>"_qs), qPrintable(metadata));
    QVERIFY2(metadata.contains(u"'xesam:title': <'Morning Café'>"_qs), qPrintable(metadata));
    QVERIFY2(metadata.contains(u"'xesam:artist': <['The Quiet Band']>"_qs), qPrintable(metadata));
    QVERIFY2(metadata.contains(u"'xesam:album': <'Breakfast'>"_qs), qPrintable(metadata));
    QVERIFY2(metadata.contains(u"'mpris:artUrl': <'https://covers.example/track-1.jpg'>"_qs), qPrintable(metadata));
    QCOMPARE(property(QStringLiteral("PlaybackStatus")), u"(<'Playing'>,)"_qs);
    // The play flag was published as false, yet CanPlay must read true: with a track that can be
    // paused, both properties are offered.
    QCOMPARE(property(QStringLiteral("CanPlay")), u"(<true>,)"_qs);
    QCOMPARE(property(QStringLiteral("CanPause")), u"(<true>,)"_qs);

    const QString playerctl = QStandardPaths::findExecutable(QStringLiteral("playerctl"));
    // This part is an extra check. Without playerctl the test goes on instead of skipping, because
    // the properties were already read through gdbus.
    if (!playerctl.isEmpty()) {
        int exitCode = -1;
        const QString table =
            run(playerctl, {QStringLiteral("-p"), QStringLiteral("qavi_desktop_test"), QStringLiteral("metadata")}, &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(table.contains(u"xesam:title"_qs) && table.contains(u"Morning Café"_qs), qPrintable(table));
        QVERIFY2(table.contains(u"mpris:length"_qs) && table.contains(u"215500000"_qs), qPrintable(table));
    }

    // Paused: the status follows; play and pause stay usable.
    binding->publishTransport(transport(false, true, 13s));
    // The mirror image of the case above: now the pause flag is false and CanPause must still read
    // true.
    binding->publishAvailableActions({true, false, true, false});
    QCOMPARE(property(QStringLiteral("PlaybackStatus")), u"(<'Paused'>,)"_qs);
    QCOMPARE(property(QStringLiteral("CanPlay")), u"(<true>,)"_qs);
    QCOMPARE(property(QStringLiteral("CanPause")), u"(<true>,)"_qs);

    // A track of unknown length and without a cover leaves both out rather than sending a zero.
    binding->setNowPlaying(MediaItem{QStringLiteral("track-2"), QStringLiteral("Noon"), QStringLiteral("Lunch"),
                                     QStringLiteral("Band")});
    const QString bare = property(QStringLiteral("Metadata"));
    QVERIFY2(bare.contains(u"'xesam:title': <'Noon'>"_qs), qPrintable(bare));
    QVERIFY2(!bare.contains(u"mpris:length"_qs) && !bare.contains(u"mpris:artUrl"_qs), qPrintable(bare));

    // Nothing the player can act on (no track settled): neither is offered.
    test::await(binding->dispose());
    QCOMPARE(property(QStringLiteral("CanPlay")), u"(<false>,)"_qs);
    QCOMPARE(property(QStringLiteral("CanPause")), u"(<false>,)"_qs);
}

void TestMediaSession::rootRaisesAndQuitsWhenTheProgramSaysHow_data()
{
    QTest::addColumn<bool>("withActions");
    QTest::newRow("program with a window") << true;
    QTest::newRow("no actions") << false;
}

void TestMediaSession::rootRaisesAndQuitsWhenTheProgramSaysHow()
{
    QFETCH(bool, withActions);
    if (!QDBusConnection::sessionBus().isConnected())
        QSKIP("no session bus (run through scripts/with-test-services)");
    int raises = 0;
    int quits = 0;
    // A default-constructed set holds empty functions, and the service must then report that it
    // can neither raise nor quit.
    MprisRootActions actions;
    if (withActions) {
        actions.raise = [&raises] { ++raises; };
        // Counts the request instead of ending the process, so the test can go on after Quit.
        actions.quit = [&quits] { ++quits; };
    }
    QaviAudioHandler handler;
    MprisService service(&handler, actions);
    QVERIFY(service.registerOnSessionBus(QStringLiteral("qavi_root_test")));
    const QString expected = withActions ? QStringLiteral("boolean true") : QStringLiteral("boolean false");
    for (const QString property : {QStringLiteral("CanRaise"), QStringLiteral("CanQuit")}) {
        const QString answer = run(QStringLiteral("dbus-send"),
                                   {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                    QStringLiteral("--dest=org.mpris.MediaPlayer2.qavi_root_test"),
                                    QStringLiteral("/org/mpris/MediaPlayer2"),
                                    QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                                    QStringLiteral("string:org.mpris.MediaPlayer2"), u"string:" + property});
        QVERIFY2(answer.contains(expected), qPrintable(property + u": " + answer));
    }
    // Both methods are called even when the properties say false: the call must still get a normal
    // reply instead of a D-Bus error.
    for (const QString method : {QStringLiteral("Raise"), QStringLiteral("Quit")}) {
        // dbus-send exits with a nonzero status on an error reply, and -1 remains if it never
        // finishes, so 0 stands for a real answer.
        int status = -1;
        run(QStringLiteral("dbus-send"),
            {QStringLiteral("--session"), QStringLiteral("--print-reply"),
             QStringLiteral("--dest=org.mpris.MediaPlayer2.qavi_root_test"), QStringLiteral("/org/mpris/MediaPlayer2"),
             u"org.mpris.MediaPlayer2." + method},
            &status);
        QCOMPARE(status, 0); // answered at once, whatever the action does afterwards
    }
    if (withActions) {
        // The reply may reach the client before the action has run, so the counters are polled.
        QTRY_COMPARE(raises, 1);
        QTRY_COMPARE(quits, 1);
    } else {
        QCoreApplication::processEvents(); // a queued action would have run by now
        QCOMPARE(raises + quits, 0);
    }
}

QAVI_TEST_GUILESS_MAIN(TestMediaSession)
#include "tst_media_session.moc"
