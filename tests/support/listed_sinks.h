#pragma once

#include "core/platform/audio_sink_monitor.h"

#include <QStringList>

namespace qavi::test {

// The sink names the process's watch of outputs lists now, through a lease of its own: none while
// it cannot start or the server has not listed its outputs yet.
inline QStringList listedSinkNames()
{
    const auto lease = AudioSinkMonitorLease::acquire();
    if (!lease)
        return {};
    QStringList names;
    for (const SoundServerSink &sink : lease->sinks().value_or(QList<SoundServerSink>{}))
        names << sink.name;
    return names;
}

} // namespace qavi::test
