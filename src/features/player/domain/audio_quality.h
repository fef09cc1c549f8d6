#pragma once

#include <QString>

namespace qavi {

// The audio quality of a stream or download: mp3 at 128 or 320 kbit/s, or lossless.
enum class AudioQuality { mp3_128, mp3_320, lossless };

// The stored and printed name: "mp3_128", "mp3_320", "lossless".
QString audioQualityName(AudioQuality quality);
// The quality of a stored name; any other text reads as mp3 128.
AudioQuality audioQualityFromStorage(const QString &name);

} // namespace qavi
