/*
 * Wraps POSIX descriptors and folder calls so that failures surface as exceptions carrying the
 * system's error number. Opening, reading and writing retry when a signal interrupts them, and
 * reads and writes also loop over partial transfers. Each open file owns one descriptor, with -1
 * marking a closed or moved-from object.
 */
#include "features/player/data/cache/container_file.h"

#include "core/storage/file_error.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qavi {

namespace {

// The default argument is evaluated at the call, so errno must still be that of the failed
// operation; anything that may change it has to come after, or the code be passed explicitly.
[[noreturn]] void fail(const char *operation, const QString &path, int code = errno)
{
    throw FileErrorException(FileError{code, QString::fromLatin1(operation), path});
}

int openFile(const QString &path, int flags, const char *operation)
{
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do {
        // The mode matters only when the file is created, and O_CLOEXEC keeps the descriptor out
        // of programs started later.
        fd = ::open(native.constData(), flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail(operation, path);
    return fd;
}

} // namespace

ContainerFile ContainerFile::openForWriting(const QString &path)
{
    return ContainerFile(openFile(path, O_WRONLY | O_CREAT | O_TRUNC, "open"), path);
}

ContainerFile ContainerFile::openForReading(const QString &path)
{
    return ContainerFile(openFile(path, O_RDONLY, "open"), path);
}

ContainerFile::ContainerFile(ContainerFile &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path))
{
}

ContainerFile &ContainerFile::operator=(ContainerFile &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

ContainerFile::~ContainerFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void ContainerFile::write(QByteArrayView data)
{
    if (m_fd < 0)
        fail("write", m_path, EBADF);
    const char *cursor = data.data();
    qsizetype remaining = data.size();
    while (remaining > 0) {
        // The system may accept fewer bytes than offered, so the loop carries on from the first
        // unwritten one.
        const ssize_t written = ::write(m_fd, cursor, size_t(remaining));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail("write", m_path);
        }
        cursor += written;
        remaining -= written;
    }
}

void ContainerFile::sync()
{
    if (m_fd < 0 || ::fdatasync(m_fd) != 0)
        fail("fsync", m_path, m_fd < 0 ? EBADF : errno);
}

QByteArray ContainerFile::readAt(qint64 offset, qint64 count) const
{
    // A negative count is treated as 0 and yields an empty array. The buffer starts uninitialized,
    // so the truncation to the bytes really read is required.
    QByteArray out(qsizetype(std::max<qint64>(count, 0)), Qt::Uninitialized);
    out.truncate(qsizetype(readInto(offset, out.data(), out.size())));
    return out;
}

qint64 ContainerFile::readInto(qint64 offset, char *out, qint64 count) const
{
    if (m_fd < 0)
        fail("read", m_path, EBADF);
    qint64 filled = 0;
    while (filled < count) {
        // Reads at an explicit position and leaves the descriptor's own offset alone, so
        // concurrent readers do not disturb each other.
        const ssize_t got = ::pread(m_fd, out + filled, size_t(count - filled), off_t(offset + filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail("read", m_path);
        }
        // Zero means the end of the file: asking for 100 bytes where 30 are left returns 30, not
        // an error.
        if (got == 0)
            break;
        filled += got;
    }
    return filled;
}

qint64 ContainerFile::size() const
{
    struct stat info {};
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0)
        fail("stat", m_path, m_fd < 0 ? EBADF : errno);
    return qint64(info.st_size);
}

void ContainerFile::close()
{
    if (m_fd < 0)
        return;
    // The descriptor is given up before the result is known, so the destructor cannot close the
    // same number again after a failure.
    const int rc = ::close(std::exchange(m_fd, -1));
    if (rc != 0 && errno != EINTR)
        fail("close", m_path);
}

RangeReader rangeReaderFor(std::shared_ptr<const ContainerFile> file)
{
    // The captured file lives in the function object, not in the coroutine, so the reader must
    // outlive the tasks it returns.
    return [file = std::move(file)](qint64 offset, qint64 count) -> Task<QByteArray> {
        co_return file->readAt(offset, count);
    };
}

namespace cachefs {

bool exists(const QString &path)
{
    struct stat info {};
    // Follows symbolic links, so a link whose target is gone counts as absent.
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    fail("check existence", path);
}

bool isFile(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

qint64 fileLength(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        fail("stat", path);
    return qint64(info.st_size);
}

void rename(const QString &from, const QString &to)
{
    // An existing file at the target is replaced in one step, so other processes see either the
    // old or the new one.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        fail("rename", from);
}

void removeIfExists(const QString &path)
{
    // Only a missing file is accepted here; a path component that is not a folder still throws,
    // unlike in exists.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        fail("delete", path);
}

void removeQuietly(const QString &path)
{
    try {
        removeIfExists(path);
    } catch (const FileErrorException &) {
        // Quiet by design: a leftover is removed by the next purge or load.
    }
}

QStringList listFiles(const QString &folder)
{
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        fail("list", folder);
    QStringList names;
    // A null result from readdir means either the end or an error, and only errno, cleared
    // beforehand, tells them apart.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        bool regular = entry->d_type == DT_REG;
        // Some file systems do not report the type, and a link says nothing about its target, so
        // both are looked up; a link to a regular file is therefore listed.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat info {};
            regular = ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode);
        }
        if (regular)
            names << name;
        // A failed lookup above only skips that name; its error must not be mistaken for one of
        // the listing.
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    const int code = errno;
    ::closedir(dir);
    if (code != 0)
        fail("list", folder, code);
    return names;
}

} // namespace cachefs

} // namespace qavi
