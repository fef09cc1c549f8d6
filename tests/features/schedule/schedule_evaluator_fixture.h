/*
 * Wires a schedule evaluator, a playback controller and a minute tick to one hand-driven clock, so
 * a test decides when anything happens. A test fills the cache with cache() or the scripted
 * repository with serve(), hands over a schedule with publish() and moves the clock with
 * advance(). The last two end in settle(), so the outcome can be read at once through channel(),
 * intent() and messages(). A repeating timer feeds playhead positions to the scripted engine while
 * the controller wants to play.
 */
#pragma once

// The schedule evaluator over the real now-playing controller (with a scripted engine), the real
// scheduled channels cache in a preferences file, the real minute tick, all on virtual time.

#include "core/platform/app_lifecycle.h"
#include "core/storage/preferences_store.h"
#include "core/time/minute_tick.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/session/now_playing_fakes.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/schedule/data/local_schedule_evaluator.h"
#include "features/schedule/data/scheduled_channels_prefetcher.h"
#include "features/schedule/data/scheduled_channels_record.h"
#include "support/fake_api_transport.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimeZone>

namespace qavi::test {

// Month and day count from 1, as in QDate; utcAt(1970, 1, 1, 0, 1) gives 60000 ms since the epoch.
inline UtcTime utcAt(int year, int month, int day, int hour, int minute)
{
    const QDateTime at(QDate(year, month, day), QTime(hour, minute), Qt::UTC);
    return UtcTime(std::chrono::milliseconds(at.toMSecsSinceEpoch()));
}

// Track ids come from the channel id and an index, so they differ between channels:
// channelContext("a", 2) holds "a-t0" and "a-t1".
inline PlaybackContext channelContext(const QString &channelId, int tracks = 3)
{
    PlaybackContext c;
    c.channelId = channelId;
    c.channelName = QStringLiteral("Channel ") + channelId;
    for (int i = 0; i < tracks; ++i) {
        PlayerTrack t;
        t.id = channelId + u"-t" + QString::number(i);
        t.title = t.id;
        t.artist = QStringLiteral("Artist");
        t.channelId = channelId;
        // The harness wraps its playhead at the same four minutes; change both together.
        t.duration = std::chrono::minutes(4);
        c.tracks << t;
    }
    return c;
}

// Members are built in declaration order and later ones take references to earlier ones, so log,
// time and dir must stay at the top.
struct EvaluatorHarness {
    InstalledLogger log;
    ManualTime time;
    QTemporaryDir dir;
    PreferencesStore preferences{dir.filePath(QStringLiteral("prefs.ini"))};
    FakeApiTransport transport{QUrl(QStringLiteral("https://127.0.0.1:9"))};
    ChannelPlaybackDatasource channels{transport};
    ScheduledChannelsPrefetcher prefetcher{preferences, channels, scoped()};

    QueueProjectionConsumerRegistry registry{scoped()};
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

    // What the own schedule publishes: none = never loaded.
    std::optional<std::optional<DeviceSchedule>> published;
    AppLifecycle lifecycle;
    std::unique_ptr<AppMinuteTick> minuteTick;
    std::unique_ptr<LocalScheduleEvaluator> evaluator;
    // The engine's playhead moves while playback is wanted, as a real one would.
    Scheduler::Timer playhead;
    Duration position{0};

    // Without the cache the evaluator gets a null prefetcher; the prefetcher member still exists,
    // so cache() keeps working but the evaluator is given no way to it.
    explicit EvaluatorHarness(UtcTime start, bool withCache = true) : time(start)
    {
        auto deps = test::scriptedNowPlayingDependencies(*this, time, time);
        controller = std::make_unique<NowPlayingController>(deps, scoped());
        controller->bindEngine(&engine);
        evaluator = std::make_unique<LocalScheduleEvaluator>(
            [this] { return published; }, *controller, withCache ? &prefetcher : nullptr, time, scoped());
        minuteTick = std::make_unique<AppMinuteTick>(time, lifecycle);
        QObject::connect(minuteTick.get(), &AppMinuteTick::ticked, evaluator.get(),
                         [this](MinuteTick tick) { evaluator->onMinuteTick(tick); });
        playhead = time.periodic(std::chrono::seconds(5), [this] {
            if (intent() != PlaybackIntent::playing)
                return;
            position += std::chrono::seconds(5);
            // position keeps growing while the reported value wraps: after 245 s of playing the
            // engine hears 5 s.
            engine.positions.add(position % std::chrono::minutes(4));
        });
    }
    ~EvaluatorHarness()
    {
        // The timer goes first because its callback asks the controller for the intent. The tick
        // then goes before the evaluator it drives, and the evaluator before the controller it
        // refers to.
        playhead.cancel();
        minuteTick.reset();
        evaluator.reset();
        controller->dispose();
        controller.reset();
    }

    ScopedAppLogger scoped() { return log.logger.scoped(singleDeviceLogProvenance(std::nullopt)); }

    void cache(const QList<PlaybackContext> &contexts)
    {
        ScheduledChannelsRecord::Contexts map;
        for (const auto &c : contexts)
            map.insert(c.channelId, c);
        // Written under the prefetcher's own key, as if an earlier run had stored it.
        ScheduledChannelsRecord::writeAll(preferences, prefetcher.storageKey(), map);
    }
    // Fills the repository only, so a channel can be served without being cached. Repeated calls
    // add up.
    void serve(const QList<PlaybackContext> &contexts)
    {
        for (const auto &c : contexts)
            repository.contexts.insert(c.channelId, c);
    }
    void publish(std::optional<DeviceSchedule> schedule)
    {
        // Assigning the inner optional always fills the outer one, so publish(std::nullopt) means
        // loaded without a schedule, not never loaded. It must precede the notification, since the
        // evaluator reads the value through its callback.
        published = std::move(schedule);
        evaluator->onScheduleChanged();
        settle();
    }
    // Lets spawned work run to its next real wait.
    void settle()
    {
        // Several rounds, because handling an event can make new work due and the other way round.
        // The clock is not advanced here.
        for (int i = 0; i < 5; ++i) {
            time.runDue();
            QCoreApplication::processEvents();
        }
    }
    void advance(Duration by)
    {
        time.advance(by);
        settle();
    }

    QString channel() const { return controller->currentChannelId(); }
    // A controller that has not settled counts as paused, which also keeps the playhead still.
    PlaybackIntent intent() const
    {
        return controller->settled() ? controller->settled()->intent : PlaybackIntent::paused;
    }
    // Matches the tag exactly and returns everything logged since the harness was built, oldest
    // first.
    QStringList messages(const QString &tag = QStringLiteral("schedule.evaluator")) const
    {
        QStringList out;
        for (const auto &record : log.sink.records) {
            if (record.tag == tag)
                out << record.message;
        }
        return out;
    }
};

} // namespace qavi::test
