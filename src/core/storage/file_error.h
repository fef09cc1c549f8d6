#pragma once

#include <QString>

#include <stdexcept>

namespace qavi {

// A failed file operation with the system's error number kept, so callers can tell a full disk
// (ENOSPC, EDQUOT) from other failures.
struct FileError {
    int code = 0;          // errno
    QString operation;     // "open", "write", "fsync", "rename", "mkdir", …
    QString path;

    QString message() const;
    bool isStorageFull() const;
};

// The exception form, for callers that stop on failure.
class FileErrorException : public std::runtime_error {
public:
    explicit FileErrorException(FileError error);
    const FileError &error() const { return m_error; }

private:
    FileError m_error;
};

} // namespace qavi
