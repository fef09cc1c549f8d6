#pragma once

// The wire form of a health run. Includes the generated messages: include only where needed.

#include "features/health/domain/health_model.h"
#include "qavi/music/v1/analytics.pb.h"

namespace qavi {

music::v1::HealthProbeKind healthProbeKindToProto(HealthProbeKind kind);
music::v1::HealthProbeStatus healthProbeStatusToProto(HealthProbeStatus status);
music::v1::HealthReasonCode healthReasonCodeToProto(HealthReasonCode reason);
music::v1::HealthDiagnosticTrigger healthTriggerToProto(HealthDiagnosticTrigger trigger);
music::v1::HealthConsentBasis healthConsentBasisToProto(HealthConsentBasis basis);

music::v1::HealthProbeResult healthProbeResultToProto(const HealthProbeResult &result);
music::v1::HealthDiagnosticRun healthDiagnosticRunToProto(const HealthDiagnosticRun &run);

} // namespace qavi
