#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "qavi/music/v1/types.pb.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class NowPlayingController;

// A command of the service's support staff, or one of the support session's lifecycle, whatever
// its origin: these go to the support side, never straight to the player.
bool isSupportGatewayCommand(const music::v1::DeviceCommand &command);
bool isSupportLifecycleCommand(const music::v1::DeviceCommand &command);

// Where the direct commands land. The player operations other than a channel change are started
// and not awaited: the controller itself decides whether they apply now.
struct DirectCommandTargets {
    NowPlayingController *player = nullptr;
    std::function<void()> requestDiagnostics;
    std::function<void(qint64 seconds)> applyLiveLog;
    std::function<void()> refreshSchedule;
    std::function<Task<>(QString stationId)> playStation;
    std::function<void(QString stationId, qint64 version)> stationUpdated;
    std::function<void(QString message)> takeover;
};

// Why a direct command must not be applied here, or none: it names another process of this
// device, or it expired by the service's clock (a command is never dropped on the local clock).
std::optional<QString> directCommandRefusal(const music::v1::DeviceCommand &command, const QString &clientInstanceId,
                                            std::optional<UtcTime> serverNow);

// Applies one direct command to the player, the schedule, the stations, diagnostics or live logs.
Task<> applyDeviceCommand(music::v1::DeviceCommand command, DirectCommandTargets targets);

// The support side as the handler reaches it.
struct SupportCommandRoutes {
    // Completes when the reconciliation current at the call has ended (it never fails).
    std::function<Task<>()> awaitReconciliation;
    std::function<bool()> reconciled;
    // The support session controller's handling of a lifecycle command.
    std::function<Task<>(music::v1::DeviceCommand)> handleLifecycle;
    // Closes the executor's admission and waits for what it runs.
    std::function<Task<>()> closeAndDrainExecutor;
    // The support command executor.
    std::function<Task<>(music::v1::DeviceCommand)> execute;
};

// The one handler of every command the gateway stream delivers. Each command is handled as its own
// task; a publication check follows each one, unless an awaited step failed (then the failure
// passes to the caller, and later commands are not affected).
class RemoteCommandHandler {
public:
    struct Options {
        SupportCommandRoutes support;
        DirectCommandTargets direct;
        QString clientInstanceId;
        std::function<std::optional<UtcTime>()> serverNow;
        std::function<void()> publishCheck;
    };

    RemoteCommandHandler(Options options, ScopedAppLogger logger);

    Task<> handle(music::v1::DeviceCommand command);

private:
    static Task<> routeToSupport(SupportCommandRoutes support, music::v1::DeviceCommand command);

    Options m_options;
    ScopedAppLogger m_logger;
    // Commands in flight may end after the handler is gone; they then stop quietly.
    std::shared_ptr<bool> m_life = std::make_shared<bool>(true);
};

} // namespace qavi
