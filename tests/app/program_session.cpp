/*
 * Runs the program as child processes under a private home, so that tests can read the log it
 * leaves there. The constructor sets up the environment that start() gives each child, and the log
 * readers look under the same home.
 */
#include "program_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace qavi::test {

QString buildFolder()
{
    // Resolved on the text alone: "/b/tests/.." becomes "/b".
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
}

QString programPath()
{
    return buildFolder() + QStringLiteral("/src/qavi-bgm");
}

ProgramSession::ProgramSession() : m_env(QProcessEnvironment::systemEnvironment())
{
    const QString home = m_home.path();
    m_env.insert(QStringLiteral("HOME"), home);
    // dataFolder() repeats this "/data" part, so the two must change together.
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    m_env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
}

ProgramSession::~ProgramSession()
{
    for (auto &process : m_processes) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

QString ProgramSession::dataFolder() const
{
    return m_home.path() + QStringLiteral("/data/qavi-bgm");
}

QByteArray ProgramSession::logText() const
{
    QFile file(dataFolder() + QStringLiteral("/logs/app.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

int ProgramSession::logCount(const QString &message) const
{
    // Matches bytes anywhere in the raw log, so "ready" is also counted inside "already".
    return int(logText().count(message.toUtf8()));
}

QProcess *ProgramSession::start(const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    // Changes made later through environment() reach only processes started after them.
    process->setProcessEnvironment(m_env);
    process->setProgram(programPath());
    process->setArguments(QStringList{QStringLiteral("--no-update-check")} + arguments);
    process->start();
    QProcess *started = process.get();
    // The vector holds pointers, so `started` stays valid when it grows, until the session ends.
    m_processes.push_back(std::move(process));
    return started;
}

} // namespace qavi::test
