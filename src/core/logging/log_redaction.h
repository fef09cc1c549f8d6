#pragma once

#include <QString>
#include <QStringList>

namespace qavi {

// Masks what must not leave the computer in a log text. Runs the seven redactors below in this
// order, each on the output of the one before; a text that matches nothing comes back unchanged.
// Unpaired UTF-16 surrogates are replaced by U+FFFD first (by every function here), so a text that
// is not well-formed is still redacted.
QString redactLogText(const QString &text);

// A URL keeps its scheme, host and path; its query becomes "?<redacted>".
QString redactUrlQueries(const QString &text);
// "Bearer <token>" (any case) becomes "Bearer <redacted>".
QString maskBearerTokens(const QString &text);
// "Device <credential>" becomes "Device <redacted>" when the credential has at least 16 token
// characters with a digit or underscore among them.
QString maskDeviceScheme(const QString &text);
// The service's bare token forms ("<prefix>_<token>") become "<redacted-key>".
QString maskPlatformKeys(const QString &text);
// JSON web tokens become "<redacted-jwt>".
QString maskJwts(const QString &text);
// E-mail addresses become "<redacted-email>".
QString maskEmails(const QString &text);
// Absolute paths under a user's folder (Windows drive paths; /Users, /home, /root; the local
// folders below) become their last segment.
QString basenameAbsolutePaths(const QString &text);

// The folders of this computer that count as users' folders wherever they lie: the current user's
// home folder and the program's own data, cache and config folders, as the environment names them
// ($HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME, $XDG_CONFIG_HOME). Read when the redactor first needs
// them, unless set before.
QStringList standardLocalFoldersToShorten();
// Replaces the local folders (tests, or a program whose folders lie elsewhere). Relative paths and
// the root folder itself are ignored. Safe to call while other threads log.
void setLocalFoldersToShorten(const QStringList &folders);

} // namespace qavi
