/*
 * Builds a complete device descriptor from just an id and a status, with all other values fixed,
 * so that seeds made from it are repeatable.
 */
#pragma once

// Sample host records for the seeds of the manifest and descriptor targets.

#include "features/playback_host/domain/host_records.h"

namespace qavi::fuzz {

// The namespace references derive from the id, so "dev-1" gets "dev-1.credential",
// "dev-1.schedule" and so on.
inline DeviceRuntimeDescriptor sampleDescriptor(const QString &deviceId, DeviceRuntimeStatus status)
{
    std::optional<VerifiedCustomerContext> customer;
    // Only the unverified legacy status goes without a customer, so callers that use the customer
    // context must pass another one.
    if (status != DeviceRuntimeStatus::legacyIdentityUnverified)
        customer.emplace(QStringLiteral("cust-1"), QStringLiteral("Qu\u00e1n C\u00e0 Ph\u00ea"), 1767225600000);
    return DeviceRuntimeDescriptor(1, 2, QStringLiteral("host-1"), deviceId, QStringLiteral("zone-1"),
                                   QStringLiteral("Bar \U0001F3B5"), QStringLiteral("Main floor"), QStringLiteral("branch-1"),
                                   QStringLiteral("District 1"), QStringLiteral("linux"), customer,
                                   DeviceNamespaceReferences(deviceId + u".credential", deviceId + u".schedule",
                                                             deviceId + u".downloads", deviceId + u".reports",
                                                             deviceId + u".support", deviceId + u".consent"),
                                   deviceId, status);
}

} // namespace qavi::fuzz
