/*
 * Turns the health inputs into what the issue banner shows. A change of the inputs, a passed
 * deadline or a reset leads to advance, which assesses the inputs, feeds the result and the
 * present time to the display rules, logs a change of category and then projects. Projecting arms
 * the timer for the rules' next deadline and publishes the new state, so the timer keeps the cycle
 * going while the inputs stand still. A dismissal changes the rules and projects without a new
 * assessment.
 */
#include "features/player/data/health/playback_issue_display_controller.h"

namespace qavi {

PlaybackIssueDisplayController::PlaybackIssueDisplayController(const ValueNotifier<PlaybackHealthInputs> &inputs,
                                                               const Clock &clock, Scheduler &scheduler,
                                                               ScopedAppLogger logger)
    : m_inputs(inputs), m_clock(clock), m_scheduler(scheduler), m_logger(std::move(logger))
{
    QObject::connect(&m_inputs, &ValueNotifierBase::changed, &m_receiver, [this] { advance(); });
    advance();
}

PlaybackIssueDisplayController::~PlaybackIssueDisplayController()
{
    m_deadline.cancel();
}

PlaybackHealthInputs PlaybackIssueDisplayController::effectiveInputs(const PlaybackHealthInputs &inputs) const
{
    // A fresh error wins over the retained one, which stands in only during loading.
    if (!inputs.buildError && inputs.isLoading && m_retainedBuildError)
        return inputs.withBuildError(m_retainedBuildError);
    return inputs;
}

void PlaybackIssueDisplayController::advance()
{
    const MonotonicTime now = m_clock.monotonicNow();
    // This must be a copy, because the rules are replaced below before the two are compared.
    const std::optional<PlaybackHealthIssue> previous = m_rules.displayed;
    const PlaybackHealthInputs &inputs = m_inputs.value();
    // Three cases: an error is remembered, a finished load without an error forgets it, and a load
    // in progress leaves it as it was.
    if (inputs.buildError)
        m_retainedBuildError = inputs.buildError;
    else if (!inputs.isLoading)
        m_retainedBuildError = nullptr;
    const PlaybackHealthInputs effective = effectiveInputs(inputs);
    m_rules = m_rules.evaluate(assessPlaybackHealth(effective), now);
    logTransition(previous, m_rules.displayed);
    project(effective);
}

void PlaybackIssueDisplayController::dismiss(PlaybackIssueCategory category)
{
    m_rules = m_rules.dismiss(category, m_clock.monotonicNow());
    // The dismissal gets its own log line; logTransition is not run here, so no "hidden" line
    // accompanies it.
    logLine(QStringLiteral("dismissed"), category);
    project(effectiveInputs(m_inputs.value()));
}

void PlaybackIssueDisplayController::reset()
{
    m_rules = m_rules.clearEvidence(m_clock.monotonicNow());
    // Has to come before advance, which would otherwise feed the old error back into the emptied
    // rules during a load. An error still present in the inputs is retained anew.
    m_retainedBuildError = nullptr;
    advance();
}

void PlaybackIssueDisplayController::project(const PlaybackHealthInputs &effective)
{
    armDeadline(m_clock.monotonicNow());
    PlaybackIssueDisplayState next;
    next.issue = m_rules.displayed;
    // Depends on the assessed issue, not the displayed one: an issue still waiting for
    // confirmation already suppresses the note, so the state may hold neither.
    if (!m_rules.assessedIssue)
        next.note = classifyPlaybackStatus(effective);
    m_state.set(next);
}

void PlaybackIssueDisplayController::armDeadline(MonotonicTime now)
{
    m_deadline.cancel();
    const auto deadline = m_rules.nextDeadline(now);
    if (!deadline)
        return;
    // The scheduler takes a delay, not a point in time: with now at 100 s and the deadline at 130
    // s, the timer runs for 30 s.
    m_deadline = m_scheduler.singleShot(*deadline - now, [this] { advance(); });
}

void PlaybackIssueDisplayController::logTransition(const std::optional<PlaybackHealthIssue> &previous,
                                                   const std::optional<PlaybackHealthIssue> &next) const
{
    const auto categoryOf = [](const std::optional<PlaybackHealthIssue> &issue) {
        return issue ? std::optional(issue->category()) : std::nullopt;
    };
    const auto before = categoryOf(previous);
    const auto after = categoryOf(next);
    // Compares categories only, so a new issue of the same category logs nothing, while a direct
    // switch logs "hidden" for the old one and then "shown" for the new one.
    if (before == after)
        return;
    if (before)
        logLine(QStringLiteral("hidden"), *before);
    if (after)
        logLine(QStringLiteral("shown"), *after);
}

void PlaybackIssueDisplayController::logLine(const QString &verb, PlaybackIssueCategory category) const
{
    m_logger.info(kLogTag, u"issue banner " + verb + u": " + playbackIssueCategoryKey(category));
}

} // namespace qavi
