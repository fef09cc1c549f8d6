/*
 * Gives output statuses and check reasons their fixed text names.
 */
#include "features/player/domain/audio_output_status.h"

namespace qavi {

QString audioOutputStatusName(AudioOutputStatus status)
{
    switch (status) {
    case AudioOutputStatus::available:
        return QStringLiteral("available");
    case AudioOutputStatus::unavailable:
        return QStringLiteral("unavailable");
    case AudioOutputStatus::unknown:
        return QStringLiteral("unknown");
    case AudioOutputStatus::unsupported:
        return QStringLiteral("unsupported");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator has no name here.
    return QStringLiteral("unknown");
}

QString audioOutputCheckReasonName(AudioOutputCheckReason reason)
{
    switch (reason) {
    case AudioOutputCheckReason::startup:
        return QStringLiteral("startup");
    case AudioOutputCheckReason::preflight:
        return QStringLiteral("preflight");
    case AudioOutputCheckReason::earlyPlaybackEnd:
        return QStringLiteral("earlyPlaybackEnd");
    case AudioOutputCheckReason::userRetry:
        return QStringLiteral("userRetry");
    case AudioOutputCheckReason::recheck:
        return QStringLiteral("recheck");
    }
    // The same fallback for reasons: a value outside the list reads as a recheck, so the caller
    // still gets a usable name.
    return QStringLiteral("recheck");
}

} // namespace qavi
