#pragma once

#include "core/async/scheduler.h"
#include "core/async/serial_chain.h"
#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "features/player/domain/playback_slot_admission.h"

#include <QString>

#include <optional>

namespace qavi {

class PlaybackRepository;

// The playback slot a device runtime holds: both absent when none, both present once granted.
struct PlaybackSessionState {
    std::optional<QString> channelId;
    std::optional<QString> sessionId;

    bool operator==(const PlaybackSessionState &) const = default;
};

// Keeps the one playback slot of a device runtime: asks the service for it per channel, reuses it
// while that channel plays and gives it back, strictly one request after another. Requests never
// fail: every failure becomes an admission outcome and a warning.
class PlaybackSessionController : public ValueNotifier<PlaybackSessionState> {
public:
    static constexpr Duration kRequestLimit = std::chrono::seconds(30);

    // Borrows the repository and the scheduler, which outlive the controller (the repository also
    // serves the last release sent from the destructor).
    PlaybackSessionController(PlaybackRepository &repository, Scheduler &scheduler, ScopedAppLogger logger,
                              QObject *parent = nullptr);
    // Gives a held slot back without waiting for (or minding) the answer.
    ~PlaybackSessionController() override;

    // A slot for `channelId` (no slot needed for an empty id); runs after every earlier request.
    Task<PlaybackSlotAdmission> ensureSlot(QString channelId);
    // Gives the held slot back, if any; completes once that has been answered or has failed.
    Task<> end();

    const std::optional<QString> &heldSessionId() const { return m_heldSessionId; }

private:
    Task<PlaybackSlotAdmission> ensureSlotNow(QString channelId);
    Task<> release();
    void releaseInBackground();
    void setEmpty();

    PlaybackRepository &m_repository;
    Scheduler &m_scheduler;
    ScopedAppLogger m_logger;
    std::optional<QString> m_heldSessionId;
    SerialChain m_chain;
};

} // namespace qavi
