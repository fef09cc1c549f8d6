/*
 * Explains a failed TLS handshake in steps, each a function without shared state whose result the
 * caller can hand to the next. Qt's SSL errors and the captured certificate are first condensed
 * into evidence: a verifier error, a validity and an issuer lineage. The evidence is classified as
 * a probe result, the probe result becomes diagnostic evidence, and that becomes a failure
 * category. Whatever cannot be pinned down ends as rejected or unclassified rather than as a
 * specific cause. The audioTlsName overloads give the text form of the enumerations.
 */
#include "core/network/audio_tls_classification.h"

#include <QDateTime>

namespace qavi {

namespace {

QString named(const char *enumeration, const char *value)
{
    return QLatin1String(enumeration) + u'.' + QLatin1String(value);
}

UtcTime toUtcTime(const QDateTime &time)
{
    return UtcTime(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

// The issuer's distinguished name as text: every attribute with its values.
QString issuerText(const QSslCertificate &certificate)
{
    // Attributes O and CN give, for example, "/O=Example/CN=Example CA"; several values of one
    // attribute are joined with commas.
    QString text;
    for (const QByteArray &attribute : certificate.issuerInfoAttributes()) {
        text += u'/' + QString::fromLatin1(attribute) + u'=' + certificate.issuerInfo(attribute).join(u',');
    }
    return text;
}

} // namespace

QString audioTlsName(AudioTlsProbeResult value)
{
    constexpr const char *kEnum = "AudioTlsProbeResult";
    // The switch has no default label, so a compiler can warn when an enumerator is added without
    // a name. The return after it serves values outside the enumeration; the other overloads
    // follow the same pattern.
    switch (value) {
    case AudioTlsProbeResult::succeeded: return named(kEnum, "succeeded");
    case AudioTlsProbeResult::inconclusive: return named(kEnum, "inconclusive");
    case AudioTlsProbeResult::rejected: return named(kEnum, "rejected");
    case AudioTlsProbeResult::wrongSystemTime: return named(kEnum, "wrongSystemTime");
    case AudioTlsProbeResult::hostnameMismatch: return named(kEnum, "hostnameMismatch");
    case AudioTlsProbeResult::missingIntermediate: return named(kEnum, "missingIntermediate");
    case AudioTlsProbeResult::suspectedTlsInterception: return named(kEnum, "suspectedTlsInterception");
    }
    return named(kEnum, "inconclusive");
}

QString audioTlsName(AudioTlsCertificateValidity value)
{
    constexpr const char *kEnum = "AudioTlsCertificateValidity";
    switch (value) {
    case AudioTlsCertificateValidity::unknown: return named(kEnum, "unknown");
    case AudioTlsCertificateValidity::notYetValid: return named(kEnum, "notYetValid");
    case AudioTlsCertificateValidity::expired: return named(kEnum, "expired");
    case AudioTlsCertificateValidity::current: return named(kEnum, "current");
    }
    return named(kEnum, "unknown");
}

QString audioTlsName(AudioTlsIssuerLineage value)
{
    constexpr const char *kEnum = "AudioTlsIssuerLineage";
    switch (value) {
    case AudioTlsIssuerLineage::unknown: return named(kEnum, "unknown");
    case AudioTlsIssuerLineage::expected: return named(kEnum, "expected");
    case AudioTlsIssuerLineage::unexpected: return named(kEnum, "unexpected");
    }
    return named(kEnum, "unknown");
}

QString audioTlsName(AudioTlsVerifierSignal value)
{
    constexpr const char *kEnum = "AudioTlsVerifierSignal";
    switch (value) {
    case AudioTlsVerifierSignal::wrongSystemTime: return named(kEnum, "wrongSystemTime");
    case AudioTlsVerifierSignal::suspectedTlsInterception: return named(kEnum, "suspectedTlsInterception");
    case AudioTlsVerifierSignal::missingIntermediate: return named(kEnum, "missingIntermediate");
    case AudioTlsVerifierSignal::hostnameMismatch: return named(kEnum, "hostnameMismatch");
    }
    // None of the names above is neutral, so an out-of-range value takes the first one.
    return named(kEnum, "wrongSystemTime");
}

QString audioTlsName(AudioTlsFailureCategory value)
{
    constexpr const char *kEnum = "AudioTlsFailureCategory";
    switch (value) {
    case AudioTlsFailureCategory::unclassifiedTlsFailure: return named(kEnum, "unclassifiedTlsFailure");
    case AudioTlsFailureCategory::missingKnownRoot: return named(kEnum, "missingKnownRoot");
    case AudioTlsFailureCategory::wrongSystemTime: return named(kEnum, "wrongSystemTime");
    case AudioTlsFailureCategory::suspectedTlsInterception: return named(kEnum, "suspectedTlsInterception");
    case AudioTlsFailureCategory::missingIntermediate: return named(kEnum, "missingIntermediate");
    case AudioTlsFailureCategory::hostnameMismatch: return named(kEnum, "hostnameMismatch");
    }
    return named(kEnum, "unclassifiedTlsFailure");
}

// Reduces a list of errors to one cause. The order of the checks below decides, not the order of
// the list: an expired certificate that also has the wrong host name yields expired, and a missing
// issuer reported together with a self-signed root yields chaining. An empty list, or one with
// other errors only, yields nullopt.
std::optional<AudioTlsVerifierError> audioTlsVerifierError(const QList<QSslError> &errors)
{
    const auto any = [&](std::initializer_list<QSslError::SslError> wanted) {
        for (const auto &error : errors) {
            for (const auto code : wanted) {
                if (error.error() == code)
                    return true;
            }
        }
        return false;
    };
    // A certificate that is not yet valid is also reported as expired here; the validity in the
    // evidence keeps the two apart.
    if (any({QSslError::CertificateExpired, QSslError::CertificateNotYetValid}))
        return AudioTlsVerifierError::expired;
    if (any({QSslError::HostNameMismatch}))
        return AudioTlsVerifierError::hostnameMismatch;
    if (any({QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToGetIssuerCertificate,
             QSslError::UnableToVerifyFirstCertificate}))
        return AudioTlsVerifierError::chaining;
    if (any({QSslError::SelfSignedCertificate, QSslError::SelfSignedCertificateInChain,
             QSslError::CertificateUntrusted}))
        return AudioTlsVerifierError::untrustedRoot;
    return std::nullopt;
}

AudioTlsProbeVerifierEvidence audioTlsVerifierEvidence(const std::optional<QSslCertificate> &captured,
                                                       const QList<QSslError> &errors, UtcTime now)
{
    AudioTlsProbeVerifierEvidence evidence;
    evidence.verifierError = audioTlsVerifierError(errors);
    // Without a certificate only the verifier error is filled in; validity and lineage keep their
    // defaults.
    if (!captured || captured->isNull())
        return evidence;
    // Both ends count as valid: a time equal to the effective or the expiry date gives current.
    if (now < toUtcTime(captured->effectiveDate()))
        evidence.validity = AudioTlsCertificateValidity::notYetValid;
    else if (now > toUtcTime(captured->expiryDate()))
        evidence.validity = AudioTlsCertificateValidity::expired;
    else
        evidence.validity = AudioTlsCertificateValidity::current;
    // Lower-cased so that the name match ignores case. Only the certificate's own issuer is looked
    // at, not the rest of the chain.
    const QString issuer = issuerText(*captured).toLower();
    evidence.issuerLineage = issuer.contains(QLatin1String("amazon")) || issuer.contains(QLatin1String("starfield"))
                                 ? AudioTlsIssuerLineage::expected
                                 : AudioTlsIssuerLineage::unexpected;
    return evidence;
}

// The first matching rule wins, so the order matters. Dates come before everything else: with a
// clock at 2020 and a certificate valid from 2024, the result is wrongSystemTime even if the
// verifier reported a host name mismatch.
AudioTlsProbeResult classifyAudioTlsProbeVerifierEvidence(const AudioTlsProbeVerifierEvidence &evidence)
{
    if (evidence.validity == AudioTlsCertificateValidity::expired
        || evidence.validity == AudioTlsCertificateValidity::notYetValid)
        return AudioTlsProbeResult::wrongSystemTime;
    if (evidence.verifierError == AudioTlsVerifierError::expired)
        return AudioTlsProbeResult::wrongSystemTime;
    if (evidence.verifierError == AudioTlsVerifierError::hostnameMismatch)
        return AudioTlsProbeResult::hostnameMismatch;
    // Chaining and untrusted-root errors need the lineage to mean something. A gap under an
    // expected issuer points to an intermediate that was not sent; the same error under an
    // unexpected or unknown issuer falls through to rejected.
    if (evidence.verifierError == AudioTlsVerifierError::chaining
        && evidence.issuerLineage == AudioTlsIssuerLineage::expected)
        return AudioTlsProbeResult::missingIntermediate;
    // An unknown lineage does not count as unexpected, so an untrusted root with no captured
    // certificate is only rejected.
    if (evidence.verifierError == AudioTlsVerifierError::untrustedRoot
        && evidence.issuerLineage == AudioTlsIssuerLineage::unexpected)
        return AudioTlsProbeResult::suspectedTlsInterception;
    return AudioTlsProbeResult::rejected;
}

// Folds the specific causes into rejected: hostnameMismatch becomes rejected, while succeeded and
// inconclusive pass through.
AudioTlsProbeResult normalizeBuiltInAudioTlsProbeResult(AudioTlsProbeResult result)
{
    switch (result) {
    case AudioTlsProbeResult::succeeded:
    case AudioTlsProbeResult::inconclusive:
        return result;
    default:
        return AudioTlsProbeResult::rejected;
    }
}

std::optional<AudioTlsDiagnosticEvidence> audioTlsEvidenceFromAppProbe(AudioTlsProbeResult appResult)
{
    const auto withSignal = [](AudioTlsVerifierSignal signal) {
        return AudioTlsDiagnosticEvidence{true, false, signal};
    };
    // Success carries no signal, and the four specific causes carry the signal of the same name.
    // Rejected and inconclusive name no cause, so they give no evidence, which
    // classifyAudioTlsFailure reports as unclassified.
    switch (appResult) {
    case AudioTlsProbeResult::succeeded:
        return AudioTlsDiagnosticEvidence{true, true, std::nullopt};
    case AudioTlsProbeResult::wrongSystemTime:
        return withSignal(AudioTlsVerifierSignal::wrongSystemTime);
    case AudioTlsProbeResult::suspectedTlsInterception:
        return withSignal(AudioTlsVerifierSignal::suspectedTlsInterception);
    case AudioTlsProbeResult::missingIntermediate:
        return withSignal(AudioTlsVerifierSignal::missingIntermediate);
    case AudioTlsProbeResult::hostnameMismatch:
        return withSignal(AudioTlsVerifierSignal::hostnameMismatch);
    case AudioTlsProbeResult::rejected:
    case AudioTlsProbeResult::inconclusive:
        return std::nullopt;
    }
    return std::nullopt;
}

AudioTlsFailureCategory classifyAudioTlsFailure(const std::optional<AudioTlsDiagnosticEvidence> &evidence)
{
    if (!evidence)
        return AudioTlsFailureCategory::unclassifiedTlsFailure;
    // Tested before the signal, so when the app's own trust accepted the server, any signal is
    // ignored. A succeeded probe thus ends as missingKnownRoot: the app's trust works where the
    // failing connection's did not.
    if (evidence->appTrustAccepted)
        return AudioTlsFailureCategory::missingKnownRoot;
    if (!evidence->verifierSignal)
        return AudioTlsFailureCategory::unclassifiedTlsFailure;
    // The optional was checked just above, so reading it is valid here.
    switch (*evidence->verifierSignal) {
    case AudioTlsVerifierSignal::wrongSystemTime: return AudioTlsFailureCategory::wrongSystemTime;
    case AudioTlsVerifierSignal::suspectedTlsInterception: return AudioTlsFailureCategory::suspectedTlsInterception;
    case AudioTlsVerifierSignal::missingIntermediate: return AudioTlsFailureCategory::missingIntermediate;
    case AudioTlsVerifierSignal::hostnameMismatch: return AudioTlsFailureCategory::hostnameMismatch;
    }
    return AudioTlsFailureCategory::unclassifiedTlsFailure;
}

} // namespace qavi
