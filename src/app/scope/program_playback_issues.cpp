/*
 * Relays the health inputs of one source at a time into m_inputs, which the lasting display
 * controller is built on, so sources can change without rebuilding it.
 */
#include "app/scope/program_playback_issues.h"

#include "features/player/data/health/playback_issue_display_controller.h"

namespace qavi {

ProgramPlaybackIssues::ProgramPlaybackIssues(const Clock &clock, Scheduler &scheduler, ScopedAppLogger logger)
    : m_controller(std::make_unique<PlaybackIssueDisplayController>(m_inputs, clock, scheduler, std::move(logger)))
{
}

ProgramPlaybackIssues::~ProgramPlaybackIssues()
{
    m_following.reset();
    m_controller.reset();
}

void ProgramPlaybackIssues::follow(const ValueNotifier<PlaybackHealthInputs> &inputs)
{
    // Replacing the context drops the connection to the previous source.
    m_following = std::make_unique<QObject>();
    m_source = &inputs;
    QObject::connect(&inputs, &ValueNotifierBase::changed, m_following.get(),
                     [this, &inputs] { m_inputs.set(inputs.value()); });
    m_inputs.set(inputs.value());
}

void ProgramPlaybackIssues::unfollow(const ValueNotifier<PlaybackHealthInputs> &inputs)
{
    // If B was followed before A lets go, unfollow(A) must leave B connected.
    if (m_source != &inputs)
        return;
    m_following.reset();
    m_source = nullptr;
    m_inputs.set(PlaybackHealthInputs{});
}

} // namespace qavi
