#pragma once

#include "core/async/cancellation.h"
#include "core/async/scheduler.h"
#include "core/async/shared_task.h"
#include "features/downloads/domain/audio_data_clear.h"

#include <memory>
#include <optional>
#include <source_location>

namespace qavi {

class DownloadRepository;
class DownloadRepositoryMaintenance;
class PlayerAudioMaintenancePort;

// Every owner of audio work that a clear closes, proves quiet, empties and reopens. All borrowed:
// they outlive the service and any clear it runs.
struct AudioDataClearParts {
    AudioClearSupportPort *support = nullptr;
    AudioClearHealthPort *health = nullptr;
    AudioClearStationPort *station = nullptr;
    PlayerAudioMaintenancePort *player = nullptr;
    DownloadRepositoryMaintenance *downloads = nullptr;
    AudioClearDownloaderPort *downloader = nullptr;
    AudioClearTransfersPort *transfers = nullptr;
    AudioClearCachePort *cache = nullptr;
    AudioClearVaultPort *vault = nullptr;
};

// Removes every cached and downloaded track, every content key and every download record, while
// account, pairing, settings, schedule, support history and health records stay. It first closes
// and drains every producer and consumer of audio and proves each quiet, only then deletes, then
// proves that nothing is left, and always reopens everything in a fixed order. Every failed step
// is recorded; a run with any failure fails with AudioDataClearException. Playback stopped by the
// clear is not restarted.
//
// A whole run is bounded by kOverallLimit: when a drain or a step does not end in time, the run
// stops waiting, records the time-out, deletes nothing further, ends the stuck drains so that
// admission can be reopened, and reopens every owner (a reopen still refused is recorded too), so
// that the player is never left closed until a restart.
//
// Made through create(): a running clear keeps the service alive.
class AudioDataClearService : public std::enable_shared_from_this<AudioDataClearService> {
public:
    static constexpr Duration kOverallLimit = std::chrono::minutes(2);

    static std::shared_ptr<AudioDataClearService> create(AudioDataClearParts parts, Scheduler &scheduler);

    // While a clear runs, every further call joins it; otherwise a new run with the next generation.
    Task<AudioDataClearResult> clear();
    // The number of clears started.
    qint64 generation() const { return m_generation; }
    bool isRunning() const { return m_running.has_value(); }

private:
    struct Run;
    class TimedOut;

    AudioDataClearService(AudioDataClearParts parts, Scheduler &scheduler);

    Task<AudioDataClearResult> runClear(qint64 generation);
    Task<> closeDeleteAndVerify(Run &run);
    void abandonStuckDrains();
    void reopenAll(Run &run);

    // Step wrappers: each records a failure and never throws (but for the overall time-out).
    template<typename T, typename Owner>
    Task<std::optional<T>> capture(Run &run, Owner *owner, Task<T> (Owner::*step)());
    template<typename Owner>
    Task<bool> attempt(Run &run, Owner *owner, Task<> (Owner::*step)());
    static bool verify(Run &run, bool condition, const char *description,
                       std::source_location where = std::source_location::current());
    template<typename Step>
    static void reopen(Run &run, Step step);

    const AudioDataClearParts m_parts;
    Scheduler &m_scheduler;
    qint64 m_generation = 0;
    std::optional<SharedTask<AudioDataClearResult>> m_running;
    qint64 m_runningGeneration = 0;
};

// The maintenance side of the device's download repository; StateError "download repository
// does not expose maintenance" when it is not the maintained implementation.
DownloadRepositoryMaintenance &downloadRepositoryMaintenanceOf(DownloadRepository &repository);

} // namespace qavi
