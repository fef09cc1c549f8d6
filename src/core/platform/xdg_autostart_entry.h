#pragma once

#include "core/storage/file_error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace qavi {

// One argument of a desktop entry's "Exec" value, ready to be written into the file: quoted by
// the Desktop Entry rules when it holds a reserved character (inside the quotes '"', '`', '$'
// and '\' get a backslash), '%' doubled (it would start a field code), then the string escapes
// of the file format applied ('\' doubled; tab, newline and carriage return as \t, \n, \r).
QString desktopEntryExecArgument(const QString &argument);

// The "Exec" value of `program` with `arguments`. Throws ArgumentError("program") for an empty
// program or one whose name holds "=", which the format cannot express.
QString desktopEntryExecValue(const QString &program, const QStringList &arguments = {});

// What an "Exec" value, as the file holds it, starts: the program first, then its arguments. The
// string escapes of the file format are undone, then the value is split at unquoted spaces with the
// quoting undone and '%%' read as '%'; a field code ("%U", "%f", …) stands for nothing, as at login,
// where no files are handed over. None for a value that no reader could take (an open quote, a
// dangling '%').
std::optional<QStringList> desktopEntryExecCommand(const QString &value);

// The player's XDG autostart entry "qavi-bgm.desktop" in the user's autostart folder: the
// desktop session starts the player at login while the file is there.
class XdgAutostartEntry {
public:
    static constexpr QStringView kFileName = u"qavi-bgm.desktop";

    // "$XDG_CONFIG_HOME/autostart", or "~/.config/autostart" when that is unset, read at each call.
    static QString defaultFolder();

    // `arguments` follow the program in the entry's "Exec" (the playback host starts with its
    // switch).
    XdgAutostartEntry(QString folder, QString executable, QStringList arguments = {});

    QString filePath() const;

    // Whether the session will start the player as this entry would: the file exists, its "Exec"
    // starts this executable (the same file, by whatever path) with exactly these arguments, so an
    // entry of the single player does not count for the playback host nor the other way round, and
    // it neither hides itself ("Hidden=true") nor was switched off in the session's settings
    // ("X-GNOME-Autostart-enabled=false").
    bool isEnabled() const;
    // Whether the entry could be written: its folder is a writable folder, or the nearest folder
    // that exists on the way to it is.
    bool isWritable() const;

    // Writes the entry atomically (creating the folder when needed), replacing whatever entry was
    // there; none on success.
    [[nodiscard]] std::optional<FileError> enable() const;
    // Removes the entry; a missing entry is fine. None on success.
    [[nodiscard]] std::optional<FileError> disable() const;

    // The file's contents for `executable` with `arguments`. Throws ArgumentError("program") as
    // desktopEntryExecValue.
    static QByteArray contents(const QString &executable, const QStringList &arguments = {});

private:
    QString m_folder;
    QString m_executable;
    QStringList m_arguments;
};

} // namespace qavi
