/*
 * Launches one desktop program, chosen by the order of a candidate list.
 */
#include "core/platform/external_program.h"

#include <QProcess>
#include <QStandardPaths>

namespace qavi {

bool startFirstInstalledProgram(const QList<ExternalProgram> &candidates)
{
    for (const auto &candidate : candidates) {
        const QString path = QStandardPaths::findExecutable(candidate.program);
        if (path.isEmpty())
            continue;
        // The first program found settles the result: if it fails to start, later candidates are
        // not tried.
        return QProcess::startDetached(path, candidate.arguments);
    }
    return false;
}

} // namespace qavi
