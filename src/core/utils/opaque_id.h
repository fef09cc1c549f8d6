#pragma once

#include <QString>

namespace qavi {

// Checks that an outside id is canonical (non-empty and equal to its trimmed form) and returns
// it; throws ArgumentError(argumentName, "must be a canonical opaque ID") otherwise.
const QString &requireOpaqueId(const QString &id, const QString &argumentName = QStringLiteral("deviceId"));

// The folder name of an outside id: its UTF-8 bytes in base64url without "=" padding, so no id
// can climb out of or into another folder.
QString opaqueIdPathSegment(const QString &id);

// One plain path segment: not empty, not "." or "..", and without "/", "\" or NUL.
bool isSafePathSegment(QStringView name);

} // namespace qavi
