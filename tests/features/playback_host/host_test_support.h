#pragma once

// Shared by the playback-host file tests: the kind and text of a refusal, and small file helpers.

#include "core/storage/file_error.h"
#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <exception>
#include <utility>

namespace qavi::test {

// "format: <text>", "argument(<name>): <text>", "state: <text>", "file: <text>", "other: <text>",
// or "ok" when `run` returns.
template<typename Run>
QString refusalOf(Run &&run)
{
    try {
        std::forward<Run>(run)();
    } catch (const RecordFormatError &error) {
        return u"format: " + QString::fromUtf8(error.what());
    } catch (const ArgumentError &error) {
        return u"argument(" + error.name() + u"): " + error.message();
    } catch (const StateError &error) {
        return u"state: " + QString::fromUtf8(error.what());
    } catch (const FileErrorException &error) {
        return u"file: " + QString::fromUtf8(error.what());
    } catch (const std::exception &error) {
        return u"other: " + QString::fromUtf8(error.what());
    }
    return QStringLiteral("ok");
}

// Every file below `root`, relative, sorted ("a/b.json").
inline QStringList filesBelow(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

inline QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeRaw(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace qavi::test
