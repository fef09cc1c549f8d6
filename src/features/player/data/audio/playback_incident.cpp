/*
 * Turns the outcome of a playback incident into one compact JSON object for telemetry. Small local
 * helpers append finished "key":value pieces to a shared list, which is joined with commas at the
 * end. Fields about the track, source, deck and program are written each time, while byte and TLS
 * details appear only when known.
 */
#include "features/player/data/audio/playback_incident.h"

#include "core/network/audio_tls_classification.h"
#include "core/platform/platform_identity.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace qavi {

QString playbackIncidentDispositionName(PlaybackIncidentDisposition disposition)
{
    switch (disposition) {
    case PlaybackIncidentDisposition::recovered:
        return QStringLiteral("recovered");
    case PlaybackIncidentDisposition::notEligible:
        return QStringLiteral("notEligible");
    case PlaybackIncidentDisposition::superseded:
        return QStringLiteral("superseded");
    case PlaybackIncidentDisposition::exhausted:
        return QStringLiteral("exhausted");
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new enumerator is not handled.
    return QStringLiteral("exhausted");
}

namespace {
QString jsonText(const QString &text)
{
    // A one-element array gives the exact JSON escaping of a string; strip the brackets.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // For the text a"b the array is ["a\"b"], and dropping its first and last byte leaves "a\"b"
    // with its quotes. Callers must therefore not add quotes of their own.
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}
} // namespace

// Members appear in the order of the calls below, whereas a QJsonObject would sort them by key.
QString playbackFailureTelemetryJson(const PlaybackIncidentOutcome &outcome)
{
    const AudioSourceFailure &f = outcome.failure;
    QStringList members;
    auto text = [&members](const char *key, const QString &value) {
        // Only the value is escaped; the key is inserted as it stands, so it must be a literal
        // without quotes or backslashes.
        members << (QStringLiteral("\"") + QLatin1String(key) + QStringLiteral("\":") + jsonText(value));
    };
    auto integer = [&members](const char *key, qint64 value) {
        // Printing the qint64 directly keeps every digit, with no detour through a double.
        members << (QStringLiteral("\"") + QLatin1String(key) + QStringLiteral("\":") + QString::number(value));
    };
    auto optionalInteger = [&integer](const char *key, const std::optional<qint64> &value) {
        // An unknown value leaves its key out instead of writing null. A known zero is still
        // written, so "receivedBytes":0 differs from a missing count.
        if (value)
            integer(key, *value);
    };
    text("event", QStringLiteral("playback_source_incident"));
    text("trackId", f.trackId);
    integer("selectionEpoch", f.selectionEpoch);
    integer("sourceGeneration", f.sourceGeneration);
    text("sourceType", playbackSourceTypeStorageText(f.sourceType));
    text("stage", audioFailureStageName(f.stage));
    text("cause", audioFailureCauseName(f.cause));
    text("outcome", playbackIncidentDispositionName(outcome.disposition));
    text("deckPhase", outcome.deckSnapshot.deckPhase);
    // Written without the text helper, which would turn the boolean into a quoted string.
    members << (QStringLiteral("\"deckPlaying\":") + (outcome.deckSnapshot.deckPlaying ? QStringLiteral("true") : QStringLiteral("false")));
    integer("playheadMilliseconds", outcome.deckSnapshot.playheadMilliseconds);
    text("appVersion", QString::fromLatin1(platform::kAppVersion));
    text("platform", QString::fromLatin1(platform::kPlatformName));
    if (f.byteDomain)
        text("byteDomain", audioByteDomainName(*f.byteDomain));
    optionalInteger("expectedBytes", f.expectedBytes);
    optionalInteger("receivedBytes", f.receivedBytes);
    optionalInteger("failedChunk", f.failedChunk);
    optionalInteger("rangeStart", f.rangeStart);
    optionalInteger("rangeEndExclusive", f.rangeEndExclusive);
    if (f.tlsCategory)
        text("tlsCategory", audioTlsName(*f.tlsCategory));
    // Joining puts commas only between members, so leaving out optional ones cannot produce a
    // stray comma.
    return QStringLiteral("{") + members.join(QLatin1Char(',')) + QStringLiteral("}");
}

} // namespace qavi
