#pragma once

#include <QString>
#include <QUrl>

namespace qavi {

// The service's API base address, a build setting (CMake cache QAVI_API_BASE_URL): an https
// address with no path. A trailing "/" of the configured text is dropped.
QUrl apiBaseUrl();
// The same address reduced to scheme, host and port (the revoke sender, the health probes).
QUrl apiBaseUri();

// The two reductions on any text, for the setting above and for tests.
QUrl normalizedBaseUrl(const QString &text);
QUrl originOf(const QUrl &url);

} // namespace qavi
