/*
 * Translates a health run and its probe results from the domain structs into protobuf messages.
 * healthDiagnosticRunToProto fills the run's own fields and calls healthProbeResultToProto for
 * each result; both rely on the enum mappers and on setTimestamp. Most mappers are plain switches,
 * but the reason code is looked up by name in the generated descriptor and can throw. Nothing here
 * keeps state, so the calls may come in any order.
 */
#include "features/health/data/health_wire.h"

#include <google/protobuf/descriptor.h>

#include <stdexcept>

namespace qavi {

namespace {

// Splits a count of microseconds since the epoch into the whole seconds and nanoseconds that a
// protobuf Timestamp holds.
void setTimestamp(google::protobuf::Timestamp *target, UtcTime time)
{
    const auto micros = time.time_since_epoch().count();
    auto seconds = micros / 1000000;
    auto rest = micros % 1000000;
    // Integer division truncates toward zero, so a time before the epoch leaves a negative
    // remainder, while Timestamp nanos must not be negative. For -1500000 the division gives -1
    // and -500000; the borrow turns that into -2 seconds and 500000 microseconds.
    if (rest < 0) {
        rest += 1000000;
        seconds -= 1;
    }
    target->set_seconds(seconds);
    // rest is below 1000000 here, so the product stays under 1000000000 and fits an int.
    target->set_nanos(int(rest * 1000));
}

// "cdnRangeIgnored" -> "CDN_RANGE_IGNORED".
std::string upperSnake(const QString &name)
{
    std::string out;
    for (const QChar c : name) {
        // The check on out keeps a leading capital from producing a leading underscore. Digits get
        // no underscore, and a run of capitals is split letter by letter.
        if (c.isUpper() && !out.empty())
            out.push_back('_');
        out.push_back(char(c.toUpper().toLatin1()));
    }
    return out;
}

} // namespace

music::v1::HealthProbeKind healthProbeKindToProto(HealthProbeKind kind)
{
    // There is no default case, so a compiler with switch warnings on can point out a newly added
    // enumerator. A value outside the enum falls through to UNSPECIFIED.
    switch (kind) {
    case qavi::HealthProbeKind::apiTls: return music::v1::HEALTH_PROBE_KIND_API_TLS;
    case qavi::HealthProbeKind::gatewayStream: return music::v1::HEALTH_PROBE_KIND_GATEWAY_STREAM;
    case qavi::HealthProbeKind::signedAudioCdn: return music::v1::HEALTH_PROBE_KIND_SIGNED_AUDIO_CDN;
    case qavi::HealthProbeKind::cacheReadWrite: return music::v1::HEALTH_PROBE_KIND_CACHE_READ_WRITE;
    case qavi::HealthProbeKind::localDecoder: return music::v1::HEALTH_PROBE_KIND_LOCAL_DECODER;
    }
    return music::v1::HEALTH_PROBE_KIND_UNSPECIFIED;
}

music::v1::HealthProbeStatus healthProbeStatusToProto(HealthProbeStatus status)
{
    switch (status) {
    case qavi::HealthProbeStatus::pass: return music::v1::HEALTH_PROBE_STATUS_PASS;
    case qavi::HealthProbeStatus::degraded: return music::v1::HEALTH_PROBE_STATUS_DEGRADED;
    case qavi::HealthProbeStatus::fail: return music::v1::HEALTH_PROBE_STATUS_FAIL;
    case qavi::HealthProbeStatus::skipped: return music::v1::HEALTH_PROBE_STATUS_SKIPPED;
    }
    return music::v1::HEALTH_PROBE_STATUS_UNSPECIFIED;
}

music::v1::HealthReasonCode healthReasonCodeToProto(HealthReasonCode reason)
{
    // The schema numbers the codes in blocks per probe; the names follow the domain's names.
    const std::string name = "HEALTH_REASON_CODE_" + upperSnake(healthName(reason));
    // The lookup needs the exact schema name: apiDnsFailed becomes
    // HEALTH_REASON_CODE_API_DNS_FAILED. A new domain reason therefore needs a schema value whose
    // name follows the same pattern.
    const auto *value = music::v1::HealthReasonCode_descriptor()->FindValueByName(name);
    // Nothing in the conversion of a result or a run catches this exception, so one unmapped
    // reason stops the conversion of the whole run.
    if (!value)
        throw std::logic_error("health reason without a wire value: " + name);
    return music::v1::HealthReasonCode(value->number());
}

music::v1::HealthDiagnosticTrigger healthTriggerToProto(HealthDiagnosticTrigger trigger)
{
    switch (trigger) {
    case qavi::HealthDiagnosticTrigger::startup: return music::v1::HEALTH_DIAGNOSTIC_TRIGGER_STARTUP;
    case qavi::HealthDiagnosticTrigger::playbackFailure: return music::v1::HEALTH_DIAGNOSTIC_TRIGGER_PLAYBACK_FAILURE;
    case qavi::HealthDiagnosticTrigger::remoteRequest: return music::v1::HEALTH_DIAGNOSTIC_TRIGGER_REMOTE_REQUEST;
    case qavi::HealthDiagnosticTrigger::userRequest: return music::v1::HEALTH_DIAGNOSTIC_TRIGGER_USER_REQUEST;
    case qavi::HealthDiagnosticTrigger::periodic: return music::v1::HEALTH_DIAGNOSTIC_TRIGGER_PERIODIC;
    case qavi::HealthDiagnosticTrigger::temporarySupport: return music::v1::HEALTH_DIAGNOSTIC_TRIGGER_TEMPORARY_SUPPORT;
    }
    return music::v1::HEALTH_DIAGNOSTIC_TRIGGER_UNSPECIFIED;
}

music::v1::HealthConsentBasis healthConsentBasisToProto(HealthConsentBasis basis)
{
    switch (basis) {
    case qavi::HealthConsentBasis::standingTelemetry: return music::v1::HEALTH_CONSENT_BASIS_STANDING_TELEMETRY;
    case qavi::HealthConsentBasis::oneShotDiagnostics: return music::v1::HEALTH_CONSENT_BASIS_ONE_SHOT_DIAGNOSTICS;
    case qavi::HealthConsentBasis::temporarySupportSession: return music::v1::HEALTH_CONSENT_BASIS_TEMPORARY_SUPPORT_SESSION;
    }
    return music::v1::HEALTH_CONSENT_BASIS_UNSPECIFIED;
}

music::v1::HealthProbeResult healthProbeResultToProto(const HealthProbeResult &result)
{
    music::v1::HealthProbeResult out;
    out.set_kind(healthProbeKindToProto(result.kind));
    out.set_status(healthProbeStatusToProto(result.status));
    out.set_reason(healthReasonCodeToProto(result.reason));
    setTimestamp(out.mutable_started_at(), result.startedAt);
    setTimestamp(out.mutable_completed_at(), result.completedAt);
    // durationMs() clamps to 0..600000, so the narrowing to int loses nothing.
    out.set_duration_ms(int(result.durationMs()));
    // The optional values are written only when the probe recorded them; otherwise the field is
    // left unset.
    if (result.httpStatus)
        out.set_http_status(*result.httpStatus);
    if (result.bytesRead)
        out.set_bytes_read(int(*result.bytesRead));
    out.set_endpoint_hostname(result.endpointHostname.toStdString());
    return out;
}

music::v1::HealthDiagnosticRun healthDiagnosticRunToProto(const HealthDiagnosticRun &run)
{
    music::v1::HealthDiagnosticRun out;
    out.set_run_id(run.runId.toStdString());
    out.set_trigger(healthTriggerToProto(run.trigger));
    out.set_consent_basis(healthConsentBasisToProto(run.consentBasis));
    out.set_app_version(run.appVersion.toStdString());
    out.set_platform(run.platform.toStdString());
    setTimestamp(out.mutable_started_at(), run.startedAt);
    setTimestamp(out.mutable_completed_at(), run.completedAt);
    // Results are appended in the run's order, and a run without results gives an empty list.
    for (const auto &result : run.probeResults)
        *out.add_probe_results() = healthProbeResultToProto(result);
    return out;
}

} // namespace qavi
