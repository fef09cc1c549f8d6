/*
 * Converts an audio quality to its stored name and back; both functions must spell the names
 * alike, or a saved choice reads as mp3_128.
 */
#include "features/player/domain/audio_quality.h"

namespace qavi {

QString audioQualityName(AudioQuality quality)
{
    switch (quality) {
    case AudioQuality::mp3_128:
        return QStringLiteral("mp3_128");
    case AudioQuality::mp3_320:
        return QStringLiteral("mp3_320");
    case AudioQuality::lossless:
        return QStringLiteral("lossless");
    }
    return QStringLiteral("mp3_128");
}

AudioQuality audioQualityFromStorage(const QString &name)
{
    if (name == u"mp3_320")
        return AudioQuality::mp3_320;
    if (name == u"lossless")
        return AudioQuality::lossless;
    // Takes "mp3_128" itself, empty text and other spellings such as "Lossless", as the comparison
    // is case-sensitive.
    return AudioQuality::mp3_128;
}

} // namespace qavi
