/*
 * Turns the argument list into a CommandLine value and builds the texts that go with it, without
 * printing or exiting itself. The parser is filled with the program's own options and then with
 * the toolkit's, so that one parse decides whether everything is known. Failures, help and version
 * each return early with an action and finished output; a plain run carries just the two switches.
 * Usage line, version text and error messages share one program name.
 */
#include "core/platform/command_line.h"

#include "core/platform/platform_identity.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace qavi {

namespace {

const QString kProgramName = QStringLiteral("qavi-bgm");

// The options that QGuiApplication and QApplication take out of argv themselves. They are known
// to the parser (and hidden from --help) so that they are not reported as unknown.
struct ToolkitOption {
    // Without leading dashes, as the parser expects its option names.
    const char *name;
    // Decides whether the parser consumes the following argument. Were it false for "platform",
    // the "offscreen" of "-platform offscreen" would count as a positional argument and end in a
    // usage error.
    bool takesValue;
};
constexpr ToolkitOption kToolkitOptions[] = {
    {"platform", true},   {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},    {"qwindowtitle", true},  {"display", true},
    {"geometry", true},   {"style", true},              {"stylesheet", true},    {"session", true},
    {"name", true},       {"title", true},              {"reverse", false},      {"nograb", false},
    {"dograb", false},    {"sync", false},              {"widgetcount", false},
};

void addToolkitOptions(QCommandLineParser &parser)
{
    for (const auto &option : kToolkitOptions) {
        QCommandLineOption qtOption(QString::fromLatin1(option.name));
        // A non-empty value name is what makes QCommandLineOption expect a value; without one it
        // is a plain switch.
        if (option.takesValue)
            qtOption.setValueName(QStringLiteral("value"));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qtOption);
    }
}

QString usageLine()
{
    return QStringLiteral("Usage: ") + kProgramName + QStringLiteral(" [options]");
}

QString helpText(const QCommandLineParser &parser)
{
    // Qt's own help names the executable by its path when an application object exists and by a
    // placeholder when not; the program's name reads better either way.
    QString text = parser.helpText();
    const qsizetype firstBreak = text.indexOf(u'\n');
    // Replaces just the first line: the tail starts at the line break itself, so none has to be
    // added. Text that doesn't begin with "Usage: ", such as a translated one, is returned
    // unchanged.
    if (text.startsWith(QStringLiteral("Usage: ")) && firstBreak > 0)
        text = usageLine() + text.mid(firstBreak);
    return text;
}

} // namespace

QStringList launchAtLoginArguments(const CommandLine &command)
{
    if (command.hostMode)
        return {QStringLiteral("--host-mode")};
    return {};
}

QString programVersionText()
{
    return kProgramName + u' ' + QString::fromLatin1(platform::kAppVersion);
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(platform::kAppTitle) +
                                     QStringLiteral(": background music for venues. Starts the player, or shows the "
                                                    "window of the one already running on this data folder."));
    // "-platform offscreen" as Qt spells it, next to "--help".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption noUpdateCheck(
        QStringLiteral("no-update-check"),
        QStringLiteral("Do not ask the release host for a newer version at start (for networks without internet "
                       "access, and for tests)."));
    const QCommandLineOption hostMode(
        QStringLiteral("host-mode"),
        QStringLiteral("Run several players on this computer, each paired on its own and playing on its own audio "
                       "output, instead of the single player."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(noUpdateCheck);
    parser.addOption(hostMode);
    addToolkitOptions(parser);

    CommandLine result;
    // parse() reports failure to the caller, whereas process() would print and exit on its own. As
    // this comes first, "--help --bogus" is a usage error and not a help request.
    if (!parser.parse(arguments)) {
        result.action = CommandLine::Action::usageError;
        result.output = kProgramName + QStringLiteral(": ") + parser.errorText() + u'\n' + usageLine() +
                        QStringLiteral("\nTry '") + kProgramName + QStringLiteral(" --help' for more information.\n");
        return result;
    }
    // Tested ahead of the version and of stray arguments, so "--help --version" and "--help extra"
    // both show the help.
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::showHelp;
        result.output = helpText(parser);
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::showVersion;
        result.output = programVersionText() + u'\n';
        return result;
    }
    // The parser accepts positional arguments without complaint, so they have to be refused here;
    // the message names the first one.
    if (!parser.positionalArguments().isEmpty()) {
        result.action = CommandLine::Action::usageError;
        result.output = kProgramName + QStringLiteral(": unexpected argument '") + parser.positionalArguments().first() +
                        QStringLiteral("'\n") + usageLine() + QStringLiteral("\nTry '") + kProgramName +
                        QStringLiteral(" --help' for more information.\n");
        return result;
    }
    // Reached just for a run: the early returns above leave both switches at their defaults,
    // whatever was given.
    result.checkForUpdates = !parser.isSet(noUpdateCheck);
    result.hostMode = parser.isSet(hostMode);
    return result;
}

} // namespace qavi
