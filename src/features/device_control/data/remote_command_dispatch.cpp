/*
 * Sorts incoming device commands between the support side and the direct targets, and asks for a
 * state publication afterwards. Support commands first wait for reconciliation, then go to the
 * lifecycle handler or the executor. The others are checked for addressee and expiry before they
 * reach the player or a callback. The coroutines take their command and targets by value, so they
 * own what they use across each wait.
 */
#include "features/device_control/data/remote_command_dispatch.h"

#include "core/async/spawn.h"
#include "features/player/data/session/now_playing_controller.h"
#include "gen/qavi/music/v1/wire_conversions.h"

namespace qavi {

namespace v1 = music::v1;

namespace {
const QString kTag = QStringLiteral("gateway.command");
}

bool isSupportLifecycleCommand(const v1::DeviceCommand &command)
{
    switch (command.type()) {
    case v1::COMMAND_TYPE_REQUEST_SUPPORT_SESSION:
    case v1::COMMAND_TYPE_SUPPORT_SESSION_ACTIVATED:
    case v1::COMMAND_TYPE_END_SUPPORT_SESSION:
        return true;
    default:
        return false;
    }
}

bool isSupportGatewayCommand(const v1::DeviceCommand &command)
{
    return command.origin() == v1::COMMAND_ORIGIN_QAVI_SUPPORT || isSupportLifecycleCommand(command);
}

std::optional<QString> directCommandRefusal(const v1::DeviceCommand &command, const QString &clientInstanceId,
                                            std::optional<UtcTime> serverNow)
{
    // An empty target addresses any instance; only a non-empty one that differs from this instance
    // is refused.
    const auto target = v1::wireText(command.target_client_instance_id());
    if (!target.isEmpty() && target != clientInstanceId)
        return QStringLiteral("remote command for another client instance dropped");
    // Expiry is inclusive: a command expiring at 12:00:00 is dropped when the server time is
    // 12:00:00 and accepted at 11:59:59. Without an expiry or a known server time it passes.
    if (command.has_expires_at() && serverNow && v1::fromTimestamp(command.expires_at()) <= *serverNow)
        return QStringLiteral("expired remote command dropped");
    return std::nullopt;
}

Task<> applyDeviceCommand(v1::DeviceCommand command, DirectCommandTargets targets)
{
    NowPlayingController *player = targets.player;
    switch (command.type()) {
    case v1::COMMAND_TYPE_PLAY:
        if (player)
            player->resume();
        break;
    case v1::COMMAND_TYPE_PAUSE:
        if (player)
            player->pause();
        break;
    case v1::COMMAND_TYPE_SKIP:
        if (player)
            player->next();
        break;
    case v1::COMMAND_TYPE_SET_CHANNEL:
        if (player) {
            auto applying = player->applyRemoteChannel(v1::wireText(command.channel_id()));
            co_await std::move(applying);
        }
        break;
    case v1::COMMAND_TYPE_SET_VOLUME:
        if (player)
            player->setVolume(command.volume());
        break;
    // Playback is paused before the reason is passed on, and the callback runs even when there is
    // no player.
    case v1::COMMAND_TYPE_TAKEOVER:
        if (player)
            player->pause();
        if (targets.takeover)
            targets.takeover(v1::wireText(command.reason()));
        break;
    case v1::COMMAND_TYPE_SET_MODE:
        // Without a play mode both read as off.
        if (player) {
            // Any loop mode other than ALL switches looping off.
            player->setLoopAll(command.play_mode().loop() == v1::LOOP_MODE_ALL);
            player->setShuffle(command.play_mode().shuffle());
        }
        break;
    case v1::COMMAND_TYPE_SCHEDULE_UPDATED:
        if (targets.refreshSchedule)
            targets.refreshSchedule();
        break;
    case v1::COMMAND_TYPE_REQUEST_DIAGNOSTICS:
        if (targets.requestDiagnostics)
            targets.requestDiagnostics();
        break;
    case v1::COMMAND_TYPE_SET_LIVE_LOG:
        if (targets.applyLiveLog)
            targets.applyLiveLog(command.live_log_seconds());
        break;
    case v1::COMMAND_TYPE_STATION_UPDATED:
        if (targets.stationUpdated)
            targets.stationUpdated(v1::wireText(command.station_id()), command.station_version());
        break;
    case v1::COMMAND_TYPE_SET_STATION:
        if (targets.playStation) {
            auto playing = targets.playStation(v1::wireText(command.station_id()));
            co_await std::move(playing);
        }
        break;
    // An unhandled type completes normally, so handle() still runs its publication check.
    default:
        break;
    }
}

RemoteCommandHandler::RemoteCommandHandler(Options options, ScopedAppLogger logger)
    : m_options(std::move(options)), m_logger(std::move(logger))
{
}

Task<> RemoteCommandHandler::handle(v1::DeviceCommand command)
{
    // Taken before the first wait, while the handler surely exists; afterwards it is the only way
    // to tell whether the members may still be touched.
    const std::weak_ptr<bool> life = m_life;
    if (isSupportGatewayCommand(command)) {
        // The routes are copied into a static coroutine, so routing can finish without the
        // handler.
        auto routing = routeToSupport(m_options.support, command);
        co_await std::move(routing);
    } else if (const auto refusal = directCommandRefusal(
                   command, m_options.clientInstanceId,
                   m_options.serverNow ? m_options.serverNow() : std::optional<UtcTime>())) {
        // A refusal is only logged, not raised as a failure, so the publication check below still
        // follows.
        m_logger.info(kTag, *refusal + u" (" + QString::fromStdString(v1::CommandType_Name(command.type())) + u')');
    } else {
        auto applying = applyDeviceCommand(command, m_options.direct);
        co_await std::move(applying);
    }
    if (life.expired())
        co_return;
    if (m_options.publishCheck)
        m_options.publishCheck();
}

Task<> RemoteCommandHandler::routeToSupport(SupportCommandRoutes support, v1::DeviceCommand command)
{
    // The wait comes first so that reconciled() is read after the current reconciliation has
    // ended, not while its result is still open.
    if (support.awaitReconciliation) {
        auto reconciling = support.awaitReconciliation();
        co_await std::move(reconciling);
    }
    const bool lifecycle = isSupportLifecycleCommand(command);
    if (support.reconciled && support.reconciled()) {
        if (lifecycle) {
            // Ending a session first closes the executor and waits for its running work, so the
            // lifecycle handler does not end the session underneath a command still being
            // executed. Other lifecycle commands skip this.
            if (command.type() == v1::COMMAND_TYPE_END_SUPPORT_SESSION && support.closeAndDrainExecutor) {
                auto draining = support.closeAndDrainExecutor();
                co_await std::move(draining);
            }
            auto handling = support.handleLifecycle(command);
            co_await std::move(handling);
        } else {
            auto executing = support.execute(command);
            co_await std::move(executing);
        }
        co_return;
    }
    // Unreconciled: the executor answers support's own commands without a lease; a lifecycle
    // command from anyone else is dropped.
    if (command.origin() == v1::COMMAND_ORIGIN_QAVI_SUPPORT) {
        // Here even a lifecycle command goes to the executor: an END_SUPPORT_SESSION from support
        // reaches execute() rather than handleLifecycle(), and the executor is not drained first.
        auto executing = support.execute(command);
        co_await std::move(executing);
    }
}

} // namespace qavi
