/*
 * Exercises the Linux side of the method channels: a test builds a MethodChannelRegistry, attaches
 * LinuxPlatformChannels to it, sends a method through call() and inspects the kind, value or error
 * that comes back. Some tests pass in handlers made of lambdas, others use the ones the platform
 * side creates by itself. Those read PATH and XDG_CONFIG_HOME, which ScopedEnv points at temporary
 * folders so that the user's programs and autostart entries stay out of play. The judgement of
 * audio outputs and the reading and writing of Exec values are also tested directly, without a
 * registry.
 */
#include "core/platform/command_line.h"
#include "core/platform/linux_platform_channels.h"
#include "core/platform/xdg_autostart_entry.h"
#include "core/utils/argument_error.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;

// Needed at global scope before the tables below use these types as columns. The optional lets a
// row say "cannot be read", which differs from an empty list.
Q_DECLARE_METATYPE(MethodResult::Kind)
Q_DECLARE_METATYPE(std::optional<QStringList>)

namespace {

// Sends one method call and waits for the handler's task, so tests can read the answer as a plain
// value. This is the registry's own view: a channel without a handler comes back as
// notImplemented, whereas MethodChannel::invokeMethod() throws for the same case.
MethodResult call(MethodChannelRegistry &registry, QStringView channel, const QString &method,
                  QVariant arguments = {})
{
    return test::await(registry.invoke(channel.toString(), MethodCall{method, std::move(arguments)}));
}

// The value keeps its type inside the QVariant. Tests rely on that to send the text "true" or the
// number 1 where a handler expects a bool.
QVariantMap map(const QString &key, QVariant value)
{
    return QVariantMap{{key, std::move(value)}};
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // m_had is taken before the variable is changed. It is needed beside the old value because
    // qgetenv() returns an empty array both for an unset variable and for one set to nothing.
    ScopedEnv(const char *name, const QByteArray &value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        m_previous = qgetenv(name);
        qputenv(name, value);
    }
    // Restoring in the destructor also covers a failed QVERIFY or QCOMPARE, which returns early
    // from the test. A variable that was unset is removed again and not left behind empty.
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }

private:
    // Not a copy: the name must outlive the object, as the string literals passed here do.
    const char *m_name;
    bool m_had;
    QByteArray m_previous;
};

// A folder of fake desktop programs that record how they were started.
class FakePrograms {
public:
    FakePrograms() { QVERIFY(m_dir.isValid()); }

    // Writes an executable shell script that leaves a file "<name>.started" beside itself, holding
    // its own name without the folder and then one argument per line. Started as
    // "gnome-control-center sound", it writes the two lines "gnome-control-center" and "sound".
    void add(const QString &name)
    {
        const QString path = m_dir.filePath(name);
        QFile script(path);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Only shell built-ins: PATH holds nothing but the fakes.
        script.write("#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > \"$0.started\"\n");
        // Closing flushes the script to disk and must come before anyone starts it: Linux refuses
        // to execute a file that is still open for writing.
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    QString path() const { return m_dir.path(); }
    // The program name and arguments of the started program, once it ran.
    QStringList startedAs(const QString &name) const
    {
        // No marker gives an empty list, not a failure, so callers can poll this with QTRY_COMPARE
        // or use it to show that a program was not started.
        QFile marker(m_dir.filePath(name + u".started"));
        if (!marker.open(QIODevice::ReadOnly))
            return {};
        // Skipping empty parts drops the piece after the last newline. It would also drop an empty
        // argument, so this cannot show that one was passed.
        return QString::fromUtf8(marker.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    // Removed together with the object, so a FakePrograms must stay alive until the started script
    // has written its marker.
    QTemporaryDir m_dir;
};

} // namespace

// QTest runs the private slots as tests, except that one ending in _data fills the table for the
// slot it is named after. Where a test uses channels, the registry is declared before the platform
// side: locals are destroyed in reverse order, so the registry is still there when the platform
// side takes its handlers out.
class TestPlatformChannels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aChannelWithoutHandlerIsNotImplemented()
    {
        MethodChannelRegistry registry;
        LinuxPlatformChannels platform(registry, {[](bool) -> Task<> { co_return; }, nullptr, nullptr});
        const QString nowhere = QStringLiteral("co.qavi.music/nowhere");
        // An unknown channel and an unknown method on a known channel give the same kind, so the
        // kind alone cannot tell them apart. That is why hasHandler() is asked as well.
        QCOMPARE(call(registry, nowhere, QStringLiteral("unlock")).kind(), MethodResult::Kind::notImplemented);
        QVERIFY(registry.hasHandler(channels::kKeepAlive.toString()));
        QVERIFY(registry.hasHandler(channels::kRecoveryKey.toString()));
        // A method the recovery-key handler does not know.
        QCOMPARE(call(registry, channels::kRecoveryKey, QStringLiteral("unlock")).kind(),
                 MethodResult::Kind::notImplemented);

        // The application side sees a missing handler as its own error type.
        MethodChannel missing(registry, nowhere);
        // On this side the notImplemented answer turns into an exception, so application code
        // cannot mistake it for a result.
        QVERIFY_THROWS_EXCEPTION(MissingPlatformHandler, test::await(missing.invokeMethod(QStringLiteral("x"))));
    }

    void handlersGoAwayWithThePlatformSide()
    {
        MethodChannelRegistry registry;
        {
            // Empty handlers do not mean empty channels: audio output still gets a handler of the
            // platform side's own, while keep-alive is registered only when a function for it is
            // passed.
            LinuxPlatformChannels platform(registry, {});
            // Without an inhibitor the keep-alive stays unanswered.
            QVERIFY(!registry.hasHandler(channels::kKeepAlive.toString()));
            QVERIFY(registry.hasHandler(channels::kAudioOutput.toString()));
        }
        // The registry outlives the platform side here. The channel that had a handler a moment
        // ago must now answer like one that never had any, instead of reaching into a destroyed
        // object.
        QCOMPARE(call(registry, channels::kAudioOutput, QStringLiteral("queryStatus")).kind(),
                 MethodResult::Kind::notImplemented);
    }

    void aThrowingHandlerIsAnsweredWithAnError()
    {
        test::InstalledLogger logger;
        MethodChannelRegistry registry;
        registry.setHandler(QStringLiteral("c"), [](MethodCall) -> Task<MethodResult> {
            throw std::runtime_error("broken");
            // Never reached, but it is what makes the lambda a coroutine. Without a co_return it
            // would be an ordinary function that throws while being called, and not from within
            // the task it returns.
            co_return MethodResult::success();
        });
        const auto result = call(registry, u"c", QStringLiteral("m"));
        QCOMPARE(result.kind(), MethodResult::Kind::error);
        QCOMPARE(result.errorCode(), QStringLiteral("handler_failed"));

        // The same failure seen from the application side: the error result becomes a
        // PlatformChannelError that carries the same code.
        MethodChannel channel(registry, QStringLiteral("c"));
        try {
            test::await(channel.invokeMethod(QStringLiteral("m")));
            // Reached only when invokeMethod() returns normally, which would otherwise let the
            // test pass without having checked anything.
            QFAIL("no error");
        } catch (const PlatformChannelError &error) {
            QCOMPARE(error.code(), QStringLiteral("handler_failed"));
        }
    }

    // Only a real bool true switches the keep-alive on. The text "true" and the number 1 would
    // both turn true through QVariant::toBool(), so these rows fail if the handler merely converts
    // its argument. Whatever else arrives counts as false and is still a success.
    void keepAliveReadsItsArgumentLeniently_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("arguments");
        QTest::addColumn<MethodResult::Kind>("kind");
        QTest::addColumn<QList<bool>>("forwarded");
        const auto success = MethodResult::Kind::success;
        QTest::newRow("true") << "setActive" << QVariant(map("active", true)) << success << QList<bool>{true};
        QTest::newRow("false") << "setActive" << QVariant(map("active", false)) << success << QList<bool>{false};
        QTest::newRow("no argument") << "setActive" << QVariant() << success << QList<bool>{false};
        QTest::newRow("missing key") << "setActive" << QVariant(map("other", true)) << success << QList<bool>{false};
        QTest::newRow("text") << "setActive" << QVariant(map("active", "true")) << success << QList<bool>{false};
        QTest::newRow("number") << "setActive" << QVariant(map("active", 1)) << success << QList<bool>{false};
        QTest::newRow("not a map") << "setActive" << QVariant(QStringLiteral("active")) << success << QList<bool>{false};
        // Method names are matched with their case. The empty list says that the function was not
        // called at all, unlike the rows above, where it was called once with false.
        QTest::newRow("letter case") << "SetActive" << QVariant(map("active", true))
                                     << MethodResult::Kind::notImplemented << QList<bool>{};
    }

    void keepAliveReadsItsArgumentLeniently()
    {
        QFETCH(QString, method);
        QFETCH(QVariant, arguments);
        QFETCH(MethodResult::Kind, kind);
        QFETCH(QList<bool>, forwarded);
        // Declared before the platform side because the function below holds it by reference.
        QList<bool> seen;
        MethodChannelRegistry registry;
        LinuxPlatformChannels platform(registry, {[&seen](bool active) -> Task<> {
                                                      seen.append(active);
                                                      co_return;
                                                  },
                                                  nullptr, nullptr});
        const auto result = call(registry, channels::kKeepAlive, method, arguments);
        QCOMPARE(result.kind(), kind);
        // Neither a success nor a notImplemented answer carries a value on this channel.
        QVERIFY(!result.value().isValid());
        // Comparing the entire list and not the last value also catches a second call, or a
        // missing one.
        QCOMPARE(seen, forwarded);
    }

    void aFailingInhibitorIsReportedToTheCaller()
    {
        MethodChannelRegistry registry;
        // As in the test of a throwing handler, the co_return after the throw is there to make
        // this a coroutine, so the failure arises while the task is awaited.
        LinuxPlatformChannels platform(registry, {[](bool) -> Task<> {
                                                      throw std::runtime_error("no logind");
                                                      co_return;
                                                  },
                                                  nullptr, nullptr});
        const auto result = call(registry, channels::kKeepAlive, QStringLiteral("setActive"), map("active", true));
        QCOMPARE(result.kind(), MethodResult::Kind::error);
        // The text of the exception reaches the caller unchanged, so it is the inhibitor's own
        // wording that can be shown or logged.
        QCOMPARE(result.errorMessage(), QStringLiteral("no logind"));
    }

    void audioOutputAnswersFromItsProbe_data()
    {
        // The probe result travels as an int. This spares a metatype and leaves room for -1, which
        // is no result but tells the probe to throw.
        QTest::addColumn<int>("probe");
        QTest::addColumn<QString>("answer");
        QTest::newRow("available") << int(AudioOutputProbeResult::available) << "available";
        QTest::newRow("unavailable") << int(AudioOutputProbeResult::unavailable) << "unavailable";
        QTest::newRow("unknown") << int(AudioOutputProbeResult::unknown) << "unknown";
        // A probe that throws is answered as "unknown", not as an error, so callers of queryStatus
        // have just three texts to handle.
        QTest::newRow("probe failed") << -1 << "unknown";
    }

    void audioOutputAnswersFromItsProbe()
    {
        QFETCH(int, probe);
        QFETCH(QString, answer);
        bool opened = false;
        MethodChannelRegistry registry;
        // The handler takes two functions, the probe behind queryStatus and the one behind
        // showPicker, so neither the sound server nor a settings program is involved here.
        auto handler = std::make_unique<AudioOutputChannelHandler>(
            [probe]() -> Task<AudioOutputProbeResult> {
                if (probe < 0)
                    throw std::runtime_error("probe failed");
                co_return AudioOutputProbeResult(probe);
            },
            [&opened] {
                opened = true;
                return true;
            });
        LinuxPlatformChannels platform(registry, {{}, std::move(handler), nullptr});
        QCOMPARE(call(registry, channels::kAudioOutput, QStringLiteral("queryStatus")).value().toString(), answer);
        // Asking for the status must not open the picker. This has to be checked before showPicker
        // is called below.
        QVERIFY(!opened);
        QCOMPARE(call(registry, channels::kAudioOutput, QStringLiteral("showPicker")).value(), QVariant(true));
        QVERIFY(opened);
        // Wrong only in the letter case of "Status", which is enough to make it an unknown method.
        QCOMPARE(call(registry, channels::kAudioOutput, QStringLiteral("querystatus")).kind(),
                 MethodResult::Kind::notImplemented);
    }

    // A server that has been away for a while leaves nothing to play on; while it may be
    // restarting, or when the listing itself failed with a server there, nothing is known.
    void audioOutputsAreJudgedByTheSoundServersPresence_data()
    {
        QTest::addColumn<int>("presence");
        QTest::addColumn<int>("awayForMs");
        QTest::addColumn<int>("listing");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("listed");
        using State = SoundServerPresence::State;
        const int available = int(AudioOutputProbeResult::available);
        const int unavailable = int(AudioOutputProbeResult::unavailable);
        const int unknown = int(AudioOutputProbeResult::unknown);
        // While a server is present the listing decides: whatever it returns is the answer,
        // including unknown.
        QTest::newRow("present, an output") << int(State::present) << 0 << available << available << true;
        QTest::newRow("present, no output") << int(State::present) << 0 << unavailable << unavailable << true;
        QTest::newRow("present, the listing failed") << int(State::present) << 0 << unknown << unknown << true;
        // With no word about the server the listing is trusted just as if the server were present.
        QTest::newRow("not watched, the listing failed") << int(State::untold) << 0 << unknown << unknown << true;
        QTest::newRow("not watched, an output") << int(State::untold) << 0 << available << available << true;
        // In the rows for an absent server the listing deliberately disagrees with the expected
        // answer. Here it would say available while unknown is expected, so a judgement that still
        // used the listing would fail.
        QTest::newRow("just gone") << int(State::absent) << 0 << available << unknown << false;
        // The grace ends at exactly 3000 ms: after 2900 ms the answer is still unknown, and at
        // 3000 ms, as in the next row, it is already unavailable.
        QTest::newRow("gone, not yet long enough") << int(State::absent) << 2900 << available << unknown << false;
        QTest::newRow("gone for the grace") << int(State::absent) << 3000 << available << unavailable << false;
        QTest::newRow("gone for long") << int(State::absent) << 60000 << unknown << unavailable << false;
    }

    void audioOutputsAreJudgedByTheSoundServersPresence()
    {
        QFETCH(int, presence);
        QFETCH(int, awayForMs);
        QFETCH(int, listing);
        QFETCH(int, answer);
        QFETCH(bool, listed);
        // A clock that is moved by hand, so the row with a minute's absence takes no real time.
        test::ManualTime time;
        // The time stamp is taken before the clock advances, which makes the difference seen by
        // judgeAudioOutputs() exactly awayForMs.
        const SoundServerPresence server{SoundServerPresence::State(presence), time.monotonicNow()};
        time.advance(std::chrono::milliseconds(awayForMs));
        bool asked = false;
        // The listing is passed as a function and not as a finished value, so that it can be left
        // out. The flag records whether it was called.
        const AudioOutputProbeResult result = judgeAudioOutputs(server, time.monotonicNow(), [&] {
            asked = true;
            return AudioOutputProbeResult(listing);
        });
        QCOMPARE(int(result), answer);
        // With the server absent the listing must not even be attempted, whatever it would have
        // returned.
        QCOMPARE(asked, listed);
    }

    void theOutputWatchSeesTheSoundServersOutputs()
    {
        // The socket's existence stands for a running server. A server reachable only in some
        // other way is not noticed, and the test is skipped.
        const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + u"/pulse/native";
        if (!QFile::exists(socket))
            QSKIP("No PulseAudio server in this session (run through scripts/with-test-services)");
        MethodChannelRegistry registry;
        // No handler is passed, so this goes through the real probe, unlike the tests above.
        LinuxPlatformChannels platform(registry, {});
        QCOMPARE(call(registry, channels::kAudioOutput, QStringLiteral("queryStatus")).value().toString(),
                 QStringLiteral("available"));
    }

    void thePickerStartsTheFirstInstalledSoundSettings()
    {
        FakePrograms programs;
        // pavucontrol is added first but gnome-control-center is expected to start: the choice
        // follows the handler's own order of preference, not the order of installation.
        programs.add(QStringLiteral("pavucontrol"));
        programs.add(QStringLiteral("gnome-control-center"));
        MethodChannelRegistry registry;
        LinuxPlatformChannels platform(registry, {});
        {
            // PATH is narrowed only around the call. With nothing but the fakes on it, no real
            // settings program of the machine can be opened by the test.
            ScopedEnv path("PATH", QFile::encodeName(programs.path()));
            QCOMPARE(call(registry, channels::kAudioOutput, QStringLiteral("showPicker")).value(), QVariant(true));
        }
        // The answer comes back before the program has necessarily run, so the marker is polled.
        // Polling also covers the moment when the shell has created the file but not yet filled
        // it.
        QTRY_COMPARE(programs.startedAs(QStringLiteral("gnome-control-center")),
                     (QStringList{QStringLiteral("gnome-control-center"), QStringLiteral("sound")}));
        QVERIFY(programs.startedAs(QStringLiteral("pavucontrol")).isEmpty());

        // With nothing installed the answer is a plain false and not an error.
        QTemporaryDir empty;
        ScopedEnv path("PATH", QFile::encodeName(empty.path()));
        QCOMPARE(call(registry, channels::kAudioOutput, QStringLiteral("showPicker")).value(), QVariant(false));
    }

    // Two layers of escaping are at work. Inside quotes a backslash goes before a quote, dollar,
    // backtick or backslash; then, as a string value of the file, each backslash is doubled.
    // Leaving out either layer gives an entry that starts a different program or none.
    void desktopEntryExecIsQuoted_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/qavi-bgm" << "/usr/bin/qavi-bgm";
        QTest::newRow("space") << "/opt/Qavi BGM/qavi-bgm" << "\"/opt/Qavi BGM/qavi-bgm\"";
        // The quote becomes \" through quoting and \\" through the file's escaping; the dollar
        // likewise ends as \\$. The C++ literal doubles the backslashes once more.
        QTest::newRow("quote and dollar") << "/opt/a\"b$c/x" << "\"/opt/a\\\\\"b\\\\$c/x\"";
        QTest::newRow("backtick") << "/opt/a`b/x" << "\"/opt/a\\\\`b/x\"";
        // One backslash turns into two by quoting and into four by the file's escaping.
        QTest::newRow("backslash") << "/opt/a\\b/x" << "\"/opt/a\\\\\\\\b/x\"";
        // A percent sign would begin a field code, so it is doubled. That alone calls for no
        // quotes; in the next row it is the space that brings them.
        QTest::newRow("percent") << "/opt/100%/x" << "/opt/100%%/x";
        QTest::newRow("percent quoted") << "/opt/100% x/y" << "\"/opt/100%% x/y\"";
        // A newline gets a single backslash, since only the file's layer escapes it. Left raw it
        // would end the Exec line.
        QTest::newRow("newline") << "/opt/a\nb/x" << "\"/opt/a\\nb/x\"";
        // Nothing is escaped here, but the shell-special characters still force the quotes.
        QTest::newRow("tilde and hash") << "/opt/~a#b" << "\"/opt/~a#b\"";
        QTest::newRow("vietnamese") << "/home/ngọc/qavi-bgm" << "/home/ngọc/qavi-bgm";
    }

    void desktopEntryExecIsQuoted()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        QCOMPARE(desktopEntryExecValue(program), exec);
        // Read back, the value starts the same program, with its arguments as they were.
        QCOMPARE(desktopEntryExecCommand(exec), QStringList{program});
        // Mixes the hard cases: an option, a path, a space together with a percent sign, and a
        // default QString, which must come back as an argument of its own and not vanish between
        // two spaces.
        const QStringList arguments{QStringLiteral("--host-mode"), program, QStringLiteral("a b%"), QString()};
        QCOMPARE(desktopEntryExecCommand(desktopEntryExecValue(program, arguments)),
                 QStringList{program} + arguments);
    }

    void desktopEntryExecIsReadAsWrittenByHand_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<std::optional<QStringList>>("command");
        // Field codes such as %U stand for files or addresses handed over by the desktop. None are
        // given at login, so the code disappears from the command and leaves no empty argument.
        QTest::newRow("field code") << "qavi-bgm --host-mode %U"
                                    << std::optional(QStringList{"qavi-bgm", "--host-mode"});
        // A space escaped for the file is a space for the command: it splits unless quoted.
        QTest::newRow("escaped space") << "/opt/q\\sb/x \"a\\sb\""
                                       << std::optional(QStringList{"/opt/q", "b/x", "a b"});
        // Leading and trailing blanks and tabs, and runs of them, separate arguments without
        // creating empty ones.
        QTest::newRow("spaces between") << "  /usr/bin/qavi-bgm \t --host-mode "
                                        << std::optional(QStringList{"/usr/bin/qavi-bgm", "--host-mode"});
        // A value that cannot be read gives no command at all. Returning the parts read so far
        // would make a broken entry look like a valid one.
        QTest::newRow("open quote") << "\"/opt/q b/x --host-mode" << std::optional<QStringList>();
        QTest::newRow("dangling percent") << "/usr/bin/qavi-bgm %" << std::optional<QStringList>();
    }

    void desktopEntryExecIsReadAsWrittenByHand()
    {
        QFETCH(QString, exec);
        QFETCH(std::optional<QStringList>, command);
        QCOMPARE(desktopEntryExecCommand(exec), command);
    }

    void autostartStatusReadsEnabledOnlyForThisMode_data()
    {
        // "{program}" is the running program as an entry names it, "{link}" a link to it.
        QTest::addColumn<QString>("exec");
        QTest::addColumn<bool>("hostMode");
        QTest::addColumn<QString>("status");
        const QString enabled = QStringLiteral("enabled");
        const QString off = QStringLiteral("notRegistered");
        // The entry's arguments must match those of the running mode exactly, so an entry for the
        // other mode counts as not registered in both directions.
        QTest::newRow("single entry, single mode") << "{program}" << false << enabled;
        QTest::newRow("single entry, host mode") << "{program}" << true << off;
        QTest::newRow("host entry, host mode") << "{program} --host-mode" << true << enabled;
        QTest::newRow("host entry, single mode") << "{program} --host-mode" << false << off;
        // One argument too many is enough for a mismatch, even though --host-mode is there.
        QTest::newRow("host entry with more") << "{program} --host-mode --verbose" << true << off;
        // Quotes around a plain option and a trailing field code change the text but not the
        // command, so the comparison has to be made on the parsed arguments.
        QTest::newRow("host entry by hand") << "{program} \"--host-mode\" %U" << true << enabled;
        QTest::newRow("through a link") << "{link} --host-mode" << true << enabled;
        QTest::newRow("another program") << "/opt/other/qavi-bgm --host-mode" << true << off;
        QTest::newRow("no program") << "" << false << off;
        // The replacement for {program} brings its own pair of quotes because of the space in the
        // name. With the one in front that makes three, so one stays open and the value cannot be
        // read. That is reported as not registered, not as an error.
        QTest::newRow("unreadable") << "\"{program}" << false << off;
    }

    void autostartStatusReadsEnabledOnlyForThisMode()
    {
        QFETCH(QString, exec);
        QFETCH(bool, hostMode);
        QFETCH(QString, status);
        QTemporaryDir config;
        // A program whose name needs quoting, and a link to it.
        const QString program = config.filePath(QStringLiteral("Qavi BGM/qavi-bgm"));
        const QString link = config.filePath(QStringLiteral("qavi-bgm-link"));
        QVERIFY(QDir(config.path()).mkpath(QStringLiteral("Qavi BGM")));
        // An empty file will do: nothing here starts the program, but it has to exist for a link
        // to it to be resolved.
        QFile binary(program);
        QVERIFY(binary.open(QIODevice::WriteOnly));
        binary.close();
        QVERIFY(QFile::link(program, link));
        const QString folder = config.filePath(QStringLiteral("autostart"));
        QVERIFY(QDir().mkpath(folder));
        QFile entry(folder + u"/qavi-bgm.desktop");
        QVERIFY(entry.open(QIODevice::WriteOnly));
        // Paths are put in already quoted and escaped, as the folder is only known at run time and
        // "Qavi BGM" contains a space.
        const QString value = QString(exec)
                                  .replace(QStringLiteral("{program}"), desktopEntryExecArgument(program))
                                  .replace(QStringLiteral("{link}"), desktopEntryExecArgument(link));
        entry.write(QString(u"[Desktop Entry]\nType=Application\nName=Qavi BGM\nExec=" + value + u"\n").toUtf8());
        entry.close();

        // The arguments come from the same function the host's entry uses in a later test, so
        // table and handler share one notion of what each mode looks like.
        CommandLine command;
        command.hostMode = hostMode;
        const QStringList arguments = launchAtLoginArguments(command);
        MethodChannelRegistry registry;
        // The handler gets its folder and program from the test, so neither the environment nor
        // the path of the test binary plays a part.
        LinuxPlatformChannels platform(
            registry, {{}, nullptr,
                       std::make_unique<OsAutostartChannelHandler>([&] { return folder; }, program,
                                                                   [] { return false; }, arguments)});
        QCOMPARE(call(registry, channels::kOsAutostart, QStringLiteral("status")).value(), QVariant(status));

        // Switching it on writes the entry of this mode, whatever was there.
        QCOMPARE(call(registry, channels::kOsAutostart, QStringLiteral("setEnabled"), map("enabled", true)).kind(),
                 MethodResult::Kind::success);
        QCOMPARE(call(registry, channels::kOsAutostart, QStringLiteral("status")).value(),
                 QVariant(QStringLiteral("enabled")));
        // Opened again by name after the handler has written, so this reads the new content and
        // not what the test put there.
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(entry.readAll());
        // The newlines on both sides pin the complete line: an argument too many or a leftover
        // from the old entry would not match.
        QVERIFY2(text.contains(u"\nExec=" + desktopEntryExecValue(program, arguments) + u'\n'), qPrintable(text));
        // Shows that the old entry was replaced and not added to. In the row "host entry, single
        // mode" the file began with --host-mode and must no longer contain it.
        QCOMPARE(text.contains(u"--host-mode"), hostMode);
    }

    // The Desktop Entry format does not allow an equal sign in the program's path, and no quoting
    // gets round that. The function therefore throws instead of returning a value that could not
    // start the program.
    void aProgramNameWithAnEqualSignCannotBeWritten()
    {
        QVERIFY_THROWS_EXCEPTION(ArgumentError, desktopEntryExecValue(QStringLiteral("/opt/a=b/qavi-bgm")));
    }

    void theAutostartEntryComesAndGoes()
    {
        QTemporaryDir config;
        // Set before the platform side is built and kept until the test ends, so the handler works
        // in the temporary folder and the user's own autostart entry is left alone.
        ScopedEnv env("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        MethodChannelRegistry registry;
        LinuxPlatformChannels platform(registry, {});
        const QString file = config.path() + u"/autostart/qavi-bgm.desktop";
        // Asks the handler anew each time, so each check sees the file as it is at that moment.
        const auto status = [&] { return call(registry, channels::kOsAutostart, QStringLiteral("status")).value(); };

        QCOMPARE(status(), QVariant(QStringLiteral("notRegistered")));
        const auto enabled =
            call(registry, channels::kOsAutostart, QStringLiteral("setEnabled"), map("enabled", true));
        QCOMPARE(enabled.kind(), MethodResult::Kind::success);
        QVERIFY(!enabled.value().isValid());
        // The autostart folder did not exist in the fresh configuration folder, so switching on
        // must also create it.
        QVERIFY(QFile::exists(file));
        // No temporary file may stay beside the entry once the call has succeeded.
        QVERIFY(!QFile::exists(file + u".tmp"));
        QCOMPARE(status(), QVariant(QStringLiteral("enabled")));

        QFile entry(file);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(entry.readAll());
        entry.close();
        // The group header has to be the first line, since keys before it would belong to no
        // group.
        QVERIFY(text.startsWith(u"[Desktop Entry]\n"));
        QVERIFY(text.contains(u"\nType=Application\n"));
        QVERIFY(text.contains(u"\nName=Qavi BGM\n"));
        QVERIFY(text.contains(u"\nExec=" + desktopEntryExecValue(QCoreApplication::applicationFilePath()) + u'\n'));

        // Switched off in the session's own settings: not enabled any more.
        QVERIFY(entry.open(QIODevice::Append));
        entry.write("Hidden=true\n");
        entry.close();
        QCOMPARE(status(), QVariant(QStringLiteral("notRegistered")));

        // The second round finds no file to remove and must succeed as well: switching off
        // describes the state to reach, not a deletion that has to happen.
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(call(registry, channels::kOsAutostart, QStringLiteral("setEnabled"), map("enabled", false)).kind(),
                     MethodResult::Kind::success);
            QVERIFY(!QFile::exists(file));
        }
        QCOMPARE(status(), QVariant(QStringLiteral("notRegistered")));
    }

    void theHostsAutostartEntryStartsItInHostMode()
    {
        QTemporaryDir config;
        ScopedEnv env("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        CommandLine host;
        host.hostMode = true;
        MethodChannelRegistry registry;
        // The handlers are filled in by member and then moved, because the unique_ptr among them
        // cannot be copied.
        LinuxPlatformChannels::Handlers handlers;
        // Only the arguments are given. Folder and program come from the handler's defaults, which
        // the checks below find to be XDG_CONFIG_HOME and the running test binary.
        handlers.osAutostart = std::make_unique<OsAutostartChannelHandler>(launchAtLoginArguments(host));
        LinuxPlatformChannels platform(registry, std::move(handlers));

        QCOMPARE(call(registry, channels::kOsAutostart, QStringLiteral("setEnabled"), map("enabled", true)).kind(),
                 MethodResult::Kind::success);
        QFile entry(config.path() + u"/autostart/qavi-bgm.desktop");
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(entry.readAll());
        // Put together by hand first and compared with desktopEntryExecValue() further down, so
        // the file is not checked solely against the function that may have written it. A plain
        // option gets no quotes.
        const QString exec = desktopEntryExecValue(QCoreApplication::applicationFilePath()) + u" --host-mode";
        QVERIFY2(text.contains(u"\nExec=" + exec + u'\n'), qPrintable(text));
        QCOMPARE(exec, desktopEntryExecValue(QCoreApplication::applicationFilePath(), {QStringLiteral("--host-mode")}));
        QCOMPARE(call(registry, channels::kOsAutostart, QStringLiteral("status")).value(),
                 QVariant(QStringLiteral("enabled")));
        // The single player's entry names the program alone.
        QVERIFY(launchAtLoginArguments(CommandLine{}).isEmpty());
        // Arguments are quoted like the program.
        QCOMPARE(desktopEntryExecValue(QStringLiteral("/opt/q b/qavi-bgm"), {QStringLiteral("--host-mode"),
                                                                           QStringLiteral("a b%")}),
                 QStringLiteral("\"/opt/q b/qavi-bgm\" --host-mode \"a b%%\""));
    }

    // Stricter than setActive on the keep-alive channel: there text, numbers and missing values
    // pass as false, here they are refused. Reading them as false would remove an existing entry
    // by mistake.
    void setEnabledRejectsAnotherArgument_data()
    {
        QTest::addColumn<QVariant>("arguments");
        QTest::newRow("text") << QVariant(map("enabled", "true"));
        QTest::newRow("number") << QVariant(map("enabled", 1));
        QTest::newRow("missing") << QVariant(QVariantMap{});
        QTest::newRow("none") << QVariant();
    }

    void setEnabledRejectsAnotherArgument()
    {
        QFETCH(QVariant, arguments);
        QTemporaryDir config;
        MethodChannelRegistry registry;
        LinuxPlatformChannels platform(
            registry, {{}, nullptr,
                       std::make_unique<OsAutostartChannelHandler>([&] { return config.path(); },
                                                                   QStringLiteral("/usr/bin/qavi-bgm"),
                                                                   [] { return false; })});
        const auto result = call(registry, channels::kOsAutostart, QStringLiteral("setEnabled"), arguments);
        QCOMPARE(result.kind(), MethodResult::Kind::error);
        QCOMPARE(result.errorCode(), QStringLiteral("bad_args"));
        QCOMPARE(result.errorMessage(), QStringLiteral("setEnabled expects {enabled: Bool}"));
        // The argument has to be checked before anything is written, so a refused call leaves the
        // folder untouched.
        QVERIFY(QDir(config.path()).isEmpty());
    }

    void anUnwritableAutostartFolderIsAnError()
    {
        QTemporaryDir config;
        // A plain file sits where the autostart folder should be, so the folder cannot be created.
        // Unlike withdrawn write permission, this also stops a test run as root.
        QFile blocker(config.path() + u"/autostart");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ScopedEnv env("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        MethodChannelRegistry registry;
        LinuxPlatformChannels platform(registry, {});
        const auto result = call(registry, channels::kOsAutostart, QStringLiteral("setEnabled"), map("enabled", true));
        QCOMPARE(result.kind(), MethodResult::Kind::error);
        QCOMPARE(result.errorCode(), QStringLiteral("sm_app_service"));
        // Only the presence of a message is required, since its wording may depend on the system;
        // the code above is the part callers can compare.
        QVERIFY(!result.errorMessage().isEmpty());
    }

    void openLoginItemsStartsTheStartupSettings()
    {
        FakePrograms programs;
        // The only settings program on PATH, so the handler has to go through its candidates until
        // it finds this one.
        programs.add(QStringLiteral("xfce4-session-settings"));
        MethodChannelRegistry registry;
        LinuxPlatformChannels platform(registry, {});
        {
            ScopedEnv path("PATH", QFile::encodeName(programs.path()));
            QCOMPARE(call(registry, channels::kOsAutostart, QStringLiteral("openLoginItems")).value(), QVariant(true));
        }
        // The list holds nothing but the name: this program is started without arguments, unlike
        // gnome-control-center in the picker's test, which is given a page to open.
        QTRY_COMPARE(programs.startedAs(QStringLiteral("xfce4-session-settings")),
                     QStringList{QStringLiteral("xfce4-session-settings")});
        QTemporaryDir empty;
        // Replaces PATH until the test ends. With no candidate to be found the answer is false, as
        // for the sound settings.
        ScopedEnv path("PATH", QFile::encodeName(empty.path()));
        QCOMPARE(call(registry, channels::kOsAutostart, QStringLiteral("openLoginItems")).value(), QVariant(false));
    }
};

QAVI_TEST_GUILESS_MAIN(TestPlatformChannels)
#include "tst_platform_channels.moc"
