/*
 * Builds the text forms of a track transition and its cause.
 */
#include "features/player/domain/now_playing.h"

namespace qavi {

QString playerTransitionCauseName(PlayerTransitionCause cause)
{
    switch (cause) {
    case PlayerTransitionCause::explicitSkip:
        return QStringLiteral("explicitSkip");
    case PlayerTransitionCause::queueSelection:
        return QStringLiteral("queueSelection");
    case PlayerTransitionCause::naturalCompletion:
        return QStringLiteral("naturalCompletion");
    case PlayerTransitionCause::deadTrackRecovery:
        return QStringLiteral("deadTrackRecovery");
    }
    // For a value outside the enumerators; the same cause a new event starts with.
    return QStringLiteral("explicitSkip");
}

QString PlayerTransitionEvent::toString() const
{
    // Both ids go in through one call, so a "%4" inside the first id is not replaced by the
    // second.
    return QStringLiteral("PlayerTransitionEvent(%1, #%2, %3 -> %4)")
        .arg(playerTransitionCauseName(cause))
        .arg(sequence)
        .arg(fromTrackId, toTrackId);
}

} // namespace qavi
