/*
 * Replaces files through a temporary sibling and a rename, and creates private folders, reporting
 * problems as values that carry the errno, the operation and the path. A replacement runs through
 * open, write, optional sync, close and rename in that order; a failure before the rename succeeds
 * removes the temporary file.
 */
#include "core/storage/atomic_file.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qavi {

QString FileError::message() const
{
    return operation % u" failed for " % path % u": " % QString::fromLocal8Bit(std::strerror(code));
}

// An exhausted disk quota counts as full too.
bool FileError::isStorageFull() const
{
    return code == ENOSPC || code == EDQUOT;
}

FileErrorException::FileErrorException(FileError error)
    : std::runtime_error(error.message().toStdString()), m_error(std::move(error))
{
}

namespace {

testing::BeforeRenameHook g_beforeRename = nullptr;

// The default code is errno as it stands at the call. Callers that run other system calls first
// must save it and pass it in.
FileError failure(const char *operation, const QString &path, int code = errno)
{
    return FileError{code, QString::fromLatin1(operation), path};
}

int retryingClose(int fd)
{
    // close() is never retried on Linux: the descriptor is gone even after EINTR.
    return ::close(fd);
}

// Syncing the file covers its contents, not its name; the rename is made durable by syncing the
// folder that holds the entry.
std::optional<FileError> syncDirectoryOf(const QString &path)
{
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failure("open", QFileInfo(path).absolutePath());
    const int rc = ::fsync(fd);
    // Saved before closing, which may overwrite errno.
    const int code = errno;
    retryingClose(fd);
    if (rc != 0)
        return failure("fsync", QFileInfo(path).absolutePath(), code);
    return std::nullopt;
}

} // namespace

std::optional<FileError> replaceFileAtomically(const QString &path, QByteArrayView data, Durability durability)
{
    const QString tmpPath = path + u".tmp";
    const QByteArray tmp = QFile::encodeName(tmpPath);
    const QByteArray target = QFile::encodeName(path);

    // Truncation clears what an interrupted run left behind. The temporary name is fixed, so
    // writers of the same path must take turns.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return failure("open", tmpPath);

    // For failures while the descriptor is still open. The code arrives as an argument, so it is
    // read before close and unlink can change errno.
    auto abandon = [&](const char *operation, int code) {
        retryingClose(fd);
        ::unlink(tmp.constData());
        return failure(operation, tmpPath, code);
    };

    const char *cursor = data.data();
    qsizetype remaining = data.size();
    // A write may accept only part of the data: if 4 of 10 bytes are taken, the next round starts
    // at byte 4 with 6 left. Empty data skips the loop and yields an empty file.
    while (remaining > 0) {
        const ssize_t written = ::write(fd, cursor, size_t(remaining));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return abandon("write", errno);
        }
        cursor += written;
        remaining -= written;
    }
    if (durability == Durability::Flushed && ::fsync(fd) != 0)
        return abandon("fsync", errno);
    // The descriptor is gone even if this fails, so abandon, which closes it again, must not be
    // used from here on.
    if (retryingClose(fd) != 0) {
        const int code = errno;
        ::unlink(tmp.constData());
        return failure("close", tmpPath, code);
    }
    if (g_beforeRename)
        g_beforeRename(tmpPath);
    if (::rename(tmp.constData(), target.constData()) != 0) {
        const int code = errno;
        ::unlink(tmp.constData());
        return failure("rename", path, code);
    }
    // The target already has the new content here; an error now means only that the rename may not
    // survive a power cut.
    if (durability == Durability::Flushed)
        return syncDirectoryOf(path);
    return std::nullopt;
}

void testing::setBeforeRenameHook(BeforeRenameHook hook)
{
    g_beforeRename = hook;
}

std::optional<FileError> ensurePrivateDirectory(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(absolute).isDir())
        return std::nullopt;
    // Create missing ancestors first, each with mode 0700.
    const QString parent = QFileInfo(absolute).path();
    // The root is its own parent, which ends the recursion. For "/a/b/c" with only "/a" present,
    // "/a/b" is made first and then "/a/b/c".
    if (parent != absolute) {
        if (auto error = ensurePrivateDirectory(parent))
            return error;
    }
    const QByteArray native = QFile::encodeName(absolute);
    // EEXIST is let through because another process may have created the folder since the check;
    // the next test rejects anything that is not a folder.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return failure("mkdir", absolute);
    if (!QFileInfo(absolute).isDir())
        return failure("mkdir", absolute, ENOTDIR);
    return std::nullopt;
}

} // namespace qavi
