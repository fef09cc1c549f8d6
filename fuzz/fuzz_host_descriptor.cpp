// The device descriptor loader, fed the payload of a descriptor artifact: whatever it accepts is
// written back to the same canonical text.

#include "fuzz_support.h"

#include "core/storage/record_format_error.h"
#include "core/utils/argument_error.h"
#include "features/playback_host/domain/host_json.h"
#include "fuzz_host_records.h"

using namespace qavi;

// Parses the input as JSON, builds a device descriptor from it and writes that descriptor out
// again. Input that is not JSON, or that the loader refuses with one of the two expected
// exceptions, ends the run quietly. The seeds cover an active, a revoked and a legacy descriptor,
// the last one also in compact rather than canonical form.
std::vector<QByteArray> qaviFuzzSeeds()
{
    const auto active = fuzz::sampleDescriptor(QStringLiteral("dev-1"), DeviceRuntimeStatus::active);
    const auto legacy = fuzz::sampleDescriptor(QStringLiteral("dev-2"), DeviceRuntimeStatus::legacyIdentityUnverified);
    return {host::canonicalJson(active.toJson()), host::canonicalJson(active.asRevoked().toJson()),
            host::canonicalJson(legacy.toJson()), toCompactJson(legacy.toJson())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto payload = parseJson(fuzz::bytesOf(data, size));
    if (!payload)
        return 0;
    try {
        const DeviceRuntimeDescriptor descriptor = deviceRuntimeDescriptorFromJson(*payload);
        // Both sides are made canonical first, so spacing in the input does not count. A field
        // that the loader accepts but toJson leaves out would fail here.
        fuzz::check(host::canonicalJson(descriptor.toJson()) == host::canonicalJson(*payload),
                    "accepted descriptor changed through a write");
        fuzz::check(deviceRuntimeDescriptorFromJson(descriptor.toJson()) == descriptor,
                    "written descriptor reads back differently");
    } catch (const RecordFormatError &) {
    } catch (const ArgumentError &) {
    }
    return 0;
}
