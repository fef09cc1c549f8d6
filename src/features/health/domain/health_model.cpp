/*
 * Holds the text names of the health enums and the helpers for host names, random values, run ids,
 * probe results and the daily count of automatic runs. Names go both ways through the same tables:
 * healthName indexes them and healthValueFromName searches them. The random helpers take their
 * byte source as an argument, so a caller can supply fixed bytes. No mutable state is kept;
 * results are returned as new values.
 */
#include "features/health/domain/health_model.h"

#include "core/crypto/secure_random.h"

#include <QStringList>

#include <algorithm>

namespace qavi {

namespace {

// In each of these tables the position is the enumerator's numeric value. A new enumerator needs
// its name at the same place, or healthName returns the wrong text or reads past the end.
constexpr const char *kKindNames[] = {"apiTls", "gatewayStream", "signedAudioCdn", "cacheReadWrite", "localDecoder"};
constexpr const char *kKindLabels[] = {"api_tls", "gateway_stream", "signed_audio_cdn", "cache_read_write",
                                       "local_decoder"};
constexpr const char *kStatusNames[] = {"pass", "degraded", "fail", "skipped"};
constexpr const char *kTriggerNames[] = {"startup",     "playbackFailure", "remoteRequest",
                                         "userRequest", "periodic",        "temporarySupport"};
constexpr const char *kBasisNames[] = {"standingTelemetry", "oneShotDiagnostics", "temporarySupportSession"};
// healthReasonCodeToProto derives the schema names from these strings, so changing one here makes
// that lookup throw unless the schema has a matching value.
constexpr const char *kReasonNames[] = {
    "ok",
    "timedOut",
    "cancelled",
    "probeInternalError",
    "notApplicable",
    "apiLocalHttpSkipped",
    "apiDnsFailed",
    "apiTlsHandshakeFailed",
    "apiCertificateInvalid",
    "apiConnectFailed",
    "apiLivezStatusRejected",
    "apiResponseTimedOut",
    "gatewayReconnecting",
    "gatewayNotConnected",
    "gatewayStreamStale",
    "gatewayAuthRejected",
    "cdnNoTrackAvailable",
    "cdnHandleFailed",
    "cdnSignedUrlRejected",
    "cdnDnsFailed",
    "cdnTlsHandshakeFailed",
    "cdnConnectFailed",
    "cdnRangeRejected",
    "cdnRangeIgnored",
    "cdnEmptyRange",
    "cdnResponseTimedOut",
    "cachePathUnavailable",
    "cacheInsufficientSpace",
    "cacheWriteFailed",
    "cacheFlushFailed",
    "cacheReadFailed",
    "cacheContentMismatch",
    "cacheCleanupFailed",
    "decoderBusy",
    "decoderUnsupported",
    "decoderAssetMissing",
    "decoderInitFailed",
    "decoderLoadFailed",
    "decoderTimedOut",
};
constexpr const char *kAdmissionNames[] = {"accepted", "coalesced", "busy", "superseded", "denied", "cooldown", "dailyCap"};

// The table size N is deduced from the array, so the search covers the whole table. The match is
// exact and case-sensitive; an unknown or empty name gives nullopt.
template<typename E, std::size_t N>
std::optional<E> lookup(const char *const (&names)[N], QStringView name)
{
    for (std::size_t i = 0; i < N; ++i)
        if (name == QLatin1String(names[i]))
            return static_cast<E>(i);
    return std::nullopt;
}

} // namespace

QString healthName(HealthProbeKind value) { return QString::fromLatin1(kKindNames[int(value)]); }
QString healthName(HealthProbeStatus value) { return QString::fromLatin1(kStatusNames[int(value)]); }
QString healthName(HealthDiagnosticTrigger value) { return QString::fromLatin1(kTriggerNames[int(value)]); }
QString healthName(HealthConsentBasis value) { return QString::fromLatin1(kBasisNames[int(value)]); }
QString healthName(HealthReasonCode value) { return QString::fromLatin1(kReasonNames[int(value)]); }
QString healthName(HealthRunAdmissionStatus value) { return QString::fromLatin1(kAdmissionNames[int(value)]); }
QString healthProbeLogLabel(HealthProbeKind kind) { return QString::fromLatin1(kKindLabels[int(kind)]); }

template<>
std::optional<HealthProbeKind> healthValueFromName<HealthProbeKind>(QStringView name)
{
    return lookup<HealthProbeKind>(kKindNames, name);
}
template<>
std::optional<HealthProbeStatus> healthValueFromName<HealthProbeStatus>(QStringView name)
{
    return lookup<HealthProbeStatus>(kStatusNames, name);
}
template<>
std::optional<HealthDiagnosticTrigger> healthValueFromName<HealthDiagnosticTrigger>(QStringView name)
{
    return lookup<HealthDiagnosticTrigger>(kTriggerNames, name);
}
template<>
std::optional<HealthConsentBasis> healthValueFromName<HealthConsentBasis>(QStringView name)
{
    return lookup<HealthConsentBasis>(kBasisNames, name);
}
template<>
std::optional<HealthReasonCode> healthValueFromName<HealthReasonCode>(QStringView name)
{
    return lookup<HealthReasonCode>(kReasonNames, name);
}

// Remote requests, user requests and temporary support are the triggers that give false.
bool isAutomaticHealthTrigger(HealthDiagnosticTrigger trigger)
{
    return trigger == HealthDiagnosticTrigger::startup || trigger == HealthDiagnosticTrigger::playbackFailure
        || trigger == HealthDiagnosticTrigger::periodic;
}

// Returns the trimmed, lower-case host name, or an empty string when the text is not a plain host
// name. " Media.LOCAL " becomes "media.local".
QString normalizeHealthHostname(const QString &text)
{
    const QString host = text.trimmed().toLower();
    if (host.isEmpty() || host.size() > 253)
        return {};
    // The colon rules out a port and IPv6 literals; the other characters would belong to a URL.
    for (const QChar c : host)
        if (c == u'/' || c == u'?' || c == u'#' || c == u':')
            return {};
    // split keeps empty parts, so "a..b" or a trailing dot gives an empty label and is rejected
    // below. 63 and 253 are the DNS length limits.
    const auto labels = host.split(u'.');
    bool allNumeric = true;
    for (const auto &label : labels) {
        if (label.isEmpty() || label.size() > 63)
            return {};
        if (!std::all_of(label.begin(), label.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            allNumeric = false;
    }
    // Rejects IPv4 addresses in dotted form: "12.34" fails because both labels are digits only,
    // while "12.a34" passes.
    if (allNumeric)
        return {};
    for (const auto &label : labels)
        for (const QChar c : label)
            if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-'))
                return {};
    return host;
}

QByteArray systemSecureRandomBytes(int count)
{
    return secureRandomBytes(count);
}

double secureRandomFraction(const SecureRandomBytes &random)
{
    const QByteArray bytes = random(8);
    quint64 value = 0;
    // The first byte ends up highest. If the source returns fewer than 8 bytes, the value is built
    // from those alone, and no bytes give 0.
    for (int i = 0; i < 8 && i < bytes.size(); ++i)
        value = (value << 8) | quint8(bytes[i]);
    // Dropping 11 of 64 bits leaves 53, which a double holds exactly. Dividing by 2^53 gives a
    // result from 0 up to, but not including, 1.
    return double(value >> 11) * (1.0 / 9007199254740992.0);
}

quint32 secureRandomBelow(const SecureRandomBytes &random, quint32 bound)
{
    // A fraction of 0.5 with bound 7 gives 3.5, cut to 3. bound must not be 0, because the
    // remainder would then be undefined.
    return quint32(secureRandomFraction(random) * double(bound)) % bound;
}

QString createHealthRunId(const SecureRandomBytes &random)
{
    QByteArray bytes = random(16);
    // Brings the array to exactly 16 bytes, so that the indexing below stays in range even if the
    // source returned fewer.
    bytes.resize(16, '\0');
    // Sets the version and variant bits of a random (version 4) UUID: 0xff becomes 0x4f here and
    // 0xbf in byte 8.
    bytes[6] = char((quint8(bytes[6]) & 0x0f) | 0x40);
    bytes[8] = char((quint8(bytes[8]) & 0x3f) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12.
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-' + hex.mid(20);
}

// Normalizes the host name on the way in; an unacceptable one becomes empty while the rest of the
// result is kept.
HealthProbeResult HealthProbeResult::make(HealthProbeKind kind, HealthProbeStatus status, HealthReasonCode reason,
                                          UtcTime startedAt, UtcTime completedAt, std::optional<int> httpStatus,
                                          std::optional<qint64> bytesRead, const QString &endpointHostname)
{
    return HealthProbeResult{kind,       status,    reason,   startedAt, completedAt,
                             httpStatus, bytesRead, normalizeHealthHostname(endpointHostname)};
}

qint64 HealthProbeResult::durationMs() const
{
    const auto micros = (completedAt - startedAt).count();
    // Part milliseconds are cut off, so 1999 microseconds give 1. A completion before the start
    // gives 0, and anything over ten minutes gives 600000.
    return std::clamp<qint64>(micros / 1000, 0, 600000);
}

// Times, optional values and host name carry over, and the status stays unless a new one is given.
// Normalizing the host name again leaves it unchanged.
HealthProbeResult HealthProbeResult::copyWith(HealthReasonCode newReason, std::optional<HealthProbeStatus> newStatus) const
{
    return make(kind, newStatus.value_or(status), newReason, startedAt, completedAt, httpStatus, bytesRead,
                endpointHostname);
}

UtcTime utcMidnightOf(UtcTime time)
{
    // floor rounds toward the earlier day, also for times before the epoch.
    return std::chrono::floor<std::chrono::days>(time);
}

HealthDiagnosticCounters HealthDiagnosticCounters::recordAutomatic(UtcTime now) const
{
    const UtcTime day = utcMidnightOf(now);
    // Three runs already counted today become 4; on another day the count restarts at 1. The
    // object itself is not changed, so the caller must keep the returned value.
    return HealthDiagnosticCounters{now, day, automaticDay == day ? automaticRuns + 1 : 1};
}

} // namespace qavi
