// The release manifest: any document gives entries that are complete, and a trusted download
// address is always https on the release host.

#include "fuzz_support.h"

#include "core/update/semver.h"
#include "core/update/update_manifest.h"

#include <QJsonDocument>
#include <QUrl>

using namespace qavi;

namespace {
// The host check in the target spells this name out again as a literal, so the two must change
// together.
const QString kHost = QStringLiteral("releases.example");
}

std::vector<QByteArray> qaviFuzzSeeds()
{
    // One entry with an https address on the host, one with plain http elsewhere, and one that is
    // a string instead of an object. The android key is left out, which exercises the lookup of an
    // absent platform.
    const QJsonObject manifest{
        {QStringLiteral("linux"), QJsonObject{{QStringLiteral("version"), QStringLiteral("0.16.0+build.7")},
                                              {QStringLiteral("url"), QString(u"https://" + kHost + u"/qavi-bgm/qavi-bgm.deb")},
                                              {QStringLiteral("notes"), QStringLiteral("Fixes")}}},
        {QStringLiteral("macos"), QJsonObject{{QStringLiteral("version"), QStringLiteral("1.0.0-rc.1")},
                                              {QStringLiteral("url"), QStringLiteral("http://elsewhere/x")}}},
        {QStringLiteral("windows"), QStringLiteral("not an entry")}};
    return {QJsonDocument(manifest).toJson(QJsonDocument::Compact), QByteArray("{}")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Text that fails to parse gives a null document, so broken JSON leaves at the same test as a
    // top-level array.
    const QJsonDocument document = QJsonDocument::fromJson(fuzz::bytesOf(data, size));
    if (!document.isObject())
        return 0;
    const UpdateManifest manifest = UpdateManifest::fromJson(document.object());
    for (const QStringView key : {u"android", u"windows", u"macos", u"linux"}) {
        const auto entry = manifest.entryFor(key);
        if (!entry)
            continue;
        fuzz::check(!entry->version.isEmpty() && !entry->url.isEmpty(), "an entry without version or address");
        // Parses the raw value under the same key a second time: the manifest's lookup must
        // neither alter an entry nor mix up platforms.
        fuzz::check(UpdateManifestEntry::tryParse(document.object().value(key)) == entry, "entry read twice differs");
        if (entry->isDownloadUrlTrusted(kHost)) {
            // Strict parsing leaves the QUrl empty when the address is malformed, so a trusted
            // address that QUrl cannot parse fails the scheme check as well.
            const QUrl url(entry->url, QUrl::StrictMode);
            fuzz::check(url.scheme() == u"https", "trusted address is not https");
            fuzz::check(url.host() == u"releases.example", "trusted address on another host");
        }
        (void)compareSemver(entry->version);
    }
    // Holds even when the document itself has a "plan9" member, so the lookup may not simply pass
    // keys through to the JSON.
    fuzz::check(!manifest.entryFor(u"plan9"), "an unknown platform key has an entry");
    return 0;
}
