#include "features/playback_host/data/host_setup_draft_store.h"

#include "core/storage/atomic_file.h"
#include "core/storage/file_error.h"
#include "features/playback_host/storage/host_file_io.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qavi {

namespace {

[[noreturn]] void fileFailure(const char *operation, const QString &path, int code = errno)
{
    throw FileErrorException(FileError{code, QString::fromLatin1(operation), path});
}

void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fileFailure("open", folder);
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0)
        fileFailure("fsync", folder, code);
}

// Writes the bytes to "<path>.tmp.<µs>" (mode 0600), flushes them and renames the file onto `path`,
// replacing what was there. On failure the temporary file is removed and `path` is untouched.
void replaceFileDurably(const QString &path, QByteArrayView bytes, const Clock &clock)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (const auto error = ensurePrivateDirectory(folder))
        throw FileErrorException(*error);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.utcNow().time_since_epoch());
    const QString tmpPath = path + u".tmp." + QString::number(micros.count());
    const QByteArray tmp = QFile::encodeName(tmpPath);

    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fileFailure("open", tmpPath);
    bool open = true;
    try {
        const char *cursor = bytes.data();
        qsizetype remaining = bytes.size();
        while (remaining > 0) {
            const ssize_t written = ::write(fd, cursor, size_t(remaining));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                fileFailure("write", tmpPath);
            }
            cursor += written;
            remaining -= written;
        }
        if (::fsync(fd) != 0)
            fileFailure("fsync", tmpPath);
        open = false;
        if (::close(fd) != 0)
            fileFailure("close", tmpPath);
        if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0)
            fileFailure("rename", path);
    } catch (const FileErrorException &) {
        if (open)
            ::close(fd);
        ::unlink(tmp.constData());
        throw;
    }
    syncFolder(folder);
}

} // namespace

QString hostSetupDraftPath(const QString &dataFolder)
{
    return dataFolder + u"/host/setup-draft.json";
}

HostSetupDraftStore::HostSetupDraftStore(QString path, const Clock &clock) : m_path(std::move(path)), m_clock(clock) {}

Task<> HostSetupDraftStore::write(HostSetupDraft draft)
{
    writeNow(draft);
    co_return;
}

Task<std::optional<HostSetupDraft>> HostSetupDraftStore::read()
{
    co_return readNow();
}

Task<> HostSetupDraftStore::clear()
{
    clearNow();
    co_return;
}

void HostSetupDraftStore::writeNow(const HostSetupDraft &draft) const
{
    replaceFileDurably(m_path, hostSetupDraftFileText(draft), m_clock);
}

std::optional<HostSetupDraft> HostSetupDraftStore::readNow() const
{
    if (!host::pathExists(m_path))
        return std::nullopt;
    return parseHostSetupDraftFileText(host::readWholeFile(m_path));
}

void HostSetupDraftStore::clearNow() const
{
    host::removeFileIfPresent(m_path);
}

} // namespace qavi
