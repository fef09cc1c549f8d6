/*
 * Ties playback to the device's pairing. haltPlaybackAndReleaseSlot stops the player and gives the
 * slot back within a limited wait, while UnpairPlaybackWatcher compares successive settled token
 * states and tears the session down or loads it again when a token goes or comes.
 */
#include "features/player/data/session/playback_pairing_hooks.h"

#include "core/async/spawn.h"
#include "core/async/with_timeout.h"

namespace qavi {

namespace {
const QString kLogoutTag = QStringLiteral("device.logout");
const QString kTag = QStringLiteral("player.session");
} // namespace

Task<> haltPlaybackAndReleaseSlot(SignOutPlaybackSteps steps, Scheduler &scheduler, ScopedAppLogger logger)
{
    // Covers the synchronous halt as well as the awaited release, so an exception from either ends
    // as a warning and sign-out goes on.
    try {
        if (steps.haltPlayer)
            steps.haltPlayer();
        if (steps.endSlot) {
            Task<> release = steps.endSlot();
            co_await withTimeout(std::move(release), kSlotReleaseWait, scheduler);
        }
    } catch (...) {
        logger.warn(kLogoutTag, QStringLiteral("playback slot was not released before sign-out"),
                    describeException(std::current_exception()));
    }
}

UnpairPlaybackWatcher::UnpairPlaybackWatcher(DeviceTokenSource &tokens, StepsSource steps, QObject *parent)
    : QObject(parent), m_tokens(tokens), m_steps(std::move(steps))
{
    m_tokens.subscribe(this, [this] { onTokenChanged(); });
    // Reads once by hand after subscribing, to set the state that later changes are compared with.
    onTokenChanged();
}

void UnpairPlaybackWatcher::onTokenChanged()
{
    const DeviceTokenState now = m_tokens.deviceTokenState();
    if (now.phase() != DeviceTokenState::Phase::ready)
        return;
    // Stored on each settled read, even when nothing follows. Token, loading, no token still
    // counts as a loss, since the loading state returned above and left the last read untouched.
    const std::optional<DeviceTokenState> before = std::exchange(m_lastRead, now);
    if (!before)
        return;  // the first read, with or without a token
    if (before->hasToken() && !now.hasToken())
        releaseDeviceSession();
    else if (!before->hasToken() && now.hasToken())
        rebuildDeviceSession();
}

void UnpairPlaybackWatcher::releaseDeviceSession()
{
    // Counts the token's loss even when there is no session to tear down.
    ++m_releases;
    const auto steps = m_steps ? m_steps() : std::nullopt;
    if (!steps)
        return;
    if (steps->clearStation)
        steps->clearStation();
    if (steps->resetPlaybackOptions)
        steps->resetPlaybackOptions();
    // Spawned, not awaited, so the issue display below is reset without waiting for the release to
    // finish.
    if (steps->releasePairingSelection)
        spawn(steps->releasePairingSelection(), kTag);
    if (steps->resetIssueDisplay)
        steps->resetIssueDisplay();
}

void UnpairPlaybackWatcher::rebuildDeviceSession()
{
    ++m_rebuilds;
    const auto steps = m_steps ? m_steps() : std::nullopt;
    if (steps && steps->reloadSelection)
        spawn(steps->reloadSelection(), kTag);
}

} // namespace qavi
