/*
 * Wraps POSIX file calls so that a file appears under its final name only whole, and failed calls
 * surface as FileErrorException. Both durable writers flush a temporary file in the target's own
 * folder, move it into place and then flush the folder. That order matters: a name moved before
 * its bytes are flushed could show incomplete content after a crash. The writers differ mainly in
 * the move, which either refuses an existing target or replaces it. Both listings share one walk
 * that does not follow links.
 */
#include "features/playback_host/storage/host_file_io.h"

#include "core/storage/atomic_file.h"
#include "core/utils/argument_error.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qavi::host {

namespace {

testing::BeforeArtifactMoveHook g_beforeMove = nullptr;

// The default `code` is read from errno at each call, so a caller that cleans up first must save
// errno and pass it in.
[[noreturn]] void fail(const char *operation, const QString &path, int code = errno)
{
    throw FileErrorException(FileError{code, QString::fromLatin1(operation), path});
}

void closeQuietly(int fd)
{
    // close() is never retried on Linux: the descriptor is gone even after EINTR.
    ::close(fd);
}

// Moves `from` onto `to` only when nothing is at `to`; false when something is.
bool moveWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS)
        fail("rename", QFile::decodeName(to));
    // A file system without the no-replace rename: a hard link fails on an existing target as well.
    if (::link(from.constData(), to.constData()) != 0) {
        if (errno == EEXIST)
            return false;
        fail("link", QFile::decodeName(to));
    }
    // After link() both names refer to the same file; removing the old one completes the move.
    if (::unlink(from.constData()) != 0)
        fail("unlink", QFile::decodeName(from));
    return true;
}

// Writes the bytes to "<path>.tmp.<µs>" (mode 0600) and flushes them; returns that file's name.
// On failure the temporary file is removed. The parent folders are created (0700).
QByteArray writeFlushedTemporary(const QString &path, QByteArrayView bytes, const Clock &clock)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (const auto error = ensurePrivateDirectory(folder))
        throw FileErrorException(*error);

    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.utcNow().time_since_epoch());
    const QString tmpPath = path + u".tmp." + QString::number(micros.count());
    const QByteArray tmp = QFile::encodeName(tmpPath);

    // O_EXCL makes a name collision fail instead of truncating another writer's file. This happens
    // before the try block, so that other file is not unlinked either.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("open", tmpPath);
    bool open = true;
    try {
        const char *cursor = bytes.data();
        qsizetype remaining = bytes.size();
        // write() may accept only part of the bytes: with 10000 to write and 4096 accepted, the
        // next round starts at offset 4096 with 5904 remaining.
        while (remaining > 0) {
            const ssize_t written = ::write(fd, cursor, size_t(remaining));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                fail("write", tmpPath);
            }
            cursor += written;
            remaining -= written;
        }
        if (::fsync(fd) != 0)
            fail("fsync", tmpPath);
        // Cleared before close() because the descriptor is gone even if close() fails; a second
        // close in the handler could hit a number already reused by another thread.
        open = false;
        if (::close(fd) != 0)
            fail("close", tmpPath);
    } catch (const FileErrorException &) {
        if (open)
            closeQuietly(fd);
        ::unlink(tmp.constData());
        throw;
    }
    return tmp;
}

} // namespace

void syncFolder(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("open", folder);
    const int rc = ::fsync(fd);
    // Saved at once, since the close below may overwrite errno.
    const int code = errno;
    closeQuietly(fd);
    if (rc != 0)
        fail("fsync", folder, code);
}

void writeNewFileDurably(const QString &path, QByteArrayView bytes, const Clock &clock)
{
    const auto alreadyThere = [] { return StateError(QStringLiteral("Generation artifact already exists")); };
    // An early refusal that avoids writing a temporary file. It is not the guarantee: a file may
    // still appear before the move, which checks again atomically.
    if (pathExists(path))
        throw alreadyThere();
    const QByteArray tmp = writeFlushedTemporary(path, bytes, clock);
    try {
        if (g_beforeMove)
            g_beforeMove(QFile::decodeName(tmp));
        if (!moveWithoutReplacing(tmp, QFile::encodeName(path))) {
            ::unlink(tmp.constData());
            throw alreadyThere();
        }
    } catch (const FileErrorException &) {
        ::unlink(tmp.constData());
        throw;
    }
    syncFolder(QFileInfo(path).absolutePath());
}

void replaceFileDurably(const QString &path, QByteArrayView bytes, const Clock &clock)
{
    const QByteArray tmp = writeFlushedTemporary(path, bytes, clock);
    // The temporary file lies in the same folder, so rename() stays within one file system and
    // readers see either the old content or the new, never a mix.
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int code = errno;
        ::unlink(tmp.constData());
        fail("rename", path, code);
    }
    syncFolder(QFileInfo(path).absolutePath());
}

bool moveFileWithoutReplacing(const QString &from, const QString &to)
{
    return moveWithoutReplacing(QFile::encodeName(from), QFile::encodeName(to));
}

bool pathExists(const QString &path)
{
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &info) == 0)
        return true;
    // ENOTDIR means a parent component is not a folder, so nothing can exist at this path.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    fail("stat", path);
}

QByteArray readWholeFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("open", path);
    QByteArray bytes;
    char buffer[16384];
    for (;;) {
        // Reads until read() returns 0, without relying on a size taken beforehand. A 20000-byte
        // file typically arrives as 16384 bytes, then 3616, then 0.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            closeQuietly(fd);
            fail("read", path, code);
        }
        if (got == 0)
            break;
        bytes.append(buffer, qsizetype(got));
    }
    closeQuietly(fd);
    return bytes;
}

void removeFileIfPresent(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        fail("unlink", path);
}

namespace {

// Calls `visit(name, isPlainFile, isFolder)` for every entry of an open folder, links not followed.
template<typename Visit>
void forEachEntry(const QString &folder, Visit visit)
{
    const QByteArray native = QFile::encodeName(folder);
    DIR *dir = ::opendir(native.constData());
    if (!dir)
        fail("opendir", folder);
    // Closes the folder on every way out, including exceptions from fail() or from `visit`.
    struct Closer {
        DIR *dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    const int dirFd = ::dirfd(dir);
    for (;;) {
        // readdir() returns null both at the end and on error; only an errno reset before each
        // call tells them apart.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                fail("readdir", folder);
            return;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat info {};
        if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) // removed while listing
                continue;
            fail("stat", folder + u'/' + QFile::decodeName(name));
        }
        visit(QFile::decodeName(name), S_ISREG(info.st_mode), S_ISDIR(info.st_mode));
    }
}

bool isFolder(const QString &path)
{
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    // Unlike the entries inside, the folder itself may be a link: stat() follows it.
    if (::stat(native.constData(), &info) == 0)
        return S_ISDIR(info.st_mode);
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    fail("stat", path);
}

void collect(const QString &folder, const QString &prefix, QStringList &out)
{
    forEachEntry(folder, [&](const QString &name, bool plainFile, bool subfolder) {
        // A link is neither plain file nor folder here, so recursion cannot loop through one. For
        // "a/b.txt" below the root, the inner call gets the prefix "a/" and appends "a/b.txt".
        if (plainFile)
            out << prefix + name;
        else if (subfolder)
            collect(folder + u'/' + name, prefix + name + u'/', out);
    });
}

} // namespace

std::optional<QStringList> listPlainFiles(const QString &folder)
{
    // Keeps a missing folder (nullopt) distinct from an empty one (an empty list). A path that is
    // not a folder also gives nullopt.
    if (!isFolder(folder))
        return std::nullopt;
    QStringList names;
    forEachEntry(folder, [&](const QString &name, bool plainFile, bool) {
        if (plainFile)
            names << name;
    });
    return names;
}

QStringList listPlainFilesRecursively(const QString &root)
{
    QStringList paths;
    if (isFolder(root))
        collect(root, QString(), paths);
    return paths;
}

void testing::setBeforeArtifactMoveHook(BeforeArtifactMoveHook hook)
{
    g_beforeMove = hook;
}

} // namespace qavi::host
