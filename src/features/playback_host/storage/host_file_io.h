#pragma once

// File primitives of the playback-host files: new files that appear whole and are never replaced,
// whole-file reads, and folder listings that report failures instead of hiding them.

#include "core/async/clock.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace qavi::host {

// Writes a file that must not exist yet: the bytes go to "<path>.tmp.<microseconds since the
// epoch>" (mode 0600), which is flushed to storage, then moved onto `path` without replacing
// anything, and the folder is flushed. The parent folders are created (0700).
// Throws StateError("Generation artifact already exists") when `path` exists (the file stays as it
// is), FileErrorException on any other failure (the temporary file is removed; a crash before the
// move leaves it behind, and nothing at `path`).
void writeNewFileDurably(const QString &path, QByteArrayView bytes, const Clock &clock);
// The same for a file that is replaced whole (a rename over `path`): on failure the temporary file
// is removed and `path` is untouched. FileErrorException on failure.
void replaceFileDurably(const QString &path, QByteArrayView bytes, const Clock &clock);

// Flushes a folder's entries (the names created, moved or removed in it) to storage.
// FileErrorException on failure.
void syncFolder(const QString &folder);

// True when something (also a dangling link) is at `path`; FileErrorException when that cannot be told.
bool pathExists(const QString &path);
// The whole content; FileErrorException on failure.
QByteArray readWholeFile(const QString &path);
// Removes a file; a missing file is no failure. FileErrorException otherwise.
void removeFileIfPresent(const QString &path);
// Moves a file to `to` in the same file system only when nothing is there yet; false when something
// is (both stay as they were). The folder is not flushed. FileErrorException on any other failure.
bool moveFileWithoutReplacing(const QString &from, const QString &to);

// The names of the plain files directly in `folder` (links are not followed and not listed); none
// when the folder does not exist. FileErrorException when it cannot be listed.
std::optional<QStringList> listPlainFiles(const QString &folder);
// The paths relative to `root` ("/" between components) of every plain file below it, without
// following links; empty when `root` does not exist. FileErrorException when a folder cannot be read.
QStringList listPlainFilesRecursively(const QString &root);

namespace testing {
// Test seam: called with the temporary file's path after it was written and flushed and before it
// is moved into place (to stop a process at that point). Null, the default, does nothing.
using BeforeArtifactMoveHook = void (*)(const QString &tmpPath);
void setBeforeArtifactMoveHook(BeforeArtifactMoveHook hook);
} // namespace testing

} // namespace qavi::host
