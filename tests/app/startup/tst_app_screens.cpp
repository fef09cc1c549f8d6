#include "app/scope/device_player.h"
#include "app/scope/device_reporting_runner.h"
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/scope/process_settings.h"
#include "app/startup/presentation/app_pages.h"
#include "app/startup/presentation/app_root.h"
#include "app/startup/presentation/app_shell.h"
#include "app/startup/presentation/device_screens.h"
#include "app/startup/presentation/main_window.h"
#include "core/i18n/locale_controller.h"
#include "core/platform/app_lifecycle.h"
#include "core/router/app_router.h"
#include "core/router/presentation/player_route_overlay.h"
#include "core/router/presentation/router_view.h"
#include "core/router/presentation/shell_frame.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/theme/app_theme.h"
#include "features/player/data/audio/crossfade_enabled_flag.h"
#include "features/player/presentation/audio_output_gate.h"
#include "features/player/presentation/modal_overlay.h"
#include "features/player/presentation/player_bar.h"
#include "features/player/presentation/player_queue_views.h"
#include "features/settings/data/device_logout.h"
#include "features/settings/data/playback_settings.h"
#include "core/storage/pending_device_revoke_store.h"
#include "qavi/music/v1/device.pb.h"
#include "qavi/music/v1/gateway.pb.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "features/settings/data/settings_repository.h"
#include "features/support/domain/support_session_controller.h"
#include "app/scope/device_health.h"
#include "features/settings/presentation/settings_screen.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/settings/presentation/telemetry_consent_gate.h"
#include "features/settings/presentation/telemetry_consent_prompt.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace qavi;

Q_DECLARE_METATYPE(AppLanguage)

namespace {

PairedDeviceInfo pairedDevice()
{
    PairedDeviceInfo device;
    device.deviceId = QStringLiteral("dev-7");
    device.name = QStringLiteral("Front bar");
    device.zoneId = QStringLiteral("zone-1");
    device.zoneName = QStringLiteral("Main room");
    device.status = QStringLiteral("active");
    return device;
}

const QString kRevokePath = QStringLiteral("/qavi.music.v1.DeviceService/RevokeDevice");
const QString kSubscribePath = QStringLiteral("/qavi.music.v1.DeviceGatewayService/Subscribe");
const QString kReconcilePath = QStringLiteral("/qavi.music.v1.DeviceGatewayService/ReconcileSupportSession");
const QString kEndSessionPath = QStringLiteral("/qavi.music.v1.DeviceGatewayService/EndSupportSession");

// The service's view of the device's support session: "ss-1" for "dev-7", active for ten minutes
// with playback control granted; none without `active`.
music::v1::ReconcileSupportSessionResponse reconciliation(UtcTime serverNow, bool active)
{
    music::v1::ReconcileSupportSessionResponse answer;
    *answer.mutable_server_time() = music::v1::toTimestamp(serverNow);
    if (active) {
        music::v1::SupportSession *session = answer.mutable_session();
        session->set_id("ss-1");
        session->set_device_id("dev-7");
        session->set_state(music::v1::SUPPORT_SESSION_STATE_ACTIVE);
        session->add_requested_scopes(music::v1::SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL);
        session->add_approved_scopes(music::v1::SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL);
        *session->mutable_requested_at() = music::v1::toTimestamp(serverNow - std::chrono::seconds(60));
        *session->mutable_approved_at() = music::v1::toTimestamp(serverNow - std::chrono::seconds(30));
        *session->mutable_expires_at() = music::v1::toTimestamp(serverNow + std::chrono::seconds(600));
        session->set_requester_display_name("Support");
    }
    return answer;
}

bool streamOpen(const test::FakeConnectService &service)
{
    for (const auto &stream : service.streams()) {
        if (stream && stream->isOpen())
            return true;
    }
    return false;
}

// Where the first request to `path` came, in the order the service received them; -1 without one.
int firstRequestTo(const test::FakeConnectService &service, const QString &path)
{
    const auto &requests = service.requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].path == path)
            return int(i);
    }
    return -1;
}

// The warnings of the sign-out, each with its failure.
QStringList logoutWarnings(const test::RecordingSink &sink)
{
    QStringList warnings;
    for (const LogRecord &record : sink.records) {
        if (record.tag == u"device.logout" && (record.level == LogLevel::warn || record.level == LogLevel::error))
            warnings.append(record.message + u": " + record.error.value_or(QString()));
    }
    return warnings;
}

// What each step of the device's pages does when called now: its failure ("<no failure>" when it
// succeeded), and whether the dismissal of an issue reached the banner.
QStringList pageStepsNow(const DeviceScreenExtras &extras, const test::RecordingSink &sink)
{
    QStringList outcomes;
    outcomes << u"clear: " + test::failureText([&] { (void)test::await(extras.clearAllAudioData()); });
    outcomes << u"reload: " + test::failureText([&] { test::await(extras.reloadDownloads()); });
    outcomes << u"reports: " + test::failureText([&] { test::await(extras.discardQueuedReports()); });
    outcomes << u"diagnostics: " + test::failureText([&] { test::await(extras.discardQueuedDiagnostics()); });
    const std::size_t before = sink.records.size();
    extras.dismissPlaybackIssue(PlaybackIssueCategory::networkBlocked);
    bool dismissed = false;
    for (std::size_t i = before; i < sink.records.size(); ++i)
        dismissed |= sink.records[i].message.startsWith(u"issue banner dismissed");
    outcomes << (dismissed ? u"dismiss: dismissed"_qs : u"dismiss: nothing"_qs);
    return outcomes;
}

// Each step of the pages of a device whose scope began to end fails with its plain error, and the
// dismissal does nothing.
const QStringList kStepsOfAnEndedDevice{
    QStringLiteral("clear: the device's audio data ended with the device's pairing"),
    QStringLiteral("reload: the downloads list ended with the device's pairing"),
    QStringLiteral("reports: the reporting service is not running"),
    QStringLiteral("diagnostics: the device's health diagnostics ended with the device's pairing"),
    QStringLiteral("dismiss: nothing"),
};

// The program's screens over a paired player whose service is the fake one.
struct App {
    // `prepare` sets the fake service's answers up before anything of the device asks it.
    explicit App(AppLanguage language = AppLanguage::en, const std::function<void(App &)> &prepare = {})
    {
        if (prepare)
            prepare(*this);
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        overrides.player.output.sinkFactory = QStringLiteral("fakesink");
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
        qavi::test::await(process->localeController().setLanguage(language));
        test::await(process->pairedDevices().save(pairedDevice()));
        test::await(process->deviceTokenController().save(QStringLiteral("qdv_token")));
        (void)QTest::qWaitFor([this] { return process->deviceScopes().current() != nullptr; }, 5000);
        // The venue answered the consent prompt before.
        if (DeviceScope *device = process->deviceScopes().current())
            test::await(device->telemetryConsent().setConsent(TelemetryConsent::granted));
        screens = appScreens(*process);
        window.setRoot(root = new AppRoot(*process, nullptr, screens));
    }

    ~App()
    {
        // The device's screens go with the root, before the device scope ends.
        window.setRoot(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test::await(process->deviceScopes().shutdown());
    }

    void showAt(QSize size)
    {
        window.setMinimumSize(1, 1);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    ShellFrame &frame() const { return *root->routerView().shell(); }

    QImage save(const QString &name)
    {
        return test::saveScreenshot(window, name, [this] { return root->routerView().player()->isAnimating(); });
    }

    QTemporaryDir dir;
    test::ManualTime time;
    AppLifecycle lifecycle;
    test::InMemorySecureStore secure;
    test::FakeConnectService service;
    std::unique_ptr<ProcessScope> process;
    AppScreens screens;
    MainWindow window;
    AppRoot *root = nullptr;
};

} // namespace

class TestAppScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void showingTheShellBuildsWhatItShows()
    {
        App app;
        QVERIFY(app.process->deviceScopes().current());
        app.showAt(QSize(1100, 720));
        QVERIFY(app.root->shell().isAttached());
        QVERIFY(app.root->shell().liveStarted());
        ShellFrame &frame = app.frame();
        QVERIFY(qobject_cast<PlayerBar *>(frame.playerBar()));
        QVERIFY(frame.playerBar()->isVisible());
        QVERIFY(qobject_cast<MiniPlayer *>(frame.miniPlayer()));
        QVERIFY(qobject_cast<QueueSidebarPanel *>(frame.queuePanel()));
        QVERIFY(app.root->shell().outputGate());
        // The consent prompt's gate wraps the layout and shows it unchanged.
        auto *consentGate = frame.findChild<TelemetryConsentGate *>();
        QVERIFY(consentGate);
        QVERIFY(consentGate->isAncestorOf(frame.layoutWidget()));
        QVERIFY(frame.layoutWidget()->isVisible());

        // The settings destination is the settings screen over the real controllers.
        QTest::mouseClick(frame.destinationButton(3), Qt::LeftButton);
        QCOMPARE(app.root->router().location(), QStringLiteral("/settings"));
        auto *settings = qobject_cast<SettingsScreen *>(app.root->routerView().currentPage());
        QVERIFY(settings);
        QVERIFY(settings->captions().size() >= 3);
        QVERIFY(settings->signOutButton());

        // The player route is the player's page.
        app.root->router().push(QStringLiteral("/player"));
        QCOMPARE(app.root->routerView().player()->page()->objectName(), QStringLiteral("PlayerRouteFullPage"));
    }

    void theEngineFlagFollowsTheCrossfadeSetting()
    {
        App app;
        ProcessSettings &settings = app.process->settings();
        QCOMPARE(settings.crossfadeFlag().value(), settings.crossfade().enabled().value());
        test::await(settings.crossfade().setEnabled(true));
        QVERIFY(settings.crossfadeFlag().value());
        QVERIFY(settings.crossfadeFlag().reader()());
        test::await(settings.crossfade().setEnabled(false));
        QVERIFY(!settings.crossfadeFlag().value());
        // The player's quality readers see what the settings stored.
        test::await(settings.streamQuality().setQuality(AudioQuality::lossless));
        QCOMPARE(settings.streamQuality().reader()(), AudioQuality::lossless);
    }

    void signingOutReturnsToSignInAndDropsTheDevicesScreens()
    {
        App app;
        app.showAt(QSize(1100, 720));
        app.root->router().goBranch(3);
        QPointer<QWidget> settings = app.root->routerView().currentPage();
        QVERIFY(qobject_cast<SettingsScreen *>(settings.data()));
        test::await(app.process->deviceTokenController().clear());
        QTRY_COMPARE_WITH_TIMEOUT(app.process->deviceScopes().current(), nullptr, 5000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!settings);
        QVERIFY(!app.root->shell().isAttached());
        QCOMPARE(app.frame().playerBar(), nullptr);
        QCOMPARE(app.root->routerView().currentPage()->objectName(), QStringLiteral("LoginScreen"));
    }

    void signingOutRevokesTheDeviceWithItsOwnToken()
    {
        const QString revoke = QStringLiteral("/qavi.music.v1.DeviceService/RevokeDevice");
        App app;
        app.service.setDefault(revoke, test::FakeReply::message(music::v1::RevokeDeviceResponse()));
        app.showAt(QSize(1100, 720));
        DeviceScreens *own = app.screens.deviceScreens();
        QVERIFY(own);
        QVERIFY(test::await(own->logout().signOut()));
        const auto requests = app.service.requestsTo(revoke);
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests.front().header("authorization"), QByteArray("Device qdv_token"));
        // Nothing waits for a retry, and the app is back at sign-in.
        QVERIFY(test::await(app.process->settings().pendingRevokes().readAll()).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(app.process->deviceScopes().current(), nullptr, 5000);
        QCOMPARE(app.root->routerView().currentPage()->objectName(), QStringLiteral("LoginScreen"));
        QCOMPARE(app.screens.deviceScreens(), nullptr);
    }

    // The revoke outlives its 5 s limit: the sign-out goes on, the device scope and its transports
    // are gone, and then the service refuses the old token. The late answer must reach only what
    // the call owns, and must not clear the token of a pairing made meanwhile.
    void aRevokeAnsweredAfterItsLimitTouchesNothingOfTheEndedDevice()
    {
        const QString revoke = QStringLiteral("/qavi.music.v1.DeviceService/RevokeDevice");
        constexpr int kLateMs = 4000;
        App app;
        app.service.setDefault(
            revoke, test::FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("device revoked")).withDelay(kLateMs));
        DeviceScreens *own = app.screens.deviceScreens();
        QVERIFY(own);
        QElapsedTimer sent;
        test::TaskProbe<bool> signingOut(own->logout().signOut());
        QTRY_COMPARE_WITH_TIMEOUT(app.service.requestsTo(revoke).size(), std::size_t(1), 5000);
        sent.start();
        // 6 s on the player's clock: past the limit, while the answer is still on its way.
        app.time.advance(std::chrono::seconds(6));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                app.time.advance(std::chrono::seconds(1));
                return signingOut.done();
            }(),
            5000);
        QVERIFY(sent.elapsed() < kLateMs);
        QVERIFY(signingOut.succeeded());
        QCOMPARE(*signingOut.value(), false);
        QTRY_COMPARE_WITH_TIMEOUT(app.process->deviceScopes().current(), nullptr, 5000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Paired again before the late answer arrives.
        test::await(app.process->deviceTokenController().save(QStringLiteral("qdv_next")));
        QTest::qWait(int(kLateMs - sent.elapsed()) + 300);
        QCoreApplication::processEvents();
        QCOMPARE(app.process->deviceTokenController().currentToken(), std::optional<QString>(QStringLiteral("qdv_next")));
    }

    // Reports queued under this pairing must not be left behind silently when reporting is not
    // running at sign-out: the sign-out waits for it and says so when there is none.
    void signingOutWithoutRunningReportingSaysTheReportsStayed()
    {
        App app;
        test::RecordingSink sink;
        app.process->logger().addSink(&sink);
        app.service.setDefault(QStringLiteral("/qavi.music.v1.DeviceService/RevokeDevice"),
                               test::FakeReply::message(music::v1::RevokeDeviceResponse()));
        DeviceScope *scope = app.process->deviceScopes().current();
        QVERIFY(scope);
        test::await(scope->reporting().shutdown());
        DeviceScreens *own = app.screens.deviceScreens();
        QVERIFY(own);
        QVERIFY(test::await(own->logout().signOut()));
        app.process->logger().removeSink(&sink);
        QStringList warnings;
        for (const LogRecord &record : sink.records) {
            if (record.tag == u"device.logout" && record.level == LogLevel::warn)
                warnings.append(record.message);
        }
        QCOMPARE(warnings, QStringList{QStringLiteral("queued reports of the signed-out pairing were not cleared")});
    }

    // The service refuses the token as soon as it revoked the device, as a real one does: the
    // gateway stream ends "unauthenticated" while the revoke's answer is still on its way, and the
    // device's transport clears the token. The sign-out still runs its later steps on the device's
    // live services (the reports and the diagnostics of the pairing go), a support session has
    // ended before the revoke while the token was accepted, and only then does the scope end.
    void signingOutWhileTheServiceRefusesTheRevokedToken_data()
    {
        QTest::addColumn<bool>("supportSession");
        QTest::newRow("support session active") << true;
        QTest::newRow("no support session") << false;
    }
    void signingOutWhileTheServiceRefusesTheRevokedToken()
    {
        QFETCH(bool, supportSession);
        App app(AppLanguage::en, [supportSession](App &app) {
            app.service.setDefault(kSubscribePath, test::FakeReply::stream(
                                                       {{0, test::envelopeOf(music::v1::SubscribeResponse())}}, true));
            app.service.setDefault(kReconcilePath,
                                   test::FakeReply::message(reconciliation(app.time.utcNow(), supportSession)));
            music::v1::EndSupportSessionResponse ended;
            *ended.mutable_session() = reconciliation(app.time.utcNow(), true).session();
            ended.mutable_session()->set_state(music::v1::SUPPORT_SESSION_STATE_ENDED);
            ended.mutable_session()->set_end_reason(music::v1::SUPPORT_SESSION_END_REASON_DEVICE_UNPAIRED);
            app.service.setDefault(kEndSessionPath, test::FakeReply::message(ended));
            test::FakeConnectService *service = &app.service;
            app.service.setResponder(kRevokePath, [service](const test::RecordedRequest &) {
                for (const auto &stream : service->streams()) {
                    if (stream && stream->isOpen())
                        stream->finish(
                            test::endStreamErrorJson(ConnectCode::unauthenticated, QStringLiteral("device revoked")));
                }
                return test::FakeReply::message(music::v1::RevokeDeviceResponse()).withDelay(300);
            });
        });
        test::RecordingSink sink;
        app.process->logger().addSink(&sink);
        const auto unhook = qScopeGuard([&] { app.process->logger().removeSink(&sink); });
        app.showAt(QSize(1100, 720));
        DeviceScope *device = app.process->deviceScopes().current();
        QVERIFY(device);
        QTRY_VERIFY_WITH_TIMEOUT(streamOpen(app.service), 5000);
        // Consent is granted: the diagnostics coordinator runs, and the sign-out releases its pairing.
        QTRY_VERIFY_WITH_TIMEOUT(device->health().coordinator() != nullptr, 10000);
        if (supportSession)
            QTRY_COMPARE_WITH_TIMEOUT(device->supportSessions().state().phase, SupportSessionPhase::active, 5000);

        app.root->router().goBranch(3);
        auto *settings = qobject_cast<SettingsScreen *>(app.root->routerView().currentPage());
        QVERIFY(settings);
        QTest::mouseClick(settings->signOutButton(), Qt::LeftButton);

        QTRY_COMPARE_WITH_TIMEOUT(app.process->deviceScopes().current(), nullptr, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(app.process->pairedDevices().current(), std::nullopt, 5000);
        QCOMPARE(app.process->deviceTokenController().currentToken(), std::nullopt);
        QCOMPARE(app.root->routerView().currentPage()->objectName(), QStringLiteral("LoginScreen"));
        QCOMPARE(SettingsRepositoryImpl::instance().readTelemetryConsent(app.process->preferences(), QStringLiteral("dev-7")),
                 TelemetryConsent::unset);
        app.process->logger().removeSink(&sink);
        QStringList warnings;
        for (const LogRecord &record : sink.records) {
            if (record.tag == u"device.logout" && (record.level == LogLevel::warn || record.level == LogLevel::error))
                warnings.append(record.message + u": " + record.error.value_or(QString()));
        }
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));

        const int revoked = firstRequestTo(app.service, kRevokePath);
        QVERIFY(revoked >= 0);
        const auto ends = app.service.requestsTo(kEndSessionPath);
        if (!supportSession) {
            QVERIFY(ends.empty());
            return;
        }
        // Told once, before the revoke, with the device's own token; nothing later ends it again.
        QCOMPARE(ends.size(), std::size_t(1));
        QVERIFY(firstRequestTo(app.service, kEndSessionPath) < revoked);
        QCOMPARE(ends.front().header("authorization"), QByteArray("Device qdv_token"));
        music::v1::EndSupportSessionRequest end;
        QVERIFY(end.ParseFromString(ends.front().message().toStdString()));
        QCOMPARE(end.session_id(), std::string("ss-1"));
        QCOMPARE(end.reason(), music::v1::SUPPORT_SESSION_END_REASON_DEVICE_UNPAIRED);
    }

    // The device's scope began to end (its pairing's playback was released, as a cleared token
    // does first) while its pages still hold their steps: each step of the pages fails with its
    // plain error, and a sign-out skips each step that would reach the device's services, with its
    // warning, and still runs to its end. Once the scope is gone, the steps still reach nothing.
    void stepsOfADeviceReleasedForUnpairReachNothingOfIt()
    {
        App app;
        app.service.setDefault(kRevokePath, test::FakeReply::message(music::v1::RevokeDeviceResponse()));
        test::RecordingSink sink;
        app.process->logger().addSink(&sink);
        const auto unhook = qScopeGuard([&] { app.process->logger().removeSink(&sink); });
        DeviceScope *device = app.process->deviceScopes().current();
        QVERIFY(device);
        QTRY_VERIFY_WITH_TIMEOUT(device->player().audioEngine() != nullptr, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(device->health().coordinator() != nullptr, 10000);
        DeviceScreens *own = app.screens.deviceScreens();
        QVERIFY(own);
        const DeviceScreenExtras extras = own->extras();
        // Each step works while the scope lives.
        QCOMPARE(pageStepsNow(extras, sink),
                 (QStringList{u"clear: <no failure>"_qs, u"reload: <no failure>"_qs, u"reports: <no failure>"_qs,
                              u"diagnostics: <no failure>"_qs, u"dismiss: dismissed"_qs}));

        test::await(device->releaseForUnpair());
        QVERIFY(device->life().expired());
        QCOMPARE(pageStepsNow(extras, sink), kStepsOfAnEndedDevice);

        QVERIFY(test::await(own->logout().signOut()));
        QCOMPARE(logoutWarnings(sink),
                 (QStringList{
                     u"playback slot was not released before sign-out: the device's player ended with the device's pairing"_qs,
                     u"support session was not ended before sign-out: the device's support session ended with the device's pairing"_qs,
                     u"queued reports of the signed-out pairing were not cleared: the reporting service is not running"_qs,
                     u"queued health diagnostics of the signed-out pairing were not cleared: the device's health diagnostics ended with the device's pairing"_qs}));
        QCOMPARE(app.service.requestsTo(kRevokePath).size(), std::size_t(1));
        QCOMPARE(app.process->deviceTokenController().currentToken(), std::nullopt);
        QTRY_COMPARE_WITH_TIMEOUT(app.process->deviceScopes().current(), nullptr, 5000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(pageStepsNow(extras, sink), kStepsOfAnEndedDevice);
    }

    // The process shuts its device scope down while a sign-out waits for a revoke that never
    // answers (the process's end does not wait for the sign-out): once the revoke's limit passes,
    // the sign-out's later steps find the scope gone, skip with their warnings, and the sign-out
    // ends with the revoke left for a retry. The pages' steps then reach nothing either.
    void aSignOutOutlivedByItsDeviceScopeReachesNothingOfIt()
    {
        App app;
        app.service.setDefault(kRevokePath,
                               test::FakeReply::message(music::v1::RevokeDeviceResponse()).withDelay(3600 * 1000));
        test::RecordingSink sink;
        app.process->logger().addSink(&sink);
        const auto unhook = qScopeGuard([&] { app.process->logger().removeSink(&sink); });
        DeviceScope *device = app.process->deviceScopes().current();
        QVERIFY(device);
        QTRY_VERIFY_WITH_TIMEOUT(device->health().coordinator() != nullptr, 10000);
        DeviceScreens *own = app.screens.deviceScreens();
        QVERIFY(own);
        const DeviceScreenExtras extras = own->extras();

        test::TaskProbe<bool> signingOut(own->logout().signOut());
        QTRY_COMPARE_WITH_TIMEOUT(app.service.requestsTo(kRevokePath).size(), std::size_t(1), 5000);
        // The scope begins to end at once, while it is still there.
        const std::weak_ptr<const void> life = device->life();
        test::TaskProbe<> ending(app.process->deviceScopes().shutdown());
        QVERIFY(life.expired());
        QCOMPARE(app.process->deviceScopes().current(), device);
        QVERIFY(ending.waitDone(std::chrono::seconds(10)));
        QVERIFY(ending.succeeded());
        QCOMPARE(app.process->deviceScopes().current(), nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!signingOut.done());

        // Past the revoke's limit on the player's clock.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                app.time.advance(std::chrono::seconds(1));
                return signingOut.done();
            }(),
            10000);
        QVERIFY(signingOut.succeeded());
        QCOMPARE(*signingOut.value(), false);
        QCOMPARE(logoutWarnings(sink),
                 (QStringList{
                     u"queued reports of the signed-out pairing were not cleared: the reporting service is not running"_qs,
                     u"queued health diagnostics of the signed-out pairing were not cleared: the device's health diagnostics ended with the device's pairing"_qs}));
        QCOMPARE(app.process->deviceTokenController().currentToken(), std::nullopt);
        QCOMPARE(test::await(app.process->settings().pendingRevokes().readAll()).size(), qsizetype(1));
        QCOMPARE(pageStepsNow(extras, sink), kStepsOfAnEndedDevice);
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<int>("width");
        for (const auto language : {AppLanguage::vi, AppLanguage::en}) {
            for (const int width : {599, 800, 1024, 1400})
                QTest::addRow("%s-%d", qPrintable(languageCode(language)), width) << language << width;
        }
    }

    void screenshots()
    {
        QFETCH(AppLanguage, language);
        QFETCH(int, width);
        App app(language);
        app.showAt(QSize(width, 800));
        const QString suffix = languageCode(language) + u'-' + QString::number(width);
        QCOMPARE(app.frame().isWide(), width >= 600);
        QCOMPARE(app.save(u"app-shell-" + suffix).size(), QSize(width, 800));
        app.root->router().goBranch(3);
        auto *settings = qobject_cast<SettingsScreen *>(app.root->routerView().currentPage());
        QVERIFY(settings);
        QCOMPARE(app.save(u"app-settings-" + suffix).size(), QSize(width, 800));
        // The diagnostics section of the paired device: the consent, the error report and support.
        auto *scroll = settings->findChild<QScrollArea *>();
        QVERIFY(scroll);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QCOMPARE(app.save(u"app-settings-end-" + suffix).size(), QSize(width, 800));
    }
};

QAVI_TEST_THEMED_MAIN(TestAppScreens)

#include "tst_app_screens.moc"
