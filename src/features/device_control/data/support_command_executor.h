#pragma once

#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "features/player/domain/support_playback_command.h"
#include "features/support/domain/support_session.h"
#include "qavi/music/v1/types.pb.h"

#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

namespace qavi {

class SupportSessionGateway;

// What the executor's commands act through.
struct SupportCommandActions {
    std::function<Task<SupportPlaybackApplicationOutcome>(SupportPlaybackCommand)> playback;
    std::function<Task<SupportActionOutcome>(QString stationId, qint64 stationVersion)> station;
    // A temporary diagnostic run for the leased session; the result waits for the whole run.
    std::function<Task<SupportActionOutcome>()> diagnostics;
    // A temporary live log for the leased session, for this long.
    std::function<Task<SupportActionOutcome>(Duration)> liveLog;
};

// The player's answer as the executor counts it: applied stays applied, a rejection is something
// this device cannot do now, anything else failed.
SupportActionOutcome supportActionOutcomeOf(const SupportPlaybackApplicationOutcome &outcome);

// Applies the commands of the service's support staff during an approved session: each command is
// checked (this process, the leased session, an approved scope, not expired nor issued in the
// future by the service's clock), applied through one action, and answered with one result that is
// published and remembered, so a redelivered command is answered as a duplicate and never applied
// twice. Its admission closes at once (a local override, a reconnect, the session's end); work
// admitted before a close ends as a local override even when its action succeeded.
class SupportCommandExecutor {
public:
    static constexpr int kRememberedResults = 128;

    struct Dependencies {
        SupportSessionGateway *gateway = nullptr;
        const SupportServerClock *clock = nullptr;
        QString clientInstanceId;
        // The current lease, or none (also while the support state is not reconciled).
        std::function<std::optional<SupportSessionLease>()> lease;
        SupportCommandActions actions;
    };

    explicit SupportCommandExecutor(Dependencies dependencies);
    SupportCommandExecutor(const SupportCommandExecutor &) = delete;
    SupportCommandExecutor &operator=(const SupportCommandExecutor &) = delete;

    Task<SupportCommandResult> execute(music::v1::DeviceCommand command);
    void closeAdmission();
    void openAdmission() { m_admissionOpen = true; }
    // Completes once nothing is in flight; the failures of what it waited for are not its own.
    Task<> drain();

    bool admissionOpen() const { return m_admissionOpen; }
    qint64 admissionEpoch() const { return m_epoch; }
    // The remembered command ids, oldest first.
    QStringList rememberedCommandIds() const;

private:
    struct Remembered {
        SupportCommandResult result;
        bool published = false;
    };

    Task<SupportCommandResult> run(music::v1::DeviceCommand command, qint64 epoch);
    std::optional<SupportCommandResult> validate(const music::v1::DeviceCommand &command) const;
    Task<SupportActionOutcome> apply(music::v1::DeviceCommand command, SupportSessionLease lease, UtcTime serverTime);
    Task<SupportCommandResult> complete(music::v1::DeviceCommand command, SupportCommandResult result);
    Task<SupportCommandResult> publish(QString commandId);
    void remember(const SupportCommandResult &result);
    SupportCommandResult resultFor(const music::v1::DeviceCommand &command, SupportCommandResultStatus status,
                                   SupportCommandResultReason reason, UtcTime at) const;

    Dependencies m_deps;
    std::deque<QString> m_order;
    QHash<QString, Remembered> m_remembered;
    QHash<QString, SharedTask<SupportCommandResult>> m_inFlight;
    QHash<QString, SharedTask<SupportCommandResult>> m_publishing;
    bool m_admissionOpen = true;
    qint64 m_epoch = 0;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
