#pragma once

// A now-playing controller on virtual time against a scripted engine and scripted neighbours, as
// the controller's tests drive it.

#include "core/async/spawn.h"
#include "features/player/data/session/now_playing_controller.h"
#include "now_playing_fakes.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

namespace qavi::test {

inline PlayerTrack track(const QString &id, Duration duration = std::chrono::seconds(180))
{
    PlayerTrack t;
    t.id = id;
    t.title = id.toUpper();
    t.channelId = QStringLiteral("ch");
    t.duration = duration;
    return t;
}

inline PlaybackContext context(const QStringList &ids, const QString &channelId = QStringLiteral("ch"))
{
    PlaybackContext c;
    c.channelId = channelId;
    for (const auto &id : ids)
        c.tracks << track(id);
    return c;
}

struct Harness {
    InstalledLogger log;
    ManualTime time;
    QueueProjectionConsumerRegistry registry{log.logger.scoped(singleDeviceLogProvenance(std::nullopt))};
    ScriptedEngine engine{time};
    ScriptedSlots slots;
    ScriptedOutput output;
    ScriptedOffline offline;
    RecordingRoute route;
    RecordingReports reports;
    ScriptedRepository repository{time};
    ScriptedStoredSelection stored;
    PendingPlayheadRestore restore;
    QueuePlaybackIntentSignal intentSignal;
    std::unique_ptr<NowPlayingController> controller;
    QList<PlayerTransitionEvent> transitions;
    StreamSubscription transitionSub;

    // `hostRoute`: the player plays through a route a host manages (a host's runtime). `adjust`
    // may replace what the controller is given (a real output monitor instead of the scripted one).
    explicit Harness(bool bind = true, bool hostRoute = true,
                     const std::function<void(Harness &, NowPlayingDependencies &)> &adjust = {})
    {
        auto deps = test::scriptedNowPlayingDependencies(*this, time, time);
        if (!hostRoute)
            deps.routeRecovery = nullptr;
        if (adjust)
            adjust(*this, deps);
        controller = std::make_unique<NowPlayingController>(deps,
                                                            log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        transitionSub = controller->transitionEvents().listen([this](const auto &e) { transitions << e; });
        if (bind)
            controller->bindEngine(&engine);
    }
    ~Harness() { controller.reset(); }

    NowPlaying now() const { return *controller->settled(); }
    void play(const QStringList &trackIds, int start = 0)
    {
        spawn(controller->playContext(context(trackIds), start), QStringLiteral("test"));
    }
    bool logged(const QString &text) const
    {
        for (const auto &record : log.sink.records) {
            if (record.message.contains(text) || record.error.value_or(QString()).contains(text))
                return true;
        }
        return false;
    }
    // Snapshot for the current selection, so the controller learns the source generation.
    void snapshot(bool audible, std::optional<qint64> generation = 1)
    {
        engine.snapshots.add({now().track.id, controller->selectionEpoch(), PlaybackProcessingState::ready, audible,
                              generation});
    }
    void complete(std::optional<qint64> generation = 1)
    {
        engine.completions.add({now().track.id, controller->selectionEpoch(), generation});
    }
};

} // namespace qavi::test
