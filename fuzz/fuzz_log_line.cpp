// One stored log line: a line that reads as a record is written back as a line that reads as the
// same record (its time at the stored precision), and written the same way again.

#include "fuzz_support.h"

#include "core/logging/log_file_sink.h"

using namespace qavi;
using namespace std::chrono_literals;

std::vector<QByteArray> qaviFuzzSeeds()
{
    const StoredLogRecord host{LogProvenance::host(QStringLiteral("host-1")), UtcTime(1'765'000'000'123'456us),
                               QStringLiteral("2025-12-06T05:46:40.123Z I player.cache: loaded")};
    const StoredLogRecord device{LogProvenance::device(QStringLiteral("host-1"), QStringLiteral("dev-9")),
                                 UtcTime(0us), QStringLiteral("E app.crash: \"quoted\"\ttab \xe2\x80\x94")};
    return {host.encode(), device.encode()};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto record = StoredLogRecord::tryDecode(fuzz::bytesOf(data, size));
    if (!record)
        return 0;
    const QByteArray written = record->encode();
    const auto again = StoredLogRecord::tryDecode(written);
    fuzz::check(again.has_value(), "a written line does not read");
    fuzz::check(again->line == record->line &&
                    again->provenance.kind() == record->provenance.kind() &&
                    again->provenance.hostId() == record->provenance.hostId() &&
                    again->provenance.deviceId() == record->provenance.deviceId(),
                "a written line reads as another record");
    fuzz::check(again->encode() == written, "a written line is not stable");
    return 0;
}
