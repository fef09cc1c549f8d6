// The host manifest loader, fed the payload of a manifest artifact: whatever it accepts is written
// back to the same canonical text.

#include "fuzz_support.h"

#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/domain/checksum_envelope.h"
#include "features/playback_host/domain/host_json.h"
#include "fuzz_host_records.h"

using namespace qavi;

std::vector<QByteArray> qaviFuzzSeeds()
{
    // The status has to be one that gives the sample a customer context, because the manifests
    // below dereference customerContext() without a check.
    const auto descriptor = fuzz::sampleDescriptor(QStringLiteral("dev-1"), DeviceRuntimeStatus::active);
    // The device reference carries a digest of the descriptor's JSON, so it is computed from the
    // sample itself; a change to the sample changes this seed too.
    const HostManifest manifest(1, 4, QStringLiteral("host-1"), *descriptor.customerContext(), UsageMode::multi,
                                QStringLiteral("dev-1"),
                                {DeviceDescriptorReference(QStringLiteral("dev-1"), 2, host::canonicalSha256(descriptor.toJson()))},
                                {SetupOperationReference(QStringLiteral("op-1"))},
                                {HostBindingReference(QStringLiteral("dev-1"), QStringLiteral("dev-1"))},
                                QStringLiteral("dev-1"));
    const HostManifest empty(1, 1, QStringLiteral("host-1"), *descriptor.customerContext(), UsageMode::single,
                             std::nullopt, {}, {}, {});
    // The third seed is the first manifest again as compact text.
    return {host::canonicalJson(manifest.toJson()), host::canonicalJson(empty.toJson()), toCompactJson(manifest.toJson())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto payload = parseJson(fuzz::bytesOf(data, size));
    if (!payload)
        return 0;
    // Only these two exception types count as a refusal. Any other type leaves the target uncaught
    // and ends the run as a crash.
    try {
        const HostManifest manifest = hostManifestFromJson(*payload);
        // Both sides are made canonical from parsed values, so the layout of the input does not
        // matter, but a member the loader silently dropped would be missing on the left and fail
        // the check.
        fuzz::check(host::canonicalJson(manifest.toJson()) == host::canonicalJson(*payload),
                    "accepted manifest changed through a write");
        fuzz::check(hostManifestFromJson(manifest.toJson()) == manifest, "written manifest reads back differently");
    } catch (const RecordFormatError &) {
    } catch (const ArgumentError &) {
    }
    return 0;
}
