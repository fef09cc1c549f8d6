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
    // True with --host-mode: the program runs the playback host (several players, each on its own
    // audio output) instead of the single player.
    bool hostMode = false;
};

// Parses the program's arguments (`arguments[0]` is the program). Qt's own window-system options
// ("-platform offscreen", "-style", "-display" and the like) are accepted and left for the
// application object; anything else unknown, or a stray positional argument, is a usage error.
CommandLine parseCommandLine(const QStringList &arguments);

// The arguments that a start at login gives the program so that it starts as it runs now: the
// playback host's switch in host mode, none for the single player.
QStringList launchAtLoginArguments(const CommandLine &command);

// The program's one-line version text: "qavi-bgm 0.15.1".
QString programVersionText();

} // namespace qavi
