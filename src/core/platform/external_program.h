#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace qavi {

// A desktop program that the player may open, with a fixed argument list.
struct ExternalProgram {
    QString program;
    QStringList arguments;
};

// Starts the first of `candidates` that is installed (found on PATH) as a detached process,
// directly and never through a shell. True when it started; false when none is installed or the
// one found could not be started.
bool startFirstInstalledProgram(const QList<ExternalProgram> &candidates);

} // namespace qavi
