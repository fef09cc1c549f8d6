#pragma once

#include "core/storage/file_error.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace qavi {

enum class Durability {
    // Written and renamed; may be lost (never corrupted) if the machine stops right after.
    Normal,
    // Also fsync()ed (file and folder) before returning: survives a power cut.
    Flushed,
};

// Replaces `path` with `data`: writes "<path>.tmp" (mode 0600), optionally syncs it, and renames it
// over the target, so readers see the old or the new content, never a mixture. On failure the
// temporary file is removed and the target is untouched.
[[nodiscard]] std::optional<FileError> replaceFileAtomically(const QString &path, QByteArrayView data,
                                                             Durability durability = Durability::Normal);

namespace testing {
// Test seam: called with the temporary file's path after it was written and closed and before
// it is renamed over the target (to stop a process at that point). Null, the default, does nothing.
using BeforeRenameHook = void (*)(const QString &tmpPath);
void setBeforeRenameHook(BeforeRenameHook hook);
} // namespace testing

// Creates `path` and its missing parents with mode 0700. An existing folder is left as it is.
[[nodiscard]] std::optional<FileError> ensurePrivateDirectory(const QString &path);

} // namespace qavi
