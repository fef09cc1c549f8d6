/*
 * Reads the stored paired-device record and, when it has no pairedAt, completes it from the clock
 * and writes it back; a failed read counts as no record.
 */
#include "core/app/startup_seams.h"

#include "core/async/clock.h"

namespace qavi {

Task<std::optional<PairedDeviceInfo>> readSeedPairedDevice(PairedDeviceStore &store, const Clock &clock)
{
    std::optional<PairedDeviceInfo> record;
    try {
        record = co_await store.read();
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    if (!record || record->pairedAt)
        co_return record;
    PairedDeviceInfo completed = record->copyWith(clock.utcNow());
    try {
        co_await store.write(completed);
    } catch (const std::exception &) {
        // The next start-up completes it again.
    }
    // The caller gets the completed record even when the write failed.
    co_return completed;
}

} // namespace qavi
