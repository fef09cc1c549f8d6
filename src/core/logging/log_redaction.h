#pragma once

#include <QString>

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
// Absolute paths under a user's folder (Windows drive paths; /Users, /home, /root) become their
// last segment.
QString basenameAbsolutePaths(const QString &text);

} // namespace qavi
