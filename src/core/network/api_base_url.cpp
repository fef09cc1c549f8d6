/*
 * Turns the address text set at build time into a QUrl, parsed once on first use, and can reduce
 * it to scheme, host and port.
 */
#include "core/network/api_base_url.h"

#ifndef QAVI_API_BASE_URL
#error "QAVI_API_BASE_URL must be defined by the build"
#endif

namespace qavi {

QUrl normalizedBaseUrl(const QString &text)
{
    QString trimmed = text.trimmed();
    while (trimmed.endsWith(u'/'))
        trimmed.chop(1);
    return QUrl(trimmed);
}

QUrl originOf(const QUrl &url)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port());
    return origin;
}

QUrl apiBaseUrl()
{
    static const QUrl url = normalizedBaseUrl(QStringLiteral(QAVI_API_BASE_URL));
    return url;
}

QUrl apiBaseUri()
{
    return originOf(apiBaseUrl());
}

} // namespace qavi
