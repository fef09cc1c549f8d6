/*
 * Builds one complete player for screen tests and drives it without real waiting. Widgets made
 * from services() act through the UI model, which passes their actions by the local action gate to
 * the controller and volume. The controller works against scripted parts, and engineReports()
 * plays the engine's side by feeding snapshots and positions back in. Spawned work and engine
 * events move on when the virtual time runs what is due, so play() and engineReports() both end
 * with runDue(). A test normally calls play() first, since now() needs a settled state.
 */
#pragma once

// A device's player as the screens see it: the real now-playing controller over a scripted
// engine on virtual time, the real volume controller over a preferences file, the real local
// action gate with a support side whose override the test counts.

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/storage/preferences_store.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/volume/volume_controller.h"
#include "features/player/presentation/player_screen.h"
#include "features/player/presentation/player_ui_model.h"
#include "features/player/data/session/now_playing_fakes.h"
#include "support/manual_time.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"

#include <QImage>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

namespace qavi::test {

// The channel and playlist name are the same for each demo track, so a test that needs another
// channel has to overwrite it on the tracks as well as on the context.
inline PlayerTrack demoTrack(const QString &id, const QString &title, const QString &artist, Duration duration,
                             CoverGradient cover = CoverGradient::cafe)
{
    PlayerTrack t;
    t.id = id;
    t.title = title;
    t.artist = artist;
    t.playlistName = QStringLiteral("Morning Café Jazz");
    t.channelId = QStringLiteral("ch-7");
    t.cover = cover;
    t.duration = duration;
    return t;
}

// The durations are chosen for the clock texts: 185 s reads 3:05 and 3900 s reads 65:00. Tests
// rely on this order and on the ids t1 to t3.
inline PlaybackContext demoContext(bool live = false)
{
    using namespace std::chrono_literals;
    PlaybackContext c;
    c.channelId = QStringLiteral("ch-7");
    c.isLive = live;
    c.tracks << demoTrack(QStringLiteral("t1"), QStringLiteral("Blue in Green"), QStringLiteral("Miles Quartet"), 185s)
             << demoTrack(QStringLiteral("t2"), QStringLiteral("Autumn Leaves on Đồng Khởi"), QStringLiteral("Saigon Trio"), 242s,
                          CoverGradient::night)
             << demoTrack(QStringLiteral("t3"), QStringLiteral("Slow Sunday"), QStringLiteral("Hà Anh"), 3900s,
                          CoverGradient::spa);
    // The live flag exists on the context and on each track, so both are set to keep them in
    // agreement.
    for (auto &t : c.tracks)
        t.isLive = live;
    return c;
}

struct PlayerWorld {
    QTemporaryDir dir;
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
    std::unique_ptr<PreferencesStore> preferences;
    std::unique_ptr<LocaleController> locale;
    std::unique_ptr<VolumeController> volume;
    std::unique_ptr<NowPlayingController> controller;
    // The support side: whether a session holds the player, and how often it was ended locally.
    bool supportActive = false;
    // Counts overrides that were started, including one that is still waiting on holdOverride.
    int localOverrides = 0;
    // When set, a local override waits for it (a slow EndSupportSession).
    std::shared_ptr<Promise<void>> holdOverride;
    std::unique_ptr<SupportLocalActionRunner> gate;
    std::unique_ptr<PlayerUiModel> model;

    explicit PlayerWorld(AppLanguage language = AppLanguage::en)
    {
        preferences = std::make_unique<PreferencesStore>(dir.filePath(QStringLiteral("prefs.ini")));
        locale = std::make_unique<LocaleController>(preferences.get());
        qavi::test::await(locale->setLanguage(language));
        volume = std::make_unique<VolumeController>(*preferences, std::nullopt,
                                                    log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        // The bundle is drawn from this world's scripted members. The volume controller is added
        // by hand and has to be set before the controller is built from the bundle.
        auto deps = test::scriptedNowPlayingDependencies(*this, time, time);
        deps.volume = volume.get();
        controller = std::make_unique<NowPlayingController>(deps, log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        controller->bindEngine(&engine);
        controller->setDeviceLabel(QStringLiteral("Quầy bar — Tầng 1"));
        // The gate asks the first callback whether a support session is active and runs the second
        // to end it. Both capture this, so a world must stay where it was constructed.
        gate = std::make_unique<SupportLocalActionRunner>([this] { return supportActive; }, [this]() -> Task<> {
            ++localOverrides;
            // The local copy keeps the promise alive while the override waits, even if a test
            // replaces or clears holdOverride in the meantime.
            if (auto held = holdOverride) {
                auto future = held->future();
                co_await future;
            }
            // The session has ended as a local override.
            supportActive = false;
        });
        model = std::make_unique<PlayerUiModel>(*controller, *gate, *volume);
    }
    // The model is built on the controller, so it goes first. The controller follows while the
    // engine, volume and scripted parts it was given pointers to still exist.
    ~PlayerWorld()
    {
        model.reset();
        controller.reset();
    }

    // The model and locale belong to this world, so a test declares the world before the widgets
    // it builds from these services.
    PlayerScreenServices services() { return PlayerScreenServices{*model, *locale, nullptr, nullptr}; }

    void play(bool live = false, int start = 0)
    {
        spawn(controller->playContext(demoContext(live), start), QStringLiteral("test"));
        time.runDue();
    }
    // Dereferences the settled state without a check; call it only after play() or another start
    // has settled.
    const NowPlaying &now() const { return *controller->settled(); }
    // Stamps the report with the current track id and selection epoch, so it speaks for the
    // selection that is playing now. A zero position adds no position event, so it cannot be used
    // to report a jump back to the start.
    void engineReports(PlaybackProcessingState processing, bool audible, std::chrono::milliseconds position = {})
    {
        engine.snapshots.add({now().track.id, controller->selectionEpoch(), processing, audible, 1});
        if (position.count())
            engine.positions.add(position);
        time.runDue();
    }
};

} // namespace qavi::test
