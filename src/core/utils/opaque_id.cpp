/*
 * Validates ids and path segments by rejecting bad input instead of repairing it, and encodes an
 * accepted id into a folder name.
 */
#include "core/utils/opaque_id.h"

#include "core/utils/argument_error.h"

namespace qavi {

const QString &requireOpaqueId(const QString &id, const QString &argumentName)
{
    const QString trimmed = id.trimmed();
    if (trimmed.isEmpty() || trimmed != id)
        throw ArgumentError(argumentName, QStringLiteral("must be a canonical opaque ID"));
    return id;
}

QString opaqueIdPathSegment(const QString &id)
{
    // The check runs first, so a blank or padded id throws; "a" becomes "YQ".
    return QString::fromLatin1(
        requireOpaqueId(id).toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool isSafePathSegment(QStringView name)
{
    if (name.isEmpty() || name == u"." || name == u"..")
        return false;
    for (const QChar c : name) {
        if (c == u'/' || c == u'\\' || c.isNull())
            return false;
    }
    return true;
}

} // namespace qavi
