#pragma once

#include <QString>
#include <QStringList>

namespace qavi {

// What the program was asked to do on its command line. Parsed before the window system is
// touched, so that --help and --version work without a display.
struct CommandLine {
    enum class Action {
        run,        // start the player
        showHelp,   // print `output` on standard output, exit 0
        showVersion,// print `output` on standard output, exit 0
        usageError, // print `output` on standard error, exit kUsageErrorStatus
    };

    // The exit status of a command line that cannot be understood (as most tools use).
    static constexpr int kUsageErrorStatus = 2;

    Action action = Action::run;
    // The text to print for every action but run.
    QString output;
    // False with --no-update-check: the once-per-run look for a newer release is skipped.
    bool checkForUpdates = true;
    // Options of later modes (the playback host's switch) are added here as fields.
};

// Parses the program's arguments (`arguments[0]` is the program). Qt's own window-system options
// ("-platform offscreen", "-style", "-display" and the like) are accepted and left for the
// application object; anything else unknown, or a stray positional argument, is a usage error.
CommandLine parseCommandLine(const QStringList &arguments);

// The program's one-line version text: "qavi-bgm 0.15.1".
QString programVersionText();

} // namespace qavi
