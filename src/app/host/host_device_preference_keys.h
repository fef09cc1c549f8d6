#pragma once

#include <QString>
#include <QStringList>

namespace qavi {

// Every preference key that a device runtime of the host writes for its device, in the order a
// removal deletes them: its station day, own schedule and telemetry consent, its scheduled
// channels' contexts, its playback queue and playhead, then its resume point, volume, qualities,
// crossfade, support playback snapshot and automatic health-run counters. Each key is built by the
// store that owns and writes it, from the device id alone, so a removal never touches a key of
// another device or of the process. A store that writes a new key of a device adds it here.
QStringList hostDevicePreferenceKeys(const QString &deviceId);

} // namespace qavi
