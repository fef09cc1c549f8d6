#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace qavi::test {

// The build folder that holds this test (tests live in "<build>/tests").
QString buildFolder();
// The built program "<build>/src/qavi-bgm".
QString programPath();

// One user of the program: a private home with its own data folder, on the test session's bus
// (or another one), with the offscreen window system. Processes started here are killed when it
// goes.
class ProgramSession {
public:
    ProgramSession();
    ~ProgramSession();

    QProcessEnvironment &environment() { return m_env; }
    QString dataFolder() const;
    // The records of the log file, as stored (one JSON line each); empty before the first write.
    QByteArray logText() const;
    int logCount(const QString &message) const;

    // Starts the program with `arguments` (plus --no-update-check: tests never leave the machine).
    QProcess *start(const QStringList &arguments = {});

private:
    QTemporaryDir m_home;
    QProcessEnvironment m_env;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

} // namespace qavi::test
