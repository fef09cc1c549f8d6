#pragma once

// Plain POSIX file access for containers and the cache folder. Errors keep the system's error
// number (FileErrorException), so a full disk can be told from other failures.

#include "features/player/data/cache/encrypted_chunk_codec.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace qavi {

// An open file with its own descriptor, read at positions and written at its current position
// without user-space buffering: what one write() hands to the system is visible to every other
// reader of the file at once.
class ContainerFile {
public:
    // Creates or truncates `path` (mode 0600) for writing from the start.
    static ContainerFile openForWriting(const QString &path);
    static ContainerFile openForReading(const QString &path);

    ContainerFile(ContainerFile &&other) noexcept;
    ContainerFile &operator=(ContainerFile &&other) noexcept;
    ContainerFile(const ContainerFile &) = delete;
    ContainerFile &operator=(const ContainerFile &) = delete;
    ~ContainerFile();

    const QString &path() const { return m_path; }
    bool isOpen() const { return m_fd >= 0; }

    // Appends all of `data` at the current position.
    void write(QByteArrayView data);
    // Makes what was written durable (fdatasync).
    void sync();
    // Up to `count` bytes at `offset`; fewer at the end of the file. Safe from several threads.
    QByteArray readAt(qint64 offset, qint64 count) const;
    // The same into `out` (room for `count` bytes); the number of bytes read.
    qint64 readInto(qint64 offset, char *out, qint64 count) const;
    qint64 size() const;
    void close();

private:
    ContainerFile(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    QString m_path;
};

// A range reader over an open file; the reader keeps the file open while it is in use.
RangeReader rangeReaderFor(std::shared_ptr<const ContainerFile> file);

namespace cachefs {

// True when something exists at `path`; ENOENT and ENOTDIR mean no. Any other failure throws
// (operation "check existence").
bool exists(const QString &path);
// True when a regular file exists at `path`, false on any failure (the quick check of `has`).
bool isFile(const QString &path);
// The length of the file at `path`.
qint64 fileLength(const QString &path);
// rename(2); throws on failure.
void rename(const QString &from, const QString &to);
// Deletes the file at `path` if there is one; throws on failure other than "absent".
void removeIfExists(const QString &path);
// Deletes quietly: file system errors are ignored.
void removeQuietly(const QString &path);
// The names of the regular files directly in `folder`, in the order the file system lists them.
QStringList listFiles(const QString &folder);

} // namespace cachefs

} // namespace qavi
