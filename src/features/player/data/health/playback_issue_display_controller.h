#pragma once

#include "core/async/scheduler.h"
#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "features/player/data/health/playback_health_classifier.h"
#include "features/player/domain/playback_issue_display_rules.h"

#include <QObject>

#include <optional>

namespace qavi {

// What the playback issue banner shows: the displayed issue, or, while no issue is assessed at
// all, a quieter status note.
struct PlaybackIssueDisplayState {
    std::optional<PlaybackHealthIssue> issue;
    std::optional<PlaybackStatusNote> note;

    bool operator==(const PlaybackIssueDisplayState &) const = default;
};

// Owns the display rules for the whole run of the device: re-evaluates them whenever the health
// inputs change and when the next deadline (a confirmation window or the end of a dismissal)
// passes, so that a confirmation happens exactly at the end of its window without a new input.
// While the player reloads after a failed load, the last failure stays in force so that the
// banner does not drop and return.
class PlaybackIssueDisplayController {
public:
    static inline const QString kLogTag = QStringLiteral("playback.health");

    // Borrows the inputs, the clock and the scheduler, which outlive the controller.
    PlaybackIssueDisplayController(const ValueNotifier<PlaybackHealthInputs> &inputs, const Clock &clock,
                                   Scheduler &scheduler, ScopedAppLogger logger);
    PlaybackIssueDisplayController(const PlaybackIssueDisplayController &) = delete;
    PlaybackIssueDisplayController &operator=(const PlaybackIssueDisplayController &) = delete;
    ~PlaybackIssueDisplayController();

    const ValueNotifier<PlaybackIssueDisplayState> &state() const { return m_state; }
    const PlaybackIssueDisplayRules &rules() const { return m_rules; }
    bool deadlineArmed() const { return m_deadline.isActive(); }

    // Staff dismissed the banner: the category stays hidden for 30 minutes.
    void dismiss(PlaybackIssueCategory category);
    // The device was unpaired: forgets every spell, failing track and the retained error, but
    // not the dismissals.
    void reset();

private:
    void advance();
    PlaybackHealthInputs effectiveInputs(const PlaybackHealthInputs &inputs) const;
    void logTransition(const std::optional<PlaybackHealthIssue> &previous,
                       const std::optional<PlaybackHealthIssue> &next) const;
    void logLine(const QString &verb, PlaybackIssueCategory category) const;
    void project(const PlaybackHealthInputs &effective);
    void armDeadline(MonotonicTime now);

    const ValueNotifier<PlaybackHealthInputs> &m_inputs;
    const Clock &m_clock;
    Scheduler &m_scheduler;
    ScopedAppLogger m_logger;
    PlaybackIssueDisplayRules m_rules;
    std::exception_ptr m_retainedBuildError;
    Scheduler::Timer m_deadline;
    ValueNotifier<PlaybackIssueDisplayState> m_state;
    // Receives the inputs' change signal; its connections end with the controller.
    QObject m_receiver;
};

} // namespace qavi
