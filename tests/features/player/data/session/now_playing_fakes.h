/*
 * Plays the parts around a now-playing controller by recording what it asks and answering from
 * plain fields that a test sets. Control runs both ways: the controller calls a fake, which notes
 * the call and then answers, throws or waits on a promise the test holds, while the test sends
 * engine events back through the broadcasts. Gates are looked at before failures, so a test may
 * still change the outcome of a load or a channel request while it is held. The builder at the end
 * hands out plain pointers, so the rig must outlive the controller made from them.
 */
#pragma once

// Scripted neighbours of the now-playing controller: an engine whose calls can be held open or
// made to fail per track, a slot service whose answers can be held, and small recorders.

#include "core/async/promise.h"
#include "features/player/data/audio/playback_engine.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/session/now_playing_ports.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <memory>

namespace qavi::test {

// Requests are noted before they wait or fail, so the list shows what the controller asked for and
// in which order, whatever came of it.
class ScriptedEngine final : public PlaybackEngine {
public:
    explicit ScriptedEngine(const Clock &clock) : m_clock(clock) {}

    // Every call, as "load:<id>@<epoch>", "play", "pause", "seek:<ms>", "crossfade:<id>@<epoch>",
    // "commit:<id>@<epoch>", "recover".
    QStringList calls;
    // When a load happened, in whole seconds since the engine was made, and in milliseconds.
    QHash<QString, QList<qint64>> loadTimes;
    // The whole-second list rounds down, so a load at 999 ms shows as 0 there and as 999 here.
    QHash<QString, QList<qint64>> loadTimesMs;
    // A load takes its gate out of the map, so one gate holds one load and the next load of that
    // track runs through.
    QHash<QString, std::shared_ptr<Promise<void>>> loadGates;
    // An entry stays until the test removes it, so each load of that track fails meanwhile.
    QHash<QString, std::exception_ptr> loadFailures;
    // False makes the engine decline the crossfade, after which the controller loads the track in
    // the ordinary way.
    bool crossfadeAnswer = false;
    bool commitAnswer = true;
    // Goes before recoverAnswer when both are set, and stays set after use.
    std::shared_ptr<Promise<std::optional<PlaybackIncidentOutcome>>> recoverGate;
    // Without a gate: the disposition recover() answers at once for the failed source, if any.
    std::optional<PlaybackIncidentDisposition> recoverAnswer;
    PlaybackIntent appliedIntent = PlaybackIntent::paused;

    // The tests check results right after add(), so they count on the listeners having run by the
    // time it returns.
    Broadcast<CrossfadeTransitionDue> dues;
    Broadcast<Duration> positions;
    Broadcast<std::optional<Duration>> durations;
    Broadcast<EnginePlaybackSnapshot> snapshots;
    Broadcast<EngineTrackCompletion> completions;
    Broadcast<EngineTrackFailure> failures;
    Broadcast<PlayerMediaAction> mediaActions;
    Broadcast<PlaybackIncidentOutcome> incidents;

    int count(const QString &prefix) const
    {
        // Matches by prefix: "load:" counts the loads of every track, while "load:a" would also
        // count a track named "a1".
        int n = 0;
        for (const auto &call : calls)
            n += call.startsWith(prefix) ? 1 : 0;
        return n;
    }
    // Holds the next load of `trackId` until the returned promise completes.
    std::shared_ptr<Promise<void>> holdLoad(const QString &trackId)
    {
        auto gate = std::make_shared<Promise<void>>();
        loadGates.insert(trackId, gate);
        return gate;
    }

    void applyIntent(PlaybackIntent intent) override { appliedIntent = intent; }
    // The track comes by value, so the coroutine still has its own copy after a wait at the gate.
    Task<> load(PlayerTrack track, qint64 selectionEpoch) override
    {
        calls << QStringLiteral("load:%1@%2").arg(track.id).arg(selectionEpoch);
        loadTimes[track.id]
            << std::chrono::duration_cast<std::chrono::seconds>(m_clock.monotonicNow() - m_start).count();
        loadTimesMs[track.id]
            << std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.monotonicNow() - m_start).count();
        // The local pointer keeps the promise alive during the wait, since take() has already
        // removed it from the map.
        if (auto gate = loadGates.take(track.id)) {
            auto future = gate->future();
            co_await future;
        }
        // Read after the gate, so a failure added or cleared while the load is held decides how it
        // ends; a missing entry gives a null pointer and the load succeeds.
        if (auto failure = loadFailures.value(track.id))
            std::rethrow_exception(failure);
    }
    // Thrown by the next play(), once.
    std::exception_ptr playFailure;
    // Thrown by every play() while set.
    std::exception_ptr playFailures;
    Task<> play() override
    {
        calls << QStringLiteral("play");
        // The exchange empties the field before throwing, so the next play() gets past it. With
        // both fields set, this one is thrown first.
        if (auto failure = std::exchange(playFailure, nullptr))
            std::rethrow_exception(failure);
        if (playFailures)
            std::rethrow_exception(playFailures);
        co_return;
    }
    Task<> pause() override
    {
        calls << QStringLiteral("pause");
        co_return;
    }
    Task<> seek(Duration position) override
    {
        calls << QStringLiteral("seek:%1").arg(std::chrono::duration_cast<std::chrono::milliseconds>(position).count());
        co_return;
    }
    Task<> setVolume(double volume) override
    {
        // Volumes go to their own list and not into calls; volume() keeps answering 1 whatever was
        // set.
        volumes.push_back(volume);
        co_return;
    }
    double volume() const override { return 1; }
    Task<bool> crossfadeToSelection(PlayerTrack track, qint64, qint64 selectionEpoch) override
    {
        calls << QStringLiteral("crossfade:%1@%2").arg(track.id).arg(selectionEpoch);
        co_return crossfadeAnswer;
    }
    Task<bool> commitCrossfadeTransition(CrossfadeTransitionDue, qint64 selectionEpoch, PlayerTrack next) override
    {
        calls << QStringLiteral("commit:%1@%2").arg(next.id).arg(selectionEpoch);
        co_return commitAnswer;
    }
    Task<std::optional<PlaybackIncidentOutcome>> recover(EngineTrackFailure failure) override
    {
        calls << QStringLiteral("recover");
        if (recoverGate) {
            auto future = recoverGate->future();
            co_return co_await future;
        }
        // An answer has to name the source it is about, so a failure without a source gets none
        // even when recoverAnswer is set.
        if (recoverAnswer && failure.sourceFailure)
            co_return PlaybackIncidentOutcome{*failure.sourceFailure, *recoverAnswer, failure.deckSnapshot};
        co_return std::nullopt;
    }
    int releases = 0;
    int reopens = 0;
    std::shared_ptr<Promise<AudioEngineReleaseSnapshot>> releaseGate;
    std::vector<double> volumes;
    Task<AudioEngineReleaseSnapshot> stopAndReleaseAudio() override
    {
        ++releases;
        // Copied and not taken, so each release waits on the same promise while the gate is set.
        if (auto held = releaseGate) {
            auto future = held->future();
            co_return co_await future;
        }
        co_return AudioEngineReleaseSnapshot{};
    }
    void reopenAudioAdmission() override { ++reopens; }
    Task<> applyCrossfadeEnabled(bool) override { co_return; }
    Task<> dispose() override { co_return; }

    EventStream<CrossfadeTransitionDue> transitionDueStream() const override { return dues.stream(); }
    EventStream<Duration> positionStream() const override { return positions.stream(); }
    EventStream<std::optional<Duration>> durationStream() const override { return durations.stream(); }
    EventStream<EnginePlaybackSnapshot> snapshotStream() const override { return snapshots.stream(); }
    EventStream<EngineTrackCompletion> completionStream() const override { return completions.stream(); }
    EventStream<EngineTrackFailure> failureStream() const override { return failures.stream(); }
    EventStream<PlayerMediaAction> mediaActionStream() const override { return mediaActions.stream(); }
    EventStream<PlaybackIncidentOutcome> incidentOutcomeStream() const override { return incidents.stream(); }

private:
    const Clock &m_clock;
    // Members are initialised in the order they are declared, so m_clock must stay above this
    // line, which reads it.
    MonotonicTime m_start = m_clock.monotonicNow();
};

class ScriptedSlots final : public PlaybackSlotPort {
public:
    // The answer given at once; none: requests wait in `pending` until answered.
    std::optional<PlaybackSlotAdmission> immediate = PlaybackSlotAcquired{QStringLiteral("session-1")};
    // Answered by the test in the order the requests came; such an answer leaves held as it was.
    QList<std::shared_ptr<Promise<PlaybackSlotAdmission>>> pending;
    QStringList requests;
    int ends = 0;
    std::optional<QString> held;

    Task<PlaybackSlotAdmission> ensureSlot(QString channelId) override
    {
        requests << channelId;
        if (immediate) {
            // Only a granted slot sets the held session; a denial or a transient failure leaves
            // the previous value.
            if (const auto *acquired = std::get_if<PlaybackSlotAcquired>(&*immediate))
                held = acquired->sessionId;
            co_return *immediate;
        }
        auto promise = std::make_shared<Promise<PlaybackSlotAdmission>>();
        pending << promise;
        auto future = promise->future();
        co_return co_await future;
    }
    Task<> end() override
    {
        ++ends;
        held.reset();
        co_return;
    }
    std::optional<QString> heldSessionId() const override { return held; }
};

class ScriptedOutput final : public AudioOutputPort {
public:
    AudioOutputStatus current = AudioOutputStatus::available;
    AudioOutputStatus checkAnswer = AudioOutputStatus::available;
    int checks = 0;

    AudioOutputStatus status() const override { return current; }
    Task<AudioOutputStatus> check(AudioOutputCheckReason) override
    {
        ++checks;
        // The check also updates the known status, so status() agrees with the last answer.
        current = checkAnswer;
        co_return checkAnswer;
    }
    std::function<void()> watchChanges(std::function<void()> changed) override
    {
        // There is one watcher at a time: a second registration replaces the first, and the
        // returned function clears whichever is set.
        watcher = std::move(changed);
        return [this] { watcher = nullptr; };
    }
    // The platform tells that the outputs changed (or that the sound server came back or answers
    // again after a stall).
    void tellChanged()
    {
        if (watcher)
            watcher();
    }
    std::function<void()> watcher;
};

class ScriptedOffline final : public OfflineAvailabilityPort {
public:
    QSet<QString> available;
    Task<bool> offlineAvailable(QString trackId, bool) override { co_return available.contains(trackId); }
};

class RecordingRoute final : public OutputRouteRecoveryPort {
public:
    int lost = 0;
    int restored = 0;
    int recoveries = 0;
    bool resumeWanted = false;
    int wishReports = 0;
    // resumeWanted when the route was last marked lost.
    std::optional<bool> resumeWantedAtLoss;
    void markLost() override
    {
        ++lost;
        // Copies the wish at the moment of loss, so a test can tell whether it was set before the
        // loss or changed later.
        resumeWantedAtLoss = resumeWanted;
    }
    void markRestored() override { ++restored; }
    void setResumeWanted(bool wanted) override
    {
        resumeWanted = wanted;
        ++wishReports;
    }
    void requestRecovery() override { ++recoveries; }
};

struct ReportedPlay {
    QString trackId;
    qint64 listenedMs = 0;
    QString sessionId;
};

class RecordingReports final : public PlayReportSink {
public:
    QList<ReportedPlay> plays;
    void enqueuePlay(const QString &, UtcTime, qint64 listenedMs, const QString &sessionId, const QString &trackId,
                     bool) override
    {
        // Keeps the track, the time and the session; the other arguments are dropped.
        plays << ReportedPlay{trackId, listenedMs, sessionId};
    }
};

// The service's channels: a context per channel id ("" for the active channel), or a failure;
// every call recorded with its time in whole seconds.
class ScriptedRepository final : public PlayerRepository {
public:
    explicit ScriptedRepository(const Clock &clock) : m_clock(clock) {}

    QHash<QString, PlaybackContext> contexts;
    QHash<QString, std::exception_ptr> failures;
    // Holds the next request only. The request empties this field, so a test that wants to release
    // it must keep its own copy of the pointer.
    std::shared_ptr<Promise<void>> gate;
    QStringList calls;
    QList<qint64> callTimes;

    Task<PlaybackContext> loadContext(std::optional<QString> channelId) override
    {
        // A request without a channel id looks up the empty key, but is listed as "<active>" so
        // that it can be told apart in calls.
        const QString key = channelId.value_or(QString());
        calls << (channelId ? key : QStringLiteral("<active>"));
        callTimes << std::chrono::duration_cast<std::chrono::seconds>(m_clock.monotonicNow() - m_start).count();
        if (auto held = std::exchange(gate, nullptr)) {
            auto future = held->future();
            co_await future;
        }
        // A scripted failure wins over a context for the same key; a key with neither fails as an
        // unknown channel.
        if (auto failure = failures.value(key))
            std::rethrow_exception(failure);
        if (!contexts.contains(key))
            throw std::runtime_error("no such channel");
        co_return contexts.value(key);
    }

private:
    const Clock &m_clock;
    MonotonicTime m_start = m_clock.monotonicNow();
};

class ScriptedStoredSelection final : public StoredSelectionPort {
public:
    std::optional<ResumePoint> point;
    std::optional<PlaybackQueueSnapshot> snapshot;
    int clears = 0;

    std::optional<ResumePoint> readResumePoint() const override { return point; }
    std::optional<PlaybackQueueSnapshot> readQueueSnapshot() const override { return snapshot; }
    void clear() override
    {
        // Counted apart from the reset, so a second clear shows even when nothing was left to
        // remove.
        ++clears;
        point.reset();
        snapshot.reset();
    }
};

// A now-playing controller's dependencies over a test rig's scripted neighbours: the rig has the
// members registry, slots, output, route, offline, reports, intentSignal, repository, stored and
// restore; `clock` and `scheduler` drive the controller.
template<typename Rig>
NowPlayingDependencies scriptedNowPlayingDependencies(Rig &rig, const Clock &clock, Scheduler &scheduler)
{
    // Fields not named here, such as recordDecodedDuration, keep their defaults; a caller may
    // change the result before making the controller.
    NowPlayingDependencies deps;
    deps.clock = &clock;
    deps.scheduler = &scheduler;
    deps.projections = &rig.registry;
    deps.slots = &rig.slots;
    deps.output = &rig.output;
    deps.routeRecovery = &rig.route;
    deps.offline = &rig.offline;
    deps.playReports = &rig.reports;
    deps.intentSignal = &rig.intentSignal;
    deps.repository = &rig.repository;
    deps.stored = &rig.stored;
    deps.playheadRestore = &rig.restore;
    return deps;
}

} // namespace qavi::test
