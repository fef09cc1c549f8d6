// The paired-device record as the keychain item holds it. A record that reads is written and read
// back unchanged, and the written text is stable; anything else reads as none or fails with
// RecordFormatError, never another way.

#include "fuzz_store_kit.h"
#include "fuzz_support.h"

#include "core/storage/paired_device_store.h"
#include "core/storage/record_format_error.h"

using namespace qavi;

namespace {

UtcTime at(std::int64_t microseconds)
{
    return UtcTime(std::chrono::microseconds(microseconds));
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    fuzz::ensureApplication();
    PairedDeviceInfo full;
    full.deviceId = QStringLiteral("dev-7");
    full.zoneId = QStringLiteral("zone-1");
    full.zoneName = QStringLiteral("Qu\xe1\xba\xadn 1");
    full.name = QStringLiteral("Front bar");
    full.platform = QStringLiteral("linux");
    full.status = QStringLiteral("active");
    full.pairedAt = at(1'774'746'000'123'456);
    PairedDeviceInfo bare;
    bare.deviceId = QStringLiteral("d");
    fuzz::MemoryStore memory;
    SecurePairedDeviceStore store(memory);
    std::vector<QByteArray> seeds;
    for (const PairedDeviceInfo &info : {full, bare}) {
        fuzz::finish(store.write(info));
        seeds.push_back(memory.items.value(SecurePairedDeviceStore::kItemKey).toUtf8());
    }
    // Written by earlier versions: the zone under its older name, no pairing time.
    seeds.push_back(QByteArray(R"({"deviceId":"dev-1","branchId":"b-1","zoneName":"Bar","name":"N","platform":"linux",)"
                               R"("status":"active","pairedAt":null})"));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApplication();
    fuzz::MemoryStore memory;
    memory.items.insert(SecurePairedDeviceStore::kItemKey, QString::fromUtf8(fuzz::bytesOf(data, size)));
    SecurePairedDeviceStore store(memory);
    std::optional<PairedDeviceInfo> record;
    try {
        record = fuzz::finish(store.read());
    } catch (const RecordFormatError &) {
        return 0;
    }
    if (!record)
        return 0;
    fuzz::finish(store.write(*record));
    const QString written = memory.items.value(SecurePairedDeviceStore::kItemKey);
    const std::optional<PairedDeviceInfo> again = fuzz::finish(store.read());
    fuzz::check(again.has_value(), "written record unreadable");
    fuzz::check(*again == *record, "record changed through a write");
    fuzz::finish(store.write(*again));
    fuzz::check(memory.items.value(SecurePairedDeviceStore::kItemKey) == written, "written record is not stable");
    return 0;
}
