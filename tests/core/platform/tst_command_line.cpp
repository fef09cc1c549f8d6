/*
 * Checks parseCommandLine() against a table of argument lists: which action it picks, what text it
 * prints and how the two flags come out. actions_data() fills the rows and actions() runs once for
 * each of them, fetching the cells by column name, so both must agree on names and types. The rows
 * leave out the program path, which actions() puts in front before parsing. Text is first checked
 * by containment, then more strictly depending on the action.
 */
#include "core/platform/command_line.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

// QTest keeps table cells as metatypes, so the enum has to be declared here, at global scope,
// before addColumn() and QFETCH name it.
Q_DECLARE_METATYPE(CommandLine::Action)

class TestCommandLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void actions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<CommandLine::Action>("action");
        QTest::addColumn<QString>("outputHolds");
        QTest::addColumn<bool>("checkForUpdates");
        QTest::addColumn<bool>("hostMode");

        using A = CommandLine::Action;
        // A default QString is contained in whatever output there is, so the rows that expect run
        // make no claim about the text.
        QTest::newRow("nothing") << QStringList{} << A::run << QString() << true << false;
        // Version rows carry the entire output with its newline, because actions() compares them
        // for equality and not just by containment.
        QTest::newRow("--version") << QStringList{"--version"} << A::showVersion << "qavi-bgm 0.15.1\n" << true << false;
        QTest::newRow("-v") << QStringList{"-v"} << A::showVersion << "qavi-bgm 0.15.1\n" << true << false;
        QTest::newRow("--help") << QStringList{"--help"} << A::showHelp << "Usage: qavi-bgm [options]" << true << false;
        QTest::newRow("-h") << QStringList{"-h"} << A::showHelp << "--version" << true << false;
        QTest::newRow("help wins over version") << QStringList{"--version", "--help"} << A::showHelp << "--help"
                                                << true << false;
        QTest::newRow("--bogus") << QStringList{"--bogus"} << A::usageError << "Unknown option 'bogus'" << true << false;
        QTest::newRow("-x") << QStringList{"-x"} << A::usageError << "Unknown option 'x'" << true << false;
        QTest::newRow("stray argument") << QStringList{"song.mp3"} << A::usageError
                                        << "unexpected argument 'song.mp3'" << true << false;
        QTest::newRow("--no-update-check") << QStringList{"--no-update-check"} << A::run << QString() << false << false;
        // Qt's own options are left to the application object, in either spelling.
        QTest::newRow("-platform offscreen") << QStringList{"-platform", "offscreen"} << A::run << QString() << true << false;
        QTest::newRow("--platform=offscreen") << QStringList{"--platform=offscreen"} << A::run << QString() << true << false;
        QTest::newRow("-style Fusion -reverse") << QStringList{"-style", "Fusion", "-reverse"} << A::run << QString()
                                                << true << false;
        QTest::newRow("--host-mode") << QStringList{"--host-mode"} << A::run << QString() << true << true;
        QTest::newRow("--host-mode --no-update-check") << QStringList{"--no-update-check", "--host-mode"} << A::run
                                                       << QString() << false << true;
        // A usage error leaves hostMode at false even though --host-mode was read before the stray
        // argument: callers get no half-applied flags.
        QTest::newRow("--host-mode with a stray argument") << QStringList{"--host-mode", "extra"} << A::usageError
                                                           << "unexpected argument 'extra'" << true << false;
        QTest::newRow("--host-mode with a value") << QStringList{"--host-mode=yes"} << A::usageError
                                                  << "Unexpected value after '--host-mode'" << true << false;
        QTest::newRow("--help lists --host-mode") << QStringList{"--help"} << A::showHelp << "--host-mode" << true
                                                  << false;
    }

    void actions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(CommandLine::Action, action);
        QFETCH(QString, outputHolds);
        QFETCH(bool, checkForUpdates);
        QFETCH(bool, hostMode);

        // The parser takes the list as a process receives it, program first. The unusual folder
        // makes the path easy to spot if it slips into the help.
        arguments.prepend(QStringLiteral("/opt/somewhere/bin/qavi-bgm"));
        const CommandLine parsed = parseCommandLine(arguments);
        QCOMPARE(parsed.action, action);
        QVERIFY2(parsed.output.contains(outputHolds), qPrintable(parsed.output));
        QCOMPARE(parsed.checkForUpdates, checkForUpdates);
        QCOMPARE(parsed.hostMode, hostMode);
        // Containment alone would let extra text around the version pass.
        if (action == CommandLine::Action::showVersion)
            QCOMPARE(parsed.output, outputHolds);
        if (action == CommandLine::Action::usageError)
            QVERIFY(parsed.output.contains(QStringLiteral("qavi-bgm --help")));
        // These searches cover the entire help text, so the lower-case word "platform" in an
        // option's description would fail here too.
        if (action == CommandLine::Action::showHelp) {
            // Qt's window-system options stay out of the help.
            QVERIFY(!parsed.output.contains(QStringLiteral("platform")));
            QVERIFY(!parsed.output.contains(QStringLiteral("/opt/somewhere")));
        }
    }
};

QAVI_TEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
