/*
 * Turns the release manifest's JSON object into one optional entry per platform and picks an entry
 * by key. A missing or unusable value leaves that platform empty without affecting the others.
 * Parsing accepts any address that is not empty, so isDownloadUrlTrusted() has to be asked
 * separately before an entry is offered.
 */
#include "core/update/update_manifest.h"

#include <QUrl>

namespace qavi {

std::optional<UpdateManifestEntry> UpdateManifestEntry::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    // A missing key yields an undefined value, which fails isString() below just as a wrong type
    // does.
    const QJsonValue version = object.value(QStringLiteral("version"));
    const QJsonValue url = object.value(QStringLiteral("url"));
    if (!version.isString() || version.toString().isEmpty() || !url.isString() || url.toString().isEmpty())
        return std::nullopt;
    UpdateManifestEntry entry{version.toString(), url.toString(), std::nullopt};
    // Notes are optional: a wrong type drops the notes, not the entry.
    const QJsonValue notes = object.value(QStringLiteral("notes"));
    if (notes.isString())
        entry.notes = notes.toString();
    return entry;
}

bool UpdateManifestEntry::isDownloadUrlTrusted(const QString &releaseHost) const
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != u"https" || parsed.host().isEmpty())
        return false;
    // Only the hosts are compared. Passing the setting through QUrl removes its port and lowers
    // its case, so "HOST:8443" matches an address on "host".
    return parsed.host() == QUrl(u"https://" + releaseHost).host();
}

UpdateManifest UpdateManifest::fromJson(const QJsonObject &object)
{
    UpdateManifest manifest;
    manifest.android = UpdateManifestEntry::tryParse(object.value(QStringLiteral("android")));
    manifest.windows = UpdateManifestEntry::tryParse(object.value(QStringLiteral("windows")));
    manifest.macos = UpdateManifestEntry::tryParse(object.value(QStringLiteral("macos")));
    manifest.linux = UpdateManifestEntry::tryParse(object.value(QStringLiteral("linux")));
    return manifest;
}

// Keys must match exactly, including case; an unknown one gives the same empty result as a
// platform without an entry.
std::optional<UpdateManifestEntry> UpdateManifest::entryFor(QStringView platformKey) const
{
    // No platform key selects the "android" entry.
    if (platformKey == u"windows")
        return windows;
    if (platformKey == u"macos")
        return macos;
    if (platformKey == u"linux")
        return linux;
    return std::nullopt;
}

} // namespace qavi
