/*
 * Wires a station playback controller to real collaborators, so a test can drive it on virtual
 * time and read back the results. Days saved through the harness or fetched from the given
 * repository reach the runtime through the loader and cache, and playback goes out to the given
 * player port. The runtime, controller, minute tick and prefetch controller share one clock. The
 * harness owns most parts and hands them out as raw pointers, so member declaration order decides
 * what exists when. The controller itself exists only after build() has run.
 */
#pragma once

// The station controller with the real runtime, loader, stored chain, stop policy, attribution log
// and warm-up (every track already cached) on virtual time, over a given station player.

#include "core/platform/app_lifecycle.h"
#include "core/time/minute_tick.h"
#include "features/station/data/station_day_prefetcher.h"
#include "features/station/data/station_playback_controller.h"
#include "features/station/data/station_playback_prefetch_controller.h"
#include "features/station/domain/station_play_attribution.h"
#include "station_runtime_kit.h"

namespace qavi::test {

struct ControllerHarness {
    QTemporaryDir dir;
    InstalledLogger log;
    ManualTime ownTime;
    // The harness's own clock, or one shared with parts built before it.
    ManualTime &time;
    PreferencesStore preferences{dir.filePath(QStringLiteral("prefs.ini"))};
    SharedPrefsStationDayStore store{preferences, scoped()};
    // Read through lambdas at each call, so a test can change or clear the pairing while the
    // harness is in use.
    std::optional<QString> pairedDeviceId = kStationDevice;
    StationPlaybackCache cache{store, [this] { return pairedDeviceId; }, scoped()};
    // Declared before the loader because the loader's initializer dereferences it, and members
    // initialize in declaration order.
    StationRepository *repository;
    StationPlaybackLoader loader{*repository, cache};
    QStringList warmedTracks;
    StationDayPrefetcher prefetcher{warmSources(), scoped()};
    StationPlaybackPrefetchController prefetch{prefetcher, time, time, scoped()};
    StationPlayAttributionLog attribution;
    StationPlayerPort *player;
    StationStopPolicy stopPolicy{cache, stopSteps()};
    std::unique_ptr<StationQueueRuntime> runtime;
    AppLifecycle lifecycle;
    std::unique_ptr<AppMinuteTick> minuteTick;
    std::unique_ptr<StationPlaybackController> controller;
    qint64 jitterMs = 120000;

    // Pass startController as false to store days or change settings first, then call build();
    // until then state() and settle() have no controller to dereference.
    ControllerHarness(StationRepository &repo, StationPlayerPort &playerPort, UtcTime start = ManualTime::defaultStart(),
                      bool startController = true, ManualTime *sharedTime = nullptr)
        : ownTime(start), time(sharedTime ? *sharedTime : ownTime), repository(&repo), player(&playerPort)
    {
        StationQueueRuntimeDependencies deps;
        deps.clock = &time;
        deps.scheduler = &time;
        deps.loader = &loader;
        deps.stopPolicy = &stopPolicy;
        deps.player = player;
        deps.prefetch = &prefetch;
        deps.store = &store;
        deps.pairedDeviceId = [this] { return pairedDeviceId; };
        runtime = std::make_unique<StationQueueRuntime>(deps, scoped());
        if (startController)
            build();
    }
    ~ControllerHarness()
    {
        controller.reset();
        minuteTick.reset();
    }

    // Needs the runtime to exist, since the controller takes a pointer to it. Call it once: a
    // second call would destroy the tick handed to the earlier controller before that controller
    // is replaced.
    void build()
    {
        minuteTick = std::make_unique<AppMinuteTick>(time, lifecycle);
        StationPlaybackControllerDependencies deps;
        deps.clock = &time;
        deps.scheduler = &time;
        deps.runtime = runtime.get();
        deps.stopPolicy = &stopPolicy;
        deps.attribution = &attribution;
        deps.prefetch = &prefetch;
        deps.cache = &cache;
        deps.player = player;
        deps.minuteTick = minuteTick.get();
        deps.updateJitterMs = [this] { return jitterMs; };
        controller = std::make_unique<StationPlaybackController>(deps, scoped());
        controller->start();
        time.runDue();
    }

    ScopedAppLogger scoped() { return log.logger.scoped(singleDeviceLogProvenance(kStationDevice)); }
    StationWarmSources warmSources()
    {
        StationWarmSources sources;
        // Answers true for each id, which leaves fetch with nothing to do; the recorded ids show
        // what the warm-up asked about.
        sources.isCachedOrTransferring = [this](const QString &id) {
            warmedTracks << id;
            return true;
        };
        sources.fetch = [](QString, EncryptedFetchCancellation) -> Task<> { co_return; };
        return sources;
    }
    StationStopPolicy::Steps stopSteps()
    {
        StationStopPolicy::Steps steps;
        steps.pausePlayer = [this]() -> Task<> {
            player->pause();
            co_return;
        };
        steps.clearAttribution = [this] { attribution.clear(); };
        steps.cancelPrefetch = [this] { return prefetch.cancel(); };
        return steps;
    }
    // Saves under kStationDevice even when a test has changed pairedDeviceId.
    void storeDay(const StationDay &day) { await(store.save(kStationDevice, day)); }
    const StationPlaybackState &state() const { return controller->state().value(); }
    void settle() { await(controller->whenIdle()); }
    bool logged(const QString &text) const
    {
        for (const auto &record : log.sink.records) {
            if (record.message.contains(text))
                return true;
        }
        return false;
    }
};

} // namespace qavi::test
