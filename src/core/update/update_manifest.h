#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace qavi {

// One platform's entry of the release manifest.
struct UpdateManifestEntry {
    QString version;
    QString url;
    std::optional<QString> notes;

    // An object with a non-empty text "version" and "url"; "notes" kept only when it is a text.
    // Anything else counts as absent.
    static std::optional<UpdateManifestEntry> tryParse(const QJsonValue &value);

    // The download address is https on the release host; anything else, an unparsable address
    // included, is not trusted.
    bool isDownloadUrlTrusted(const QString &releaseHost) const;

    bool operator==(const UpdateManifestEntry &) const = default;
};

// The release manifest: one optional entry per platform key ("android", "windows", "macos",
// "linux"); other keys are ignored.
struct UpdateManifest {
    std::optional<UpdateManifestEntry> android;
    std::optional<UpdateManifestEntry> windows;
    std::optional<UpdateManifestEntry> macos;
    std::optional<UpdateManifestEntry> linux;

    static UpdateManifest fromJson(const QJsonObject &object);

    // The entry under a platform key, or none.
    std::optional<UpdateManifestEntry> entryFor(QStringView platformKey) const;
};

} // namespace qavi
