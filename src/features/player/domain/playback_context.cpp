/*
 * Turns a playback source kind into its fixed text; `none` leaves the switch and shares the last
 * return with a value outside the enumerators.
 */
#include "features/player/domain/playback_context.h"

namespace qavi {

QString playbackSourceKindText(PlaybackSourceKind kind)
{
    switch (kind) {
    case PlaybackSourceKind::scheduleChannel:
        return QStringLiteral("PlaybackSourceKind.scheduleChannel");
    case PlaybackSourceKind::manualChannel:
        return QStringLiteral("PlaybackSourceKind.manualChannel");
    case PlaybackSourceKind::none:
        break;
    }
    return QStringLiteral("PlaybackSourceKind.none");
}

} // namespace qavi
