#pragma once

#include "core/async/clock.h"

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <optional>

namespace qavi {

// The outcome of one probe handshake.
enum class AudioTlsProbeResult {
    succeeded,
    inconclusive,
    rejected,
    wrongSystemTime,
    hostnameMismatch,
    missingIntermediate,
    suspectedTlsInterception,
};

// Where "now" lies against the validity window of the certificate that was refused.
enum class AudioTlsCertificateValidity { unknown, notYetValid, expired, current };

// Whether the refused certificate's issuer is one the delivery network uses.
enum class AudioTlsIssuerLineage { unknown, expected, unexpected };

// What the app's own trust saw when it also refused the host.
enum class AudioTlsVerifierSignal { wrongSystemTime, suspectedTlsInterception, missingIntermediate, hostnameMismatch };

// The category of a failed TLS handshake to the audio delivery network, for failure evidence and
// health reports.
enum class AudioTlsFailureCategory {
    unclassifiedTlsFailure,
    missingKnownRoot,
    wrongSystemTime,
    suspectedTlsInterception,
    missingIntermediate,
    hostnameMismatch,
};

// "<Enumeration>.<value>", as logs and reports write them.
QString audioTlsName(AudioTlsProbeResult value);
QString audioTlsName(AudioTlsCertificateValidity value);
QString audioTlsName(AudioTlsIssuerLineage value);
QString audioTlsName(AudioTlsVerifierSignal value);
QString audioTlsName(AudioTlsFailureCategory value);

// The certificate verifier's verdict, by its meaning. OpenSSL (through Qt) names these failures
// differently from the verifiers whose numeric codes other platforms report; each value here is
// the group of Qt's errors with that meaning.
enum class AudioTlsVerifierError {
    expired,           // not within its validity window (CertificateExpired, CertificateNotYetValid)
    hostnameMismatch,  // issued for another name (HostNameMismatch)
    chaining,          // no chain to a trusted root could be built (UnableToGetLocalIssuerCertificate, …)
    untrustedRoot,     // the chain ends in a root nobody trusts (SelfSignedCertificate[InChain], …)
};

// The verifier's verdict of a list of handshake errors, the first of the groups above in that
// order that any error belongs to; none when no error belongs to any.
std::optional<AudioTlsVerifierError> audioTlsVerifierError(const QList<QSslError> &errors);

// What one refused handshake showed.
struct AudioTlsProbeVerifierEvidence {
    std::optional<AudioTlsVerifierError> verifierError;
    AudioTlsCertificateValidity validity = AudioTlsCertificateValidity::unknown;
    AudioTlsIssuerLineage issuerLineage = AudioTlsIssuerLineage::unknown;

    bool operator==(const AudioTlsProbeVerifierEvidence &) const = default;
};

// The evidence of a refused handshake: the validity and issuer lineage of the captured certificate
// (unknown without one; the lineage is expected when the issuer text, in lower case, contains
// "amazon" or "starfield") and the verifier's verdict of the errors.
AudioTlsProbeVerifierEvidence audioTlsVerifierEvidence(const std::optional<QSslCertificate> &captured,
                                                       const QList<QSslError> &errors, UtcTime now);

// The probe result of refused-handshake evidence, first match wins: a certificate outside its
// validity window or an expiry verdict: wrongSystemTime; a host name mismatch: hostnameMismatch;
// a chaining failure under an expected issuer: missingIntermediate; an untrusted root under an
// unexpected issuer: suspectedTlsInterception; otherwise rejected.
AudioTlsProbeResult classifyAudioTlsProbeVerifierEvidence(const AudioTlsProbeVerifierEvidence &evidence);

// The platform probe only tells whether the platform rejects: succeeded and inconclusive stay,
// every other result is rejected.
AudioTlsProbeResult normalizeBuiltInAudioTlsProbeResult(AudioTlsProbeResult result);

// What the probe concluded about a host.
struct AudioTlsDiagnosticEvidence {
    bool platformVerifierRejected = true;
    bool appTrustAccepted = false;
    std::optional<AudioTlsVerifierSignal> verifierSignal;

    bool operator==(const AudioTlsDiagnosticEvidence &) const = default;
};

// The evidence of an app-probe result after the platform rejected the host: succeeded means the
// app's trust accepts it; the four explained results give their signal; rejected and
// inconclusive give none.
std::optional<AudioTlsDiagnosticEvidence> audioTlsEvidenceFromAppProbe(AudioTlsProbeResult appResult);

// The category, first match wins: no evidence: unclassifiedTlsFailure; the app's trust accepted
// the host: missingKnownRoot; a signal: the category of the same name; else unclassifiedTlsFailure.
AudioTlsFailureCategory classifyAudioTlsFailure(const std::optional<AudioTlsDiagnosticEvidence> &evidence);

} // namespace qavi
