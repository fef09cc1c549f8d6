// "cmake --install" into a temporary prefix: the program runs from there, and the desktop finds a
// valid launcher, its icons and the component metadata.

#include "core/platform/xdg_autostart_entry.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;

namespace {

QString buildFolder()
{
    // The test binary sits one folder below the build root. cleanPath() resolves the ".." in the
    // text, so "/b/tests/.." becomes "/b"; the ldd check needs that plain form to find the path in
    // the output.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
}

struct Run {
    // Stays -1 when the program could not start, ran out of time or crashed, so a check for status
    // 0 fails in each of these cases.
    int status = -1;
    QString output;
};

Run run(const QString &program, const QStringList &arguments, int timeoutMs = 120000)
{
    QProcess process;
    // With both channels in one text, a failed check prints the tool's error messages too, and an
    // "empty output" check covers standard error as well.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // False both for a program that cannot be started and for one still running at the time-out;
    // the QProcess destructor then kills the latter.
    if (!process.waitForFinished(timeoutMs))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

// The value of `key` in the desktop entry's main group.
QString desktopValue(const QString &path, const QString &key)
{
    // The first matching line wins and groups are not tracked, so the main group has to come first
    // in the file. An unreadable file and a missing key both give an empty string.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The '=' is part of the match, so "Name" does not pick up "Name[de]=". For
        // "Exec=qavi-bgm" the value starts at 4 + 1 = 5; counting characters as bytes works
        // because the keys are ASCII.
        if (line.startsWith(QByteArray(key.toUtf8() + '=')))
            return QString::fromUtf8(line.mid(key.size() + 1));
    }
    return {};
}

} // namespace

class TestInstall : public QObject {
    Q_OBJECT
private:
    // Filled once by initTestCase() and then read by the other tests; the folder is removed with
    // the test object.
    QTemporaryDir m_prefix;

private Q_SLOTS:
    void initTestCase()
    {
        // Proves that the folder worked out from the binary's place really is a CMake build tree
        // before anything is installed from it.
        QVERIFY(QFile::exists(buildFolder() + QStringLiteral("/CMakeCache.txt")));
        const Run install = run(QStringLiteral("cmake"), {QStringLiteral("--install"), buildFolder(),
                                                          QStringLiteral("--prefix"), m_prefix.path()});
        QVERIFY2(install.status == 0, qPrintable(install.output));
    }

    void installsTheExpectedFiles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("program") << "bin/qavi-bgm";
        QTest::newRow("launcher") << "share/applications/qavi-bgm.desktop";
        QTest::newRow("scalable icon") << "share/icons/hicolor/scalable/apps/qavi-bgm.svg";
        QTest::newRow("256 px icon") << "share/icons/hicolor/256x256/apps/qavi-bgm.png";
        QTest::newRow("metadata") << "share/metainfo/co.qavi.bgm.metainfo.xml";
        QTest::newRow("font licence") << "share/doc/qavi-bgm/Montserrat-OFL.txt";
    }

    void installsTheExpectedFiles()
    {
        QFETCH(QString, path);
        QVERIFY2(QFile::exists(m_prefix.filePath(path)), qPrintable(path));
    }

    void programRunsFromThePrefix()
    {
        // The program holds its own code: it loads only system libraries, nothing of the build
        // folder, and no library of its own.
        const Run version = run(m_prefix.filePath(QStringLiteral("bin/qavi-bgm")), {QStringLiteral("--version")});
        // The comparison below is exact and includes standard error, so even a stray warning fails
        // it. The version text has to change with each release.
        QCOMPARE(version.status, 0);
        QCOMPARE(version.output, QStringLiteral("qavi-bgm 0.15.1\n"));
        const Run ldd = run(QStringLiteral("ldd"), {m_prefix.filePath(QStringLiteral("bin/qavi-bgm"))});
        QCOMPARE(ldd.status, 0);
        // A positive check first: it shows that ldd printed a real listing, without which the
        // three "does not contain" checks would pass on empty text.
        QVERIFY2(ldd.output.contains(QStringLiteral("libQt6Widgets.so")), qPrintable(ldd.output));
        QVERIFY2(!ldd.output.contains(QStringLiteral("not found")), qPrintable(ldd.output));
        QVERIFY2(!ldd.output.contains(QStringLiteral("libqavi_app")), qPrintable(ldd.output));
        // A run path left pointing into the build tree would show up here as a library resolved
        // from that folder.
        QVERIFY2(!ldd.output.contains(buildFolder()), qPrintable(ldd.output));
    }

    void launcherIsValid()
    {
        const QString desktop = m_prefix.filePath(QStringLiteral("share/applications/qavi-bgm.desktop"));
        const Run validate = run(QStringLiteral("desktop-file-validate"), {desktop});
        // The validator can print warnings and still exit with 0, so its output must be empty as
        // well.
        QVERIFY2(validate.status == 0 && validate.output.trimmed().isEmpty(), qPrintable(validate.output));
        QCOMPARE(desktopValue(desktop, QStringLiteral("Exec")), QStringLiteral("qavi-bgm"));
        QCOMPARE(desktopValue(desktop, QStringLiteral("Icon")), QStringLiteral("qavi-bgm"));
        QCOMPARE(desktopValue(desktop, QStringLiteral("Name")), QStringLiteral("Qavi BGM"));
    }

    void metadataIsValid()
    {
        // This tool is optional and its absence skips the test, whereas a missing
        // desktop-file-validate gives status -1 and fails.
        if (QStandardPaths::findExecutable(QStringLiteral("appstreamcli")).isEmpty())
            QSKIP("appstreamcli is not installed");
        const Run validate =
            run(QStringLiteral("appstreamcli"),
                {QStringLiteral("validate"), QStringLiteral("--no-net"),
                 m_prefix.filePath(QStringLiteral("share/metainfo/co.qavi.bgm.metainfo.xml"))});
        QVERIFY2(validate.status == 0, qPrintable(validate.output));
    }

    void iconsAreTheWindowsIcon()
    {
        const QImage png(m_prefix.filePath(QStringLiteral("share/icons/hicolor/256x256/apps/qavi-bgm.png")));
        // A picture that fails to load has size 0x0. Checking both sizes keeps two empty images
        // from passing as equal below.
        QCOMPARE(png.size(), QSize(256, 256));
        // The window uses the same picture, from the application library.
        const QImage embedded(QStringLiteral(":/qavi/icons/qavi-bgm-256.png"));
        QCOMPARE(embedded.size(), QSize(256, 256));
        // QImage treats different pixel formats as unequal, so both are brought to one format and
        // only the picture counts.
        QCOMPARE(embedded.convertToFormat(QImage::Format_ARGB32), png.convertToFormat(QImage::Format_ARGB32));
    }

    void autostartEntryNamesTheInstalledProgramAndIcon()
    {
        const QString program = m_prefix.filePath(QStringLiteral("bin/qavi-bgm"));
        // A temporary folder keeps the test away from the user's real autostart entries.
        QTemporaryDir autostart;
        const XdgAutostartEntry entry(autostart.path(), program);
        // enable() reports a failure through its optional result; no value means the entry was
        // written.
        QVERIFY(!entry.enable().has_value());
        QCOMPARE(desktopValue(entry.filePath(), QStringLiteral("Icon")),
                 desktopValue(m_prefix.filePath(QStringLiteral("share/applications/qavi-bgm.desktop")),
                              QStringLiteral("Icon")));
        // Unlike the launcher's bare name, which is looked up on the PATH, the autostart entry
        // carries the full path of the program.
        QCOMPARE(desktopValue(entry.filePath(), QStringLiteral("Exec")), program);
        const Run validate = run(QStringLiteral("desktop-file-validate"), {entry.filePath()});
        QVERIFY2(validate.status == 0 && validate.output.trimmed().isEmpty(), qPrintable(validate.output));

        // The playback host starts at login with its switch, and the entry stays valid.
        const XdgAutostartEntry host(autostart.path(), program, {QStringLiteral("--host-mode")});
        QVERIFY(!host.enable().has_value());
        // The switch follows the program path after a single space, without quotes.
        QCOMPARE(desktopValue(host.filePath(), QStringLiteral("Exec")), program + u" --host-mode");
        const Run validateHost = run(QStringLiteral("desktop-file-validate"), {host.filePath()});
        QVERIFY2(validateHost.status == 0 && validateHost.output.trimmed().isEmpty(), qPrintable(validateHost.output));
    }
};

QAVI_TEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
