/*
 * Writes, reads and removes the desktop entry that starts the program when the user's session
 * begins. Writing applies two layers to the command line, first the Exec quoting and then the file
 * format's string escapes; reading undoes them in the opposite order. Whether autostart is on is
 * not stored elsewhere: it is read from the file each time, by comparing the command found there
 * with this object's program and arguments. The two directions must therefore stay exact inverses,
 * or an entry just written would read as disabled.
 */
#include "core/platform/xdg_autostart_entry.h"

#include "core/platform/platform_identity.h"
#include "core/storage/atomic_file.h"
#include "core/utils/argument_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>

namespace qavi {

namespace {

// Characters that force an argument into double quotes. The percent sign is absent because it is
// doubled instead, quoted or not.
bool isReservedInExec(QChar c)
{
    static const QString reserved = QStringLiteral(" \t\n\r\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// The string escapes of the file format, undone by readers before the Exec quoting.
QString escapeStringValue(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The value of `key` in the "[Desktop Entry]" group of a desktop file, without its escapes undone.
std::optional<QString> desktopEntryValue(const QByteArray &contents, QStringView key)
{
    // Keys count only inside the main group, so an Exec of a "[Desktop Action ...]" group is
    // passed over. The first match wins.
    bool inMainGroup = false;
    for (const QByteArray &rawLine : contents.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inMainGroup = line == u"[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        // The whole key is compared, so "Name[de]" does not answer for "Name". Trimming the value
        // loses nothing of a written argument, since one with spaces at its ends is quoted.
        if (QStringView(line).left(eq).trimmed() == key)
            return line.mid(eq + 1).trimmed();
    }
    return std::nullopt;
}

// The string escapes of the file format undone (\s, \t, \n, \r, \\); any other backslash stays
// for the Exec quoting to read.
QString unescapeStringValue(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A backslash at the very end has nothing to escape and is kept.
        if (c != u'\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        switch (text.at(i + 1).unicode()) {
        case u's':
            out += u' ';
            break;
        case u't':
            out += u'\t';
            break;
        case u'n':
            out += u'\n';
            break;
        case u'r':
            out += u'\r';
            break;
        case u'\\':
            out += u'\\';
            break;
        default:
            // Only the backslash is taken here; the index is not moved past the next character,
            // which the loop then reads as usual.
            out += c;
            continue;
        }
        ++i;
    }
    return out;
}

// The same file by two names: equal paths, or one program that both resolve to.
bool namesSameProgram(const QString &named, const QString &executable)
{
    if (named == executable)
        return true;
    // A bare name is looked up in PATH; anything with a slash is taken as a path.
    const QString path = named.contains(u'/') ? named : QStandardPaths::findExecutable(named);
    if (path.isEmpty())
        return false;
    // The canonical path is empty for a file that does not exist, and two missing files must not
    // count as the same program.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(executable).canonicalFilePath();
}

} // namespace

// Splits an Exec value into program and arguments, or returns nothing when it is malformed: a lone
// percent sign at the end or an unclosed quote. An empty value gives an empty list, so callers
// must check before taking the first element.
std::optional<QStringList> desktopEntryExecCommand(const QString &value)
{
    const QString text = unescapeStringValue(value);
    QStringList command;
    QString current;
    // An argument begins with its first character or quote; "" is an empty argument, a field
    // code alone is none.
    bool started = false;
    bool quoted = false;
    const auto finish = [&] {
        if (started)
            command << current;
        current.clear();
        started = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Handled before the quotes, so field codes are read inside them too: "--open=%f" becomes
        // "--open=", and "50%%" becomes "50%".
        if (c == u'%') {
            if (i + 1 == text.size())
                return std::nullopt;
            const QChar code = text.at(++i);
            if (code == u'%') {
                current += code;
                started = true;
            }
            // Any other code expands to nothing here.
            continue;
        }
        if (quoted) {
            if (c == u'"') {
                quoted = false;
            } else if (c == u'\\' && i + 1 < text.size() && QStringView(u"\"`$\\").contains(text.at(i + 1))) {
                // Inside quotes a backslash escapes only these four characters; before any other
                // it stands for itself.
                current += text.at(++i);
            } else {
                current += c;
            }
            continue;
        }
        if (c == u' ' || c == u'\t') {
            finish();
        } else if (c == u'"') {
            quoted = true;
            started = true;
        } else {
            current += c;
            started = true;
        }
    }
    if (quoted)
        return std::nullopt;
    finish();
    return command;
}

// Quotes one argument and then escapes it for the file. For example, a$b holds a reserved
// character and becomes "a\$b" with its quotes, and the string escapes then double the backslash:
// "a\\$b". A reader that undoes both layers gets a$b again.
QString desktopEntryExecArgument(const QString &argument)
{
    // An empty argument needs its quotes, or it would vanish between two spaces.
    bool quote = argument.isEmpty();
    for (const QChar c : argument)
        quote = quote || isReservedInExec(c);
    QString out;
    if (quote)
        out += u'"';
    for (const QChar c : argument) {
        if (quote && (c == u'"' || c == u'`' || c == u'$' || c == u'\\'))
            out += u'\\';
        if (c == u'%')
            out += u'%';
        out += c;
    }
    if (quote)
        out += u'"';
    return escapeStringValue(out);
}

QString desktopEntryExecValue(const QString &program, const QStringList &arguments)
{
    if (program.isEmpty())
        throw ArgumentError(QStringLiteral("program"), QStringLiteral("must not be empty"));
    if (program.contains(u'='))
        throw ArgumentError(QStringLiteral("program"), QStringLiteral("cannot be named in a desktop entry: it holds \"=\""));
    QString value = desktopEntryExecArgument(program);
    for (const auto &argument : arguments)
        value += u' ' + desktopEntryExecArgument(argument);
    return value;
}

QString XdgAutostartEntry::defaultFolder()
{
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directories require.
    if (configHome.isEmpty() || QDir::isRelativePath(configHome))
        configHome = QDir::homePath() + u"/.config";
    return configHome + u"/autostart";
}

XdgAutostartEntry::XdgAutostartEntry(QString folder, QString executable, QStringList arguments)
    : m_folder(std::move(folder)), m_executable(std::move(executable)), m_arguments(std::move(arguments))
{
}

QString XdgAutostartEntry::filePath() const
{
    return m_folder + u'/' + kFileName;
}

// The folder may not exist yet, so this climbs to the nearest existing ancestor, the one in which
// the missing folders would have to be made.
bool XdgAutostartEntry::isWritable() const
{
    QFileInfo folder(QFileInfo(filePath()).absolutePath());
    while (!folder.exists()) {
        const QString parent = folder.absolutePath();
        // The root is its own parent; without this stop the loop would not end.
        if (parent == folder.absoluteFilePath())
            return false;
        folder = QFileInfo(parent);
    }
    return folder.isDir() && folder.isWritable();
}

bool XdgAutostartEntry::isEnabled() const
{
    QFile file(filePath());
    if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    // A desktop entry is small; more than this is not ours to parse.
    const QByteArray contents = file.read(64 * 1024);
    // Only an explicit "true" hides the entry; a missing key compares unequal and lets the check
    // go on. The next key works the same way with "false".
    if (desktopEntryValue(contents, u"Hidden") == u"true")
        return false;
    if (desktopEntryValue(contents, u"X-GNOME-Autostart-enabled") == u"false")
        return false;
    // The entry of the other mode, or of another copy of the program, starts something else.
    const std::optional<QString> exec = desktopEntryValue(contents, u"Exec");
    const std::optional<QStringList> command = exec ? desktopEntryExecCommand(*exec) : std::nullopt;
    if (!command || command->isEmpty())
        return false;
    // The program may be named by another path or through a symbolic link, but the arguments must
    // match exactly and in order.
    return namesSameProgram(command->first(), m_executable) && command->mid(1) == m_arguments;
}

std::optional<FileError> XdgAutostartEntry::enable() const
{
    // Built before anything touches the disk: an executable that cannot be named in an entry
    // throws here, and no folder or file is left behind.
    const QByteArray data = contents(m_executable, m_arguments);
    if (auto error = ensurePrivateDirectory(m_folder))
        return error;
    return replaceFileAtomically(filePath(), data);
}

std::optional<FileError> XdgAutostartEntry::disable() const
{
    const QByteArray path = QFile::encodeName(filePath());
    // A file that is already gone counts as success, so disabling twice is no error.
    if (::remove(path.constData()) != 0 && errno != ENOENT)
        return FileError{errno, QStringLiteral("unlink"), filePath()};
    return std::nullopt;
}

QByteArray XdgAutostartEntry::contents(const QString &executable, const QStringList &arguments)
{
    const QString text = u"[Desktop Entry]\n"
                         u"Type=Application\n"
                         u"Version=1.0\n"
                         u"Name=" %
                         QString::fromLatin1(platform::kAppTitle) %
                         u"\n"
                         u"Exec=" %
                         desktopEntryExecValue(executable, arguments) %
                         u"\n"
                         u"Icon=qavi-bgm\n"
                         u"Terminal=false\n"
                         u"X-GNOME-Autostart-enabled=true\n";
    return text.toUtf8();
}

} // namespace qavi
