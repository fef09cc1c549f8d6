// The paired device obeys the service end to end: commands pushed on the gateway stream of the fake
// service on 127.0.0.1 reach the device scope's real player over real HTTP, and what the player
// then does comes back as published device states; support's commands run only under the lease of
// a session that the service confirmed.

#include "app/scope/device_player.h"
#include "app/scope/device_programme.h"
#include "app/scope/device_remote_control.h"
#include "app/scope/device_support.h"
#include "core/async/spawn.h"
#include "device_scope_rig.h"
#include "support/task_probe.h"
#include "core/storage/preferences_store.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "app/scope/device_health.h"
#include "app/scope/device_playback_care.h"
#include "features/health/data/health_queue.h"
#include "features/health/presentation/diagnostics_controllers.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/device_control/data/device_control.h"
#include "features/downloads/data/downloads_controller.h"
#include "features/player/data/health/playback_issue_display_controller.h"
#include "features/device_control/data/live_log_session.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/gateway/data/gateway_client.h"
#include "features/player/data/audio/playback_engine.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/session/playback_pairing_hooks.h"
#include "features/player/data/volume/volume_controller.h"
#include "features/schedule/data/local_schedule_evaluator.h"
#include "features/station/data/station_playback_controller.h"
#include "features/station/data/station_playback_prefetch_controller.h"
#include "features/support/domain/support_playback_lifecycle.h"
#include "features/support/domain/support_session_controller.h"
#include "features/support/data/shared_prefs_support_playback_snapshot_store.h"
#include "qavi/music/v1/analytics.pb.h"
#include "qavi/music/v1/channel.pb.h"
#include "qavi/music/v1/gateway.pb.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;
namespace v1 = qavi::music::v1;

namespace {

const QString kPublishState = QStringLiteral("/qavi.music.v1.DeviceGatewayService/PublishState");
const QString kReconcile = QStringLiteral("/qavi.music.v1.DeviceGatewayService/ReconcileSupportSession");
const QString kCommandResult = QStringLiteral("/qavi.music.v1.DeviceGatewayService/PublishCommandResult");
const QString kEndSession = QStringLiteral("/qavi.music.v1.DeviceGatewayService/EndSupportSession");
const QString kGetSession = QStringLiteral("/qavi.music.v1.DeviceGatewayService/GetSupportSession");
const QString kGetChannel = QStringLiteral("/qavi.music.v1.ChannelService/GetChannel");
const QString kHealthRun = QStringLiteral("/qavi.music.v1.ReportingService/ReportHealthDiagnosticRun");
const QString kBundle = QStringLiteral("/qavi.music.v1.ReportingService/UploadDiagnosticsBundle");

template<typename Message>
Message parsed(const RecordedRequest &request)
{
    Message message;
    message.ParseFromString(request.message().toStdString());
    return message;
}

// Every device state the service received so far, oldest first.
std::vector<v1::DeviceState> publishedStates(const FakeConnectService &service)
{
    std::vector<v1::DeviceState> states;
    for (const auto &request : service.requestsTo(kPublishState))
        states.push_back(parsed<v1::PublishStateRequest>(request).state());
    return states;
}

std::optional<v1::DeviceState> lastPublished(const FakeConnectService &service)
{
    auto states = publishedStates(service);
    if (states.empty())
        return std::nullopt;
    return states.back();
}

std::vector<v1::CommandResult> commandResults(const FakeConnectService &service)
{
    std::vector<v1::CommandResult> results;
    for (const auto &request : service.requestsTo(kCommandResult))
        results.push_back(parsed<v1::PublishCommandResultRequest>(request).result());
    return results;
}

v1::SubscribeResponse frame(v1::DeviceCommand command)
{
    v1::SubscribeResponse response;
    *response.mutable_command() = std::move(command);
    return response;
}

v1::DeviceCommand direct(v1::CommandType type, const std::string &id)
{
    v1::DeviceCommand command;
    command.set_type(type);
    command.set_command_id(id);
    command.set_origin(v1::COMMAND_ORIGIN_CUSTOMER_ADMIN);
    return command;
}

// A command of support for this process within session "ss-1", issued now for ten minutes (longer
// than any wait below lets virtual time run, however slowly the build answers), under the scope it
// needs.
v1::DeviceCommand fromSupport(v1::CommandType type, const std::string &id, const QString &clientInstanceId,
                              UtcTime now, v1::SupportSessionScope scope = v1::SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL)
{
    v1::DeviceCommand command = direct(type, id);
    command.set_origin(v1::COMMAND_ORIGIN_QAVI_SUPPORT);
    command.set_support_session_id("ss-1");
    command.set_target_client_instance_id(clientInstanceId.toStdString());
    *command.mutable_issued_at() = v1::toTimestamp(now);
    *command.mutable_expires_at() = v1::toTimestamp(now + 600s);
    command.add_requested_support_scopes(scope);
    return command;
}

// The service's view of the device's support session: "ss-1" for "dev-1", active for ten minutes,
// with playback control and live logs granted (and diagnostics with `diagnostics`); none without
// `active`.
v1::ReconcileSupportSessionResponse reconciliation(UtcTime serverNow, bool active, bool diagnostics = false)
{
    v1::ReconcileSupportSessionResponse answer;
    *answer.mutable_server_time() = v1::toTimestamp(serverNow);
    if (active) {
        v1::SupportSession *session = answer.mutable_session();
        session->set_id("ss-1");
        session->set_device_id("dev-1");
        session->set_state(v1::SUPPORT_SESSION_STATE_ACTIVE);
        for (const auto scope : {v1::SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL, v1::SUPPORT_SESSION_SCOPE_LIVE_LOGS}) {
            session->add_requested_scopes(scope);
            session->add_approved_scopes(scope);
        }
        if (diagnostics) {
            session->add_requested_scopes(v1::SUPPORT_SESSION_SCOPE_DIAGNOSTICS);
            session->add_approved_scopes(v1::SUPPORT_SESSION_SCOPE_DIAGNOSTICS);
        }
        *session->mutable_requested_at() = v1::toTimestamp(serverNow - 60s);
        *session->mutable_approved_at() = v1::toTimestamp(serverNow - 30s);
        *session->mutable_expires_at() = v1::toTimestamp(serverNow + 600s);
        session->set_requester_display_name("Support");
    }
    return answer;
}

// The service's answer to the device fetching session "ss-1" that the venue approved (as a
// reconciliation would report it active), granting `scopes`.
v1::GetSupportSessionResponse approvedSession(UtcTime serverNow)
{
    v1::GetSupportSessionResponse answer;
    *answer.mutable_session() = reconciliation(serverNow, true).session();
    answer.mutable_session()->set_state(v1::SUPPORT_SESSION_STATE_APPROVED);
    return answer;
}

// Channel "ch-x" with two tracks, as the channel service answers it.
v1::GetChannelResponse channelX()
{
    v1::GetChannelResponse response;
    response.mutable_channel()->set_id("ch-x");
    response.mutable_channel()->set_name("Channel X");
    for (const char *id : {"x1", "x2"}) {
        v1::Track *track = response.add_tracks();
        track->set_id(id);
        track->set_title(std::string("Track ") + id);
        track->set_artist("Artist");
        track->set_duration_ms(180000);
    }
    return response;
}

// A paired device that listens on an open gateway stream and plays three tracks (their bodies never
// come, so the player stays on what it was told).
struct Rig {
    Player player;
    DeviceScope *scope = nullptr;
    QPointer<FakeStream> stream;

    explicit Rig(std::optional<bool> supportSessionActive = std::nullopt, bool diagnosticsGranted = false)
    {
        player.grantSlotsAndHoldStreams();
        player.service.setDefault(kSubscribe, FakeReply::stream({}, true));
        player.service.setDefault(kGetChannel, FakeReply::message(channelX()));
        if (supportSessionActive)
            player.service.setDefault(kReconcile, FakeReply::message(reconciliation(
                                                      player.time.utcNow(), *supportSessionActive, diagnosticsGranted)));
        // The service takes every run and names it back.
        player.service.setResponder(kHealthRun, [](const RecordedRequest &request) {
            v1::ReportHealthDiagnosticRunRequest asked;
            asked.ParseFromString(request.message().toStdString());
            v1::ReportHealthDiagnosticRunResponse answer;
            answer.set_run_id(asked.run().run_id());
            return FakeReply::message(answer);
        });
        v1::UploadDiagnosticsBundleResponse bundle;
        bundle.set_bundle_id("bundle-1");
        player.service.setDefault(kBundle, FakeReply::message(bundle));
    }

    // With `play`, the three tracks are playing before it returns.
    bool start(bool play = true)
    {
        scope = player.pair(QStringLiteral("dev-1"));
        if (!scope)
            return false;
        if (!QTest::qWaitFor([&] { return scope->player().audioEngine() != nullptr; }, 10000))
            return false;
        if (!QTest::qWaitFor([&] { return !player.service.streams().empty(); }, 5000))
            return false;
        stream = player.service.streams().front();
        if (!play)
            return true;
        auto &controller = scope->player().nowPlaying();
        spawn(controller.applyContext(threeTracks(), std::nullopt, PlaybackIntent::playing), u"test"_qs);
        return QTest::qWaitFor(
            [&] { return controller.settled() && controller.settled()->intent == PlaybackIntent::playing; }, 5000);
    }

    void push(v1::DeviceCommand command) { stream->send(envelopeOf(frame(std::move(command)))); }
    NowPlayingController &controller() const { return scope->player().nowPlaying(); }

    void shutdown() { await(player.process->deviceScopes().shutdown()); }

    // Lets virtual time run a second at a time (a diagnostic run's steps are bounded on it) until
    // `done`, at most two minutes of it.
    template<typename Done>
    bool advanceUntil(Done done)
    {
        for (int second = 0; second < 120; ++second) {
            if (QTest::qWaitFor(done, 50))
                return true;
            player.time.advance(1s);
        }
        return done();
    }
};

std::vector<v1::HealthDiagnosticRun> reportedRuns(const FakeConnectService &service)
{
    std::vector<v1::HealthDiagnosticRun> runs;
    for (const auto &request : service.requestsTo(kHealthRun))
        runs.push_back(parsed<v1::ReportHealthDiagnosticRunRequest>(request).run());
    return runs;
}

} // namespace

class TestDeviceRemoteControl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Pause, then volume 40, then channel X, each pushed by the service on the gateway stream:
    // each is applied to the player and published, the volume only after its debounce.
    void followsTheServicesCommandsEndToEnd()
    {
        Rig rig;
        QVERIFY(rig.start());
        QTRY_VERIFY_WITH_TIMEOUT(lastPublished(rig.player.service) && lastPublished(rig.player.service)->playing(),
                                 5000);
        const auto first = *lastPublished(rig.player.service);
        QCOMPARE(first.channel_id(), std::string("ch-1"));
        QCOMPARE(first.client_instance_id(), rig.scope->gateway().clientInstanceId().toStdString());
        QVERIFY(first.supports_support_sessions());
        QCOMPARE(first.support_session_state(), v1::SUPPORT_SESSION_STATE_ENDED);

        rig.push(direct(v1::COMMAND_TYPE_PAUSE, "c-pause"));
        QTRY_VERIFY_WITH_TIMEOUT(!lastPublished(rig.player.service)->playing(), 5000);
        QCOMPARE(rig.controller().settled()->intent, PlaybackIntent::paused);
        QCOMPARE(lastPublished(rig.player.service)->track_id(), std::string("t1"));

        // The volume is applied at once, and the command's own publication check carries it.
        DeviceControl &control = rig.scope->remoteControl().control();
        v1::DeviceCommand volume = direct(v1::COMMAND_TYPE_SET_VOLUME, "c-volume");
        volume.set_volume(40);
        rig.push(volume);
        QTRY_COMPARE_WITH_TIMEOUT(lastPublished(rig.player.service)->volume(), 40, 5000);
        QCOMPARE(qRound(rig.scope->player().audioEngine()->volume() * 100), 40);
        // Its settling check 500 ms later finds nothing new to publish.
        const std::size_t afterCommand = publishedStates(rig.player.service).size();
        rig.player.time.advance(500ms);
        QTest::qWait(50);
        QCOMPARE(publishedStates(rig.player.service).size(), afterCommand);

        // Volume changes on the device (a slider drag) are published once, 500 ms after the last.
        rig.scope->player().volume().setPercent(60);
        rig.player.time.advance(300ms);
        rig.scope->player().volume().setPercent(55);
        rig.player.time.advance(499ms);
        QCOMPARE(control.lastPublished()->volume(), 40);
        rig.player.time.advance(1ms);
        QCOMPARE(control.lastPublished()->volume(), 55);
        QTRY_COMPARE_WITH_TIMEOUT(lastPublished(rig.player.service)->volume(), 55, 5000);
        QCOMPARE(publishedStates(rig.player.service).size(), afterCommand + 1);

        v1::DeviceCommand channel = direct(v1::COMMAND_TYPE_SET_CHANNEL, "c-channel");
        channel.set_channel_id("ch-x");
        rig.push(channel);
        QTRY_COMPARE_WITH_TIMEOUT(lastPublished(rig.player.service)->channel_id(), std::string("ch-x"), 5000);
        QCOMPARE(rig.controller().currentChannelId(), QStringLiteral("ch-x"));
        const auto asked = rig.player.service.requestsTo(kGetChannel);
        QCOMPARE(asked.size(), std::size_t(1));
        QCOMPARE(parsed<v1::GetChannelRequest>(asked.front()).channel_id(), std::string("ch-x"));
        QCOMPARE(lastPublished(rig.player.service)->volume(), 55);

        rig.shutdown();
    }

    // Support's playback command runs under the lease of a session that the service confirmed:
    // it is applied, answered as applied at the service's time, and the state names the session.
    // The venue's first local action then ends the session as a local override before it runs.
    void executesSupportCommandsUnderALease()
    {
        Rig rig(true);
        QVERIFY(rig.start());
        SupportSessionController &sessions = rig.scope->supportSessions();
        QTRY_VERIFY_WITH_TIMEOUT(sessions.state().lease.has_value(), 5000);
        QCOMPARE(sessions.state().phase, SupportSessionPhase::active);
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->remoteControl().control().isReconciled(), 5000);
        // The schedule stays out of support's way while it holds the player.
        QVERIFY(rig.scope->supportLifecycle().holdsSchedule());
        QVERIFY(rig.scope->programme().scheduleEvaluator().supportHold());
        QTRY_COMPARE_WITH_TIMEOUT(lastPublished(rig.player.service)->active_support_session_id(), std::string("ss-1"),
                                  5000);
        QCOMPARE(lastPublished(rig.player.service)->support_session_state(), v1::SUPPORT_SESSION_STATE_ACTIVE);

        const QString instance = rig.scope->gateway().clientInstanceId();
        rig.push(fromSupport(v1::COMMAND_TYPE_PAUSE, "sc-1", instance, rig.player.time.utcNow()));
        QTRY_COMPARE_WITH_TIMEOUT(commandResults(rig.player.service).size(), std::size_t(1), 5000);
        const v1::CommandResult result = commandResults(rig.player.service).front();
        QCOMPARE(result.command_id(), std::string("sc-1"));
        QCOMPARE(result.status(), v1::COMMAND_RESULT_STATUS_APPLIED);
        QCOMPARE(result.reason(), v1::COMMAND_RESULT_REASON_NONE);
        QCOMPARE(result.support_session_id(), std::string("ss-1"));
        QCOMPARE(v1::fromTimestamp(result.applied_at()), rig.player.time.utcNow());
        QCOMPARE(rig.controller().settled()->intent, PlaybackIntent::paused);

        // A live log for the session runs while the lease grants it.
        v1::DeviceCommand live = fromSupport(v1::COMMAND_TYPE_SET_LIVE_LOG, "sc-2", instance, rig.player.time.utcNow(),
                                            v1::SUPPORT_SESSION_SCOPE_LIVE_LOGS);
        live.set_live_log_seconds(60);
        rig.push(live);
        QTRY_COMPARE_WITH_TIMEOUT(commandResults(rig.player.service).size(), std::size_t(2), 5000);
        QCOMPARE(int(commandResults(rig.player.service).back().reason()), int(v1::COMMAND_RESULT_REASON_NONE));
        QCOMPARE(commandResults(rig.player.service).back().status(), v1::COMMAND_RESULT_STATUS_APPLIED);
        QVERIFY(rig.scope->remoteControl().liveLog().isTemporarySession(QStringLiteral("ss-1")));

        // The venue presses play on screen: support's hold ends first, then the action runs.
        rig.player.service.setDefault(kEndSession, FakeReply::message(v1::EndSupportSessionResponse()));
        auto &controller = rig.controller();
        await(rig.scope->remoteControl().localActions().run([&controller]() -> Task<> {
            controller.resume();
            co_return;
        }));
        QCOMPARE(sessions.state().phase, SupportSessionPhase::ended);
        QVERIFY(!sessions.state().lease);
        QCOMPARE(controller.settled()->intent, PlaybackIntent::playing);
        QTRY_COMPARE_WITH_TIMEOUT(rig.player.service.requestsTo(kEndSession).size(), std::size_t(1), 5000);
        QCOMPARE(parsed<v1::EndSupportSessionRequest>(rig.player.service.requestsTo(kEndSession).front()).reason(),
                 v1::SUPPORT_SESSION_END_REASON_LOCAL_OVERRIDE);
        QVERIFY(!rig.scope->programme().scheduleEvaluator().supportHold());
        // The session's live log ended with its lease.
        QVERIFY(!rig.scope->remoteControl().liveLog().isTemporarySession(QStringLiteral("ss-1")));

        rig.shutdown();
    }

    // Without a session that the service confirmed (none, or no answer at all) support's command
    // is refused and answered, and the player is left alone.
    void refusesSupportCommandsWithoutALease_data()
    {
        QTest::addColumn<bool>("serviceAnswers");
        QTest::addColumn<int>("reason");
        QTest::newRow("no session") << true << int(v1::COMMAND_RESULT_REASON_SESSION_MISSING);
        // Without the service's clock no lease can be checked.
        QTest::newRow("no answer") << false << int(v1::COMMAND_RESULT_REASON_SESSION_EXPIRED);
    }
    void refusesSupportCommandsWithoutALease()
    {
        QFETCH(bool, serviceAnswers);
        QFETCH(int, reason);
        Rig rig(serviceAnswers ? std::optional<bool>(false) : std::nullopt);
        QVERIFY(rig.start());
        if (serviceAnswers)
            QTRY_VERIFY_WITH_TIMEOUT(rig.scope->remoteControl().control().isReconciled(), 5000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(!rig.player.service.requestsTo(kReconcile).empty(), 5000);
        QVERIFY(!rig.scope->supportSessions().state().lease);

        rig.push(fromSupport(v1::COMMAND_TYPE_PAUSE, "sc-1", rig.scope->gateway().clientInstanceId(),
                             rig.player.time.utcNow()));
        QTRY_COMPARE_WITH_TIMEOUT(commandResults(rig.player.service).size(), std::size_t(1), 5000);
        const v1::CommandResult result = commandResults(rig.player.service).front();
        QCOMPARE(result.command_id(), std::string("sc-1"));
        QCOMPARE(result.status(), v1::COMMAND_RESULT_STATUS_REJECTED);
        QCOMPARE(int(result.reason()), reason);
        QCOMPARE(rig.controller().settled()->intent, PlaybackIntent::playing);

        // Without a session holding the player, a local action runs at once and tells no one.
        auto &controller = rig.controller();
        await(rig.scope->remoteControl().localActions().run([&controller]() -> Task<> {
            controller.pause();
            co_return;
        }));
        QCOMPARE(controller.settled()->intent, PlaybackIntent::paused);
        QVERIFY(rig.player.service.requestsTo(kEndSession).empty());

        rig.shutdown();
    }

    // Clearing all audio data while support holds the player ends the session as a local override
    // first, empties the device, and leaves everything open again.
    void clearsAudioDataUnderASupportSession()
    {
        Rig rig(true);
        rig.player.service.setDefault(kEndSession, FakeReply::message(v1::EndSupportSessionResponse()));
        QVERIFY(rig.start(false));
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->supportSessions().state().lease.has_value(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.scope->downloads().state().value().hasData(), true, 5000);
        QVERIFY(rig.scope->downloads().currentList().isEmpty());

        AudioDataClearResult result;
        try {
            result = await(rig.scope->audioDataClear().clear());
        } catch (const AudioDataClearException &failed) {
            result = failed.result();
        }
        QCOMPARE(result.generation, 1);
        for (const auto &failure : result.failures)
            qWarning() << failure.toString();
        QVERIFY(result.failures.isEmpty());
        QCOMPARE(rig.scope->supportSessions().state().phase, SupportSessionPhase::ended);
        QTRY_COMPARE_WITH_TIMEOUT(rig.player.service.requestsTo(kEndSession).size(), std::size_t(1), 5000);
        QCOMPARE(parsed<v1::EndSupportSessionRequest>(rig.player.service.requestsTo(kEndSession).front()).reason(),
                 v1::SUPPORT_SESSION_END_REASON_LOCAL_OVERRIDE);
        QVERIFY(rig.scope->stations().admissionOpen());
        QVERIFY(!rig.scope->audioDataClear().isRunning());
        // The device keeps its one clearing service: a second clear is its second generation.
        QCOMPARE(rig.scope->audioDataClear().generation(), 1);
        const AudioDataClearResult again = await(rig.scope->audioDataClear().clear());
        QCOMPARE(again.generation, 2);
        QVERIFY(again.failures.isEmpty());

        // The player takes new work again.
        auto &controller = rig.controller();
        spawn(controller.applyContext(threeTracks(), std::nullopt, PlaybackIntent::playing), u"test"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(controller.settled() && controller.settled()->intent == PlaybackIntent::playing, 5000);
        QVERIFY(!rig.scope->playbackIssues().state().value().issue);
        rig.shutdown();
    }

    // "Send error report" in the settings: the run goes out with its log bundle, the note in the
    // bundle, on the device's token.
    void sendsAnErrorReportFromTheSettings()
    {
        Rig rig(false);
        QVERIFY(rig.start());
        DeviceHealth &health = rig.scope->health();
        QTRY_VERIFY_WITH_TIMEOUT(health.coordinator() != nullptr, 10000);
        rig.player.process->logger().info(u"test"_qs, u"a line for the bundle"_qs);

        TaskProbe<std::optional<DiagnosticsUploadStatus>> sending(
            health.upload().send(DiagnosticsTrigger::user, u"Music stops at noon"_qs));
        QVERIFY(rig.advanceUntil([&] { return sending.done(); }));
        QVERIFY(sending.succeeded());
        QVERIFY(*sending.value() == DiagnosticsUploadStatus::sent);
        const auto runs = reportedRuns(rig.player.service);
        QCOMPARE(runs.size(), std::size_t(1));
        QCOMPARE(runs.front().trigger(), v1::HEALTH_DIAGNOSTIC_TRIGGER_USER_REQUEST);
        QCOMPARE(runs.front().probe_results_size(), 5);
        const auto bundles = rig.player.service.requestsTo(kBundle);
        QCOMPARE(bundles.size(), std::size_t(1));
        const auto bundle = parsed<v1::UploadDiagnosticsBundleRequest>(bundles.front());
        QCOMPARE(bundle.note(), std::string("Music stops at noon"));
        QCOMPARE(bundle.diagnostic_run_id(), runs.front().run_id());
        QVERIFY(!bundle.gzip().empty());
        QCOMPARE(bundles.front().header("authorization"), QByteArray("Device qdv_token"));
        QTRY_VERIFY(health.queue().entries().empty());
        rig.shutdown();
    }

    // The service asks for a report: without a standing consent the venue is asked first and
    // nothing is sent; with it the run goes out at once.
    void asksBeforeARemoteRequestUnlessConsentStands()
    {
        Rig rig(false);
        QVERIFY(rig.start());
        DeviceHealth &health = rig.scope->health();
        QTRY_VERIFY_WITH_TIMEOUT(health.coordinator() != nullptr, 10000);

        rig.push(direct(v1::COMMAND_TYPE_REQUEST_DIAGNOSTICS, "rd-1"));
        QTRY_COMPARE_WITH_TIMEOUT(health.requests().prompt(), DiagnosticsRequestPrompt::awaitingConfirm, 5000);
        QVERIFY(reportedRuns(rig.player.service).empty());
        health.requests().decline();
        QCOMPARE(health.requests().prompt(), DiagnosticsRequestPrompt::none);

        await(rig.scope->telemetryConsent().setConsent(TelemetryConsent::granted));
        rig.push(direct(v1::COMMAND_TYPE_REQUEST_DIAGNOSTICS, "rd-2"));
        QVERIFY(rig.advanceUntil([&] { return !reportedRuns(rig.player.service).empty(); }));
        QCOMPARE(health.requests().prompt(), DiagnosticsRequestPrompt::none);
        QCOMPARE(reportedRuns(rig.player.service).front().trigger(), v1::HEALTH_DIAGNOSTIC_TRIGGER_REMOTE_REQUEST);
        rig.shutdown();
    }

    // Support's diagnostics command runs a temporary run under the session's lease: the command is
    // answered as applied once the run finished, and the run goes out while the lease permits it.
    void runsDiagnosticsForASupportSession()
    {
        Rig rig(true, true);
        QVERIFY(rig.start());
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->supportSessions().state().lease.has_value(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->remoteControl().control().isReconciled(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->health().coordinator() != nullptr, 10000);

        rig.push(fromSupport(v1::COMMAND_TYPE_REQUEST_DIAGNOSTICS, "sd-1", rig.scope->gateway().clientInstanceId(),
                             rig.player.time.utcNow(), v1::SUPPORT_SESSION_SCOPE_DIAGNOSTICS));
        QVERIFY(rig.advanceUntil([&] { return !commandResults(rig.player.service).empty(); }));
        const v1::CommandResult result = commandResults(rig.player.service).front();
        QCOMPARE(result.command_id(), std::string("sd-1"));
        QCOMPARE(int(result.reason()), int(v1::COMMAND_RESULT_REASON_NONE));
        QCOMPARE(result.status(), v1::COMMAND_RESULT_STATUS_APPLIED);
        QVERIFY(rig.advanceUntil([&] { return !reportedRuns(rig.player.service).empty(); }));
        const auto run = reportedRuns(rig.player.service).front();
        QCOMPARE(run.trigger(), v1::HEALTH_DIAGNOSTIC_TRIGGER_TEMPORARY_SUPPORT);
        QCOMPARE(run.consent_basis(), v1::HEALTH_CONSENT_BASIS_TEMPORARY_SUPPORT_SESSION);
        rig.shutdown();
    }

    // Unpairing drops what waits in the device's diagnostic queue, runs and file.
    void unpairingPurgesTheDiagnosticQueue()
    {
        Rig rig(false);
        QVERIFY(rig.start(false));
        DeviceHealth &health = rig.scope->health();
        QTRY_VERIFY_WITH_TIMEOUT(health.coordinator() != nullptr, 10000);
        // A run that cannot go out stays queued.
        const auto down = [](const RecordedRequest &) { return FakeReply::error(ConnectCode::unavailable, u"down"_qs); };
        rig.player.service.setResponder(kHealthRun, down);
        rig.player.service.setResponder(kBundle, down);
        TaskProbe<std::optional<DiagnosticsUploadStatus>> sending(health.upload().send(DiagnosticsTrigger::user));
        QVERIFY(rig.advanceUntil([&] { return sending.done(); }));
        QVERIFY(*sending.value() == DiagnosticsUploadStatus::queued);
        QCOMPARE(health.queue().entries().size(), std::size_t(1));

        await(rig.player.process->pairedDevices().clear());
        QTRY_VERIFY_WITH_TIMEOUT(health.queue().entries().empty(), 5000);
        rig.shutdown();
    }

    // The service revokes the device (its token goes away): the station, the selection, the
    // saved queue and the resume point of the pairing are gone before the scope ends, so nothing
    // of it plays after the next pairing.
    void aRevokedTokenForgetsThePairingsPlayback()
    {
        Rig rig(false);
        QVERIFY(rig.start());
        PreferencesStore &preferences = rig.player.process->preferences();
        const QStringList keys = PlaybackQueueSnapshotStore::storageKeys(std::nullopt);
        const auto saved = [&] {
            return std::any_of(keys.begin(), keys.end(), [&](const QString &key) { return preferences.contains(key); });
        };
        QVERIFY(rig.advanceUntil(saved));

        await(rig.player.process->deviceTokenController().clear());
        QTRY_COMPARE_WITH_TIMEOUT(rig.player.process->deviceScopes().current(), nullptr, 5000);
        QVERIFY(!saved());
    }

    // The device token goes away while support holds the player: the session ends as
    // "device unpaired" at the service, and the venue's playback snapshot taken at its activation
    // is dropped, so nothing of it comes back after a new pairing.
    void unpairingEndsTheSupportSession()
    {
        Rig rig(false);
        QVERIFY(rig.start());
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->remoteControl().control().isReconciled(), 5000);
        rig.player.service.setDefault(kGetSession, FakeReply::message(approvedSession(rig.player.time.utcNow())));
        rig.player.service.setDefault(kEndSession, FakeReply::message(v1::EndSupportSessionResponse()));
        // The service takes the activation's acknowledgement.
        rig.player.service.setResponder(kCommandResult, [](const RecordedRequest &request) {
            v1::PublishCommandResultResponse answer;
            *answer.mutable_result() = parsed<v1::PublishCommandResultRequest>(request).result();
            return FakeReply::message(answer);
        });
        rig.push(fromSupport(v1::COMMAND_TYPE_SUPPORT_SESSION_ACTIVATED, "act-1", rig.scope->gateway().clientInstanceId(),
                             rig.player.time.utcNow()));
        SupportSessionController &sessions = rig.scope->supportSessions();
        QTRY_VERIFY_WITH_TIMEOUT(sessions.state().lease.has_value(), 5000);
        QCOMPARE(sessions.state().phase, SupportSessionPhase::active);
        PreferencesStore &preferences = rig.player.process->preferences();
        const QString snapshotKey = SharedPreferencesSupportPlaybackSnapshotStore::keyFor(QStringLiteral("dev-1"));
        QVERIFY(preferences.contains(snapshotKey));
        QVERIFY(rig.player.service.requestsTo(kEndSession).empty());

        await(rig.player.process->deviceTokenController().clear());
        QTRY_COMPARE_WITH_TIMEOUT(rig.player.process->deviceScopes().current(), nullptr, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.player.service.requestsTo(kEndSession).size(), std::size_t(1), 5000);
        const auto end = parsed<v1::EndSupportSessionRequest>(rig.player.service.requestsTo(kEndSession).front());
        QCOMPARE(end.session_id(), std::string("ss-1"));
        QCOMPARE(end.reason(), v1::SUPPORT_SESSION_END_REASON_DEVICE_UNPAIRED);
        QVERIFY(!preferences.contains(snapshotKey));
    }

    // The service narrows an active session to playback control (the same session, reconciled
    // again): its running live log stops at once, not when its time is up.
    void aLeaseThatNoLongerPermitsLiveLogsStopsThem()
    {
        Rig rig(true);
        QVERIFY(rig.start(false));
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->remoteControl().control().isReconciled(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->supportSessions().state().lease.has_value(), 5000);
        v1::DeviceCommand live = fromSupport(v1::COMMAND_TYPE_SET_LIVE_LOG, "sc-1", rig.scope->gateway().clientInstanceId(),
                                            rig.player.time.utcNow(), v1::SUPPORT_SESSION_SCOPE_LIVE_LOGS);
        live.set_live_log_seconds(600);
        rig.push(live);
        LiveLogSession &liveLog = rig.scope->remoteControl().liveLog();
        QTRY_VERIFY_WITH_TIMEOUT(liveLog.isTemporarySession(QStringLiteral("ss-1")), 5000);

        auto narrowed = reconciliation(rig.player.time.utcNow(), true);
        narrowed.mutable_session()->clear_approved_scopes();
        narrowed.mutable_session()->add_approved_scopes(v1::SUPPORT_SESSION_SCOPE_PLAYBACK_CONTROL);
        rig.player.service.setDefault(kReconcile, FakeReply::message(narrowed));
        const std::size_t reconciles = rig.player.service.requestsTo(kReconcile).size();
        rig.scope->remoteControl().control().onStreamConnected();
        QTRY_VERIFY_WITH_TIMEOUT(rig.player.service.requestsTo(kReconcile).size() > reconciles, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.scope->supportSessions().state().lease->session.approvedScopes.contains(
                                     SupportSessionScope::liveLogs),
                                 5000);
        QCOMPARE(rig.scope->supportSessions().state().lease->session.id, QStringLiteral("ss-1"));
        QVERIFY(!liveLog.isRunning());
        rig.shutdown();
    }

    // Another device token for the same pairing: the music plays on (the same scope, player,
    // engine, queue and station), the support session stays, and only the live connection starts
    // over, on a new stream under the new token, with a new reconciliation and a full state.
    void aReplacedTokenKeepsPlayback()
    {
        Rig rig(true);
        QVERIFY(rig.start());
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->supportSessions().state().lease.has_value(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->remoteControl().control().isReconciled(), 5000);
        DeviceScope *scope = rig.scope;
        PlaybackEngine *engine = scope->player().audioEngine();
        const auto before = *rig.controller().settled();
        const auto queue = rig.controller().queueView().value();
        const std::size_t reconciles = rig.player.service.requestsTo(kReconcile).size();
        const std::size_t states = publishedStates(rig.player.service).size();

        await(rig.player.process->deviceTokenController().save(QStringLiteral("qdv_token_2")));
        QTRY_COMPARE_WITH_TIMEOUT(rig.player.service.requestsTo(kSubscribe).size(), std::size_t(2), 5000);
        QCOMPARE(rig.player.service.requestsTo(kSubscribe).back().header("authorization"),
                 QByteArray("Device qdv_token_2"));
        QCOMPARE(rig.player.process->deviceScopes().current(), scope);
        QTRY_VERIFY_WITH_TIMEOUT(rig.player.service.requestsTo(kReconcile).size() > reconciles, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.scope->remoteControl().control().isReconciled(), 5000);
        QVERIFY(publishedStates(rig.player.service).size() > states);
        QVERIFY(rig.player.service.streams().front().isNull() || !rig.player.service.streams().front()->isOpen());

        QCOMPARE(scope->deviceToken(), QStringLiteral("qdv_token_2"));
        QCOMPARE(scope->player().audioEngine(), engine);
        QCOMPARE(rig.controller().settled()->intent, PlaybackIntent::playing);
        QCOMPARE(rig.controller().settled()->track.id, before.track.id);
        QVERIFY(rig.controller().queueView().value() == queue);
        QCOMPARE(scope->supportSessions().state().phase, SupportSessionPhase::active);
        QVERIFY(rig.player.service.requestsTo(kEndSession).empty());

        // The new stream carries the service's commands to the same player.
        QTRY_COMPARE_WITH_TIMEOUT(rig.player.service.streams().size(), std::size_t(2), 5000);
        rig.stream = rig.player.service.streams().back();
        rig.push(direct(v1::COMMAND_TYPE_PAUSE, "c-pause"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.controller().settled()->intent, PlaybackIntent::paused, 5000);
        rig.shutdown();
    }

    // Dismissing a playback issue lasts its 30 minutes across unpairing and a new pairing: the
    // banner's controller belongs to the program, not to the device's scope.
    void issueDismissalsOutliveThePairing()
    {
        Rig rig(false);
        QVERIFY(rig.start(false));
        PlaybackIssueDisplayController *issues = &rig.scope->playbackIssues();
        issues->dismiss(PlaybackIssueCategory::networkSlow);
        const auto dismissedAt = rig.player.time.monotonicNow();

        await(rig.player.process->deviceTokenController().clear());
        QTRY_COMPARE_WITH_TIMEOUT(rig.player.process->deviceScopes().current(), nullptr, 5000);
        rig.player.time.advance(10min);
        rig.scope = rig.player.pair(QStringLiteral("dev-1"));
        QVERIFY(rig.scope);
        const PlaybackIssueDisplayRules &rules = rig.scope->playbackIssues().rules();
        QVERIFY(rules.isDismissed(PlaybackIssueCategory::networkSlow, rig.player.time.monotonicNow()));
        // Still 30 minutes from the dismissal itself.
        QVERIFY(rules.isDismissed(PlaybackIssueCategory::networkSlow,
                                  dismissedAt + PlaybackIssueDisplayRules::kDismissalLasts - 1us));
        QVERIFY(!rules.isDismissed(PlaybackIssueCategory::networkSlow,
                                   dismissedAt + PlaybackIssueDisplayRules::kDismissalLasts));
        QCOMPARE(&rig.scope->playbackIssues(), issues);
        rig.shutdown();
    }

    // Every new gateway stream tells the station controller that connectivity returned; its
    // prefetch hears of it only through that controller, which passes it on only while a station
    // is held. Here none is held, over the first stream and a reconnect.
    void theStationPrefetchHearsOfAReconnectOnlyWhileAStationIsHeld()
    {
        Rig rig(false);
        QVERIFY(rig.start(false));
        GatewayClient &gateway = rig.scope->gateway();
        const auto connected = [&] { return gateway.connectionSnapshot().state == GatewayConnectionState::connected; };
        // A stream counts as connected once its first frame arrives.
        v1::SubscribeResponse policy;
        policy.mutable_health_diagnostics_policy()->set_periodic_health_enabled(false);
        rig.stream->send(envelopeOf(policy));
        QTRY_VERIFY_WITH_TIMEOUT(connected(), 5000);
        QVERIFY(!rig.scope->stations().isActive());
        const StationPlaybackPrefetchController &prefetch = rig.scope->programme().stationPrefetch();
        QCOMPARE(prefetch.connectivityNotices(), 0);

        rig.stream->abortConnection();
        QVERIFY(rig.advanceUntil([&] { return rig.player.service.streams().size() >= 2; }));
        QPointer<FakeStream> second = rig.player.service.streams().back();
        QTRY_VERIFY_WITH_TIMEOUT(second && second->isOpen(), 5000);
        second->send(envelopeOf(policy));
        QTRY_VERIFY_WITH_TIMEOUT(connected(), 5000);
        QCOMPARE(prefetch.connectivityNotices(), 0);
        rig.shutdown();
    }

    // The scope exposes what the screens need, and its stations and schedule run: the station
    // controller restores on start and the evaluator follows the device.
    void exposesTheProgrammeAndSupport()
    {
        Rig rig(false);
        QVERIFY(rig.start());
        QVERIFY(rig.scope->programme().scheduleEvaluator().isActive());
        QVERIFY(rig.scope->stations().admissionOpen());
        QVERIFY(!rig.scope->stations().isActive());
        QCOMPARE(&rig.scope->supportSessions(), &rig.scope->support().sessions());
        QCOMPARE(&rig.scope->supportLifecycle(), &rig.scope->support().lifecycle());
        QCOMPARE(&rig.scope->ownSchedule(), &rig.scope->programme().ownSchedule());
        // Lengths the player learns while decoding go through the downloads list the screens show.
        QCOMPARE(rig.scope->player().decodedDurationList(), &rig.scope->downloads());

        // The unpair watcher's steps reach this device's player, station and issue display.
        DevicePlaybackSessionSteps steps = rig.scope->playbackSessionSteps();
        QVERIFY(steps.clearStation && steps.resetPlaybackOptions && steps.releasePairingSelection &&
                steps.resetIssueDisplay && steps.reloadSelection);
        rig.controller().setShuffle(true);
        rig.controller().setLoopAll(false);
        steps.resetPlaybackOptions();
        QCOMPARE(rig.controller().options(), PlayerPlaybackOptions{});
        steps.clearStation();
        steps.resetIssueDisplay();
        QVERIFY(!rig.scope->stations().isActive());
        rig.shutdown();
    }
};

QAVI_TEST_GUILESS_MAIN(TestDeviceRemoteControl)
#include "tst_device_remote_control.moc"
