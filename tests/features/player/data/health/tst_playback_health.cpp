// The playback health classifier, the display rules on virtual time and the display controller.

#include "core/async/errors.h"
#include "core/network/connect_error.h"
#include "core/network/transport_failure.h"
#include "core/storage/file_error.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/source_failure_evidence.h"
#include "features/player/data/health/playback_health_classifier.h"
#include "features/player/data/health/playback_health_inputs_provider.h"
#include "features/player/data/health/playback_health_sources.h"
#include "features/player/data/health/playback_issue_display_controller.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/domain/cache_policy.h"
#include "features/player/data/cache/cache_test_fixture.h"
#include "core/platform/app_lifecycle.h"
#include "core/time/minute_tick.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

using Category = PlaybackIssueCategory;
using Confirmation = PlaybackIssueConfirmation;

// A lookup failure in its raw transport form. The rows use it as a build error, and online it is
// expected to read as networkBlocked. Offline the same error gives way to offlineSilent.
std::exception_ptr dnsFailure()
{
    return std::make_exception_ptr(TransportFailure(QNetworkReply::HostNotFoundError, QStringLiteral("host not found")));
}
// A plain time-out with no track or transport detail in it. The track id and the transport kind
// are added by sourceImpairment.
std::exception_ptr timeoutFailure()
{
    return std::make_exception_ptr(TimeoutError());
}
// The code alone decides the outcome in the rows below: unavailable and internal point to the
// service, deadlineExceeded and unknown to a slow network, and permissionDenied counts as no
// evidence.
std::exception_ptr rpc(ConnectCode code)
{
    return std::make_exception_ptr(ConnectError(code, QStringLiteral("rpc")));
}
// The same inner error fills both exception slots. A bare runtime_error is no evidence by itself
// (see the "unknown failure" row), so the category a row expects has to come from the cause.
std::exception_ptr sourceFailure(AudioFailureCause cause)
{
    AudioSourceFailure failure;
    failure.cause = cause;
    const auto inner = std::make_exception_ptr(std::runtime_error("source"));
    return std::make_exception_ptr(PlaybackSourceFailure(inner, inner, failure));
}
// Used both bare and wrapped in CacheStorageExhaustedException. Both forms are expected to end in
// storageUnavailable.
std::exception_ptr fileError()
{
    return std::make_exception_ptr(FileErrorException(FileError{28, QStringLiteral("write"), QStringLiteral("/x")}));
}

// The kind defaults to other, so unless a row names one, the category must come from the error. In
// the rows the retryable flag goes with the confirmation: a retryable load is confirmed by elapsed
// time, any other by distinct failing tracks. The aggregate takes kind and retryable before the
// error, unlike this parameter list.
PlaybackImpairment sourceImpairment(const QString &trackId, std::exception_ptr error, bool retryable,
                                    TransportFailureKind kind = TransportFailureKind::other)
{
    return SourceLoadImpairment{trackId, kind, retryable, std::move(error)};
}

// The baseline for most rows: playback is wanted, nothing sounds yet and an output exists. The
// gateway fields keep their defaults, which count as online, so a row changes only the facts it is
// about.
PlaybackHealthInputs playingLoading()
{
    PlaybackHealthInputs inputs;
    inputs.intent = PlaybackIntent::playing;
    inputs.processing = PlaybackProcessingState::loading;
    inputs.outputStatus = AudioOutputStatus::available;
    return inputs;
}

// Readiness alone does not mean sound: the row with ready but without isAudible is a separate
// case. Both are set here.
PlaybackHealthInputs audible()
{
    PlaybackHealthInputs inputs = playingLoading();
    inputs.processing = PlaybackProcessingState::ready;
    inputs.isAudible = true;
    return inputs;
}

// Both fields matter. A reconnecting gateway with an unknown category is not offline, and a
// network category with the state still connected is not offline either. The inputs come by value,
// so the caller's copy stays as it was.
PlaybackHealthInputs offline(PlaybackHealthInputs inputs, GatewayDisconnectCategory category = GatewayDisconnectCategory::network)
{
    inputs.gatewayState = GatewayConnectionState::reconnecting;
    inputs.disconnectCategory = category;
    return inputs;
}

// The short form of an expected result. The defaults stand for evidence confirmed by time and tied
// to no track, which is what build errors give.
PlaybackIssueAssessment issue(Category category, Confirmation confirmation = Confirmation::elapsedTime,
                              std::optional<QString> trackId = std::nullopt)
{
    return PlaybackIssueAssessment{PlaybackHealthIssue::of(category), confirmation, std::move(trackId)};
}

// One row checks two functions on the same inputs: the assessment and the status note. The name is
// a bare pointer that becomes the QTest row tag, so it has to be a string literal or something
// that lives as long.
struct ClassifierCase {
    const char *name;
    PlaybackHealthInputs inputs;
    std::optional<PlaybackIssueAssessment> assessment;
    std::optional<PlaybackStatusNote> note;
};

// In the expected values an empty optional and an empty PlaybackIssueAssessment are different
// results. The first means there is nothing to assess, so no silence is counted. The second means
// playback is silent but the cause is unknown, so the silent spell runs without an issue to show.
std::vector<ClassifierCase> classifierCases()
{
    std::vector<ClassifierCase> cases;
    // The note defaults to none, and classifier() compares it in every row, so a row that leaves
    // it out also asserts that no note appears.
    const auto add = [&](const char *name, PlaybackHealthInputs inputs, std::optional<PlaybackIssueAssessment> assessment,
                         std::optional<PlaybackStatusNote> note = std::nullopt) {
        cases.push_back({name, std::move(inputs), std::move(assessment), note});
    };
    {
        // Sound outweighs contrary evidence while online: neither the failed load nor the missing
        // output may raise an issue as long as something is heard.
        auto in = audible();
        in.impairment = sourceImpairment(u"t1"_qs, dnsFailure(), true);
        in.outputStatus = AudioOutputStatus::unavailable;
        add("audible online, impairment and no output: nothing", in, std::nullopt);
    }
    for (const auto category : {GatewayDisconnectCategory::network, GatewayDisconnectCategory::timeout}) {
        auto in = offline(audible(), category);
        // Paused on purpose: isAudible decides here, not the intent. The cached flag has to travel
        // into the issue, where it is part of the value compared.
        in.intent = PlaybackIntent::paused;
        in.nextTrackCached = true;
        add("audible while reconnecting after network/timeout: playing from cache", in,
            PlaybackIssueAssessment{PlaybackHealthIssue::offlinePlayingFromCache(true), Confirmation::elapsedTime, {}});
    }
    {
        auto in = offline(audible(), GatewayDisconnectCategory::unknown);
        add("reconnecting after an unknown disconnect is not offline", in, std::nullopt);
    }
    {
        auto in = playingLoading();
        in.disconnectCategory = GatewayDisconnectCategory::network;  // state still connected
        in.buildError = dnsFailure();
        add("connected while the category still reads network: online", in, issue(Category::networkBlocked));
    }
    {
        auto in = playingLoading();
        in.disconnectCategory = GatewayDisconnectCategory::authRejected;
        in.impairment = AudioOutputImpairment{u"t1"_qs, AudioOutputImpairmentReason::noOutputDevice};
        add("auth rejected: nothing", in, std::nullopt);
    }
    {
        // Built from the defaults rather than playingLoading(), so playback is not wanted. A
        // missing output matters only once something is meant to sound or a load has failed for
        // it.
        PlaybackHealthInputs in;
        in.outputStatus = AudioOutputStatus::unavailable;
        add("output unavailable while paused without impairment: nothing", in, std::nullopt);
    }
    {
        auto in = playingLoading();
        // No impairment names a cause here, so the status alone yields the issue, and it has to be
        // confirmed by time.
        in.outputStatus = AudioOutputStatus::unavailable;
        add("output unavailable while playing: output missing", in, issue(Category::audioOutputMissing));
    }
    {
        auto in = offline(playingLoading());
        // A route fault is direct knowledge, hence Confirmation::observed and no waiting. The
        // impairment names t1, but the expected issue carries no track id.
        in.impairment = AudioOutputImpairment{u"t1"_qs, AudioOutputImpairmentReason::routeFault};
        add("output route fault beats offline, shown at once", in,
            issue(Category::audioOutputMissing, Confirmation::observed));
    }
    {
        auto in = playingLoading();
        // The category matches the route fault's, but the reason differs: noOutputDevice still has
        // to last through the window before it is shown.
        in.impairment = AudioOutputImpairment{u"t1"_qs, AudioOutputImpairmentReason::noOutputDevice};
        add("a load failing for want of an output: output missing, confirmed by time", in,
            issue(Category::audioOutputMissing));
    }
    {
        auto in = audible();
        // With the row after next this fixes the order of the checks: the gap silences the
        // classification only when nothing is audible.
        in.inScheduleGap = true;
        in.impairment = AudioOutputImpairment{u"t1"_qs, AudioOutputImpairmentReason::routeFault};
        add("audible in a gap: classification goes on (online audible: nothing)", in, std::nullopt);
    }
    {
        auto in = playingLoading();
        // Even a route fault, otherwise shown at once, is suppressed in a silent gap. Silence is
        // expected there, so the user gets the note instead of an issue.
        in.inScheduleGap = true;
        in.impairment = AudioOutputImpairment{u"t1"_qs, AudioOutputImpairmentReason::routeFault};
        add("silent in a gap: nothing, outside scheduled hours", in, std::nullopt, PlaybackStatusNote::outsideScheduledHours);
    }
    {
        auto in = offline(playingLoading());
        // Online the same build error means networkBlocked. Offline the lost connection already
        // explains it, so the offline issue has to win.
        in.buildError = dnsFailure();
        add("DNS failure while offline: offline silent", in, issue(Category::offlineSilent));
    }
    {
        auto in = offline(playingLoading());
        // The category comes from the gateway, not from the time-out, yet the failing track's id
        // is still taken over from the impairment.
        in.impairment = sourceImpairment(u"t7"_qs, timeoutFailure(), true, TransportFailureKind::timedOut);
        add("offline silent names the failing track", in, issue(Category::offlineSilent, Confirmation::elapsedTime, u"t7"_qs));
    }
    {
        auto in = playingLoading();
        // An empty channel is a fact about its content, not a fault. It leaves the cause of the
        // silence open and is told through the note.
        in.buildError = std::make_exception_ptr(ChannelHasNoTracks(u"c1"_qs));
        add("channel without tracks: no evidence, buffering spell without cause", in, PlaybackIssueAssessment{},
            PlaybackStatusNote::channelHasNoTracks);
    }
    {
        auto in = playingLoading();
        // Compared with the row before, nothing is waiting to play, so even the spell without
        // cause is gone. The note does not depend on the intent and stays.
        in.processing = PlaybackProcessingState::failed;
        in.intent = PlaybackIntent::paused;
        in.buildError = std::make_exception_ptr(ChannelHasNoTracks(u"c1"_qs));
        add("channel without tracks, paused: note only", in, std::nullopt, PlaybackStatusNote::channelHasNoTracks);
    }
    {
        auto in = playingLoading();
        in.buildError = std::make_exception_ptr(StateError(QStringLiteral("bad state")));
        add("a state error is no evidence", in, PlaybackIssueAssessment{});
    }
    {
        auto in = playingLoading();
        // Neither loading nor buffering, so this does not count as a silent spell although nothing
        // is audible. The result is no assessment rather than one without a cause.
        in.processing = PlaybackProcessingState::ready;
        add("wants to play, ready, no evidence: nothing", in, std::nullopt);
    }
    {
        auto in = playingLoading();
        in.buildError = rpc(ConnectCode::unavailable);
        add("rpc unavailable: service side", in, issue(Category::serviceSideError));
    }
    {
        auto in = playingLoading();
        in.buildError = rpc(ConnectCode::internal);
        add("rpc internal: service side", in, issue(Category::serviceSideError));
    }
    {
        auto in = playingLoading();
        in.buildError = rpc(ConnectCode::deadlineExceeded);
        add("rpc deadline exceeded: slow", in, issue(Category::networkSlow));
    }
    {
        auto in = playingLoading();
        in.buildError = rpc(ConnectCode::unknown);
        add("rpc unknown: slow", in, issue(Category::networkSlow));
    }
    {
        auto in = playingLoading();
        in.buildError = rpc(ConnectCode::permissionDenied);
        add("rpc permission denied: no evidence", in, PlaybackIssueAssessment{});
    }
    {
        auto in = playingLoading();
        in.buildError = fileError();
        add("file error: storage", in, issue(Category::storageUnavailable));
    }
    {
        auto in = playingLoading();
        in.buildError = std::make_exception_ptr(CacheStorageExhaustedException(u"t1"_qs, fileError()));
        add("cache space: storage", in, issue(Category::storageUnavailable));
    }
    {
        auto in = playingLoading();
        // Not retryable, so waiting proves nothing: one broken file could cause this. The service
        // is blamed only when distinct tracks fail, which is why the track id has to be in the
        // assessment.
        in.impairment = sourceImpairment(u"t1"_qs, sourceFailure(AudioFailureCause::decoder), false);
        add("decoder failure: service side by distinct tracks", in,
            issue(Category::serviceSideError, Confirmation::distinctFailingTracks, u"t1"_qs));
    }
    {
        auto in = playingLoading();
        in.impairment = sourceImpairment(u"t1"_qs, sourceFailure(AudioFailureCause::tls), false);
        add("tls source failure: blocked by distinct tracks", in,
            issue(Category::networkBlocked, Confirmation::distinctFailingTracks, u"t1"_qs));
    }
    {
        auto in = playingLoading();
        in.impairment = sourceImpairment(u"t1"_qs, timeoutFailure(), true, TransportFailureKind::timedOut);
        add("time-out on load: slow by elapsed time", in, issue(Category::networkSlow, Confirmation::elapsedTime, u"t1"_qs));
    }
    // Evidence that is both blocked and service-side: blocked comes first.
    {
        auto in = playingLoading();
        // The kind says blocked and the cause says service side. The order settles the category,
        // while retryable being false still sets the confirmation to distinct tracks.
        in.impairment = sourceImpairment(u"t1"_qs, sourceFailure(AudioFailureCause::decoder), false,
                                         TransportFailureKind::dnsFailure);
        add("DNS failure with a decoder cause: blocked before service side", in,
            issue(Category::networkBlocked, Confirmation::distinctFailingTracks, u"t1"_qs));
    }
    {
        auto in = playingLoading();
        // The same order with a retryable load: the category stays networkBlocked, but the
        // confirmation changes to elapsed time.
        in.impairment = sourceImpairment(u"t1"_qs, sourceFailure(AudioFailureCause::httpStatus), true,
                                         TransportFailureKind::certificateInvalid);
        add("invalid certificate with an HTTP status cause: blocked before service side", in,
            issue(Category::networkBlocked, Confirmation::elapsedTime, u"t1"_qs));
    }
    {
        auto in = playingLoading();
        // Unavailable alone means service side, as in the rpc row above. The transport kind
        // explains why the call failed and therefore comes first.
        in.impairment = sourceImpairment(u"t1"_qs, rpc(ConnectCode::unavailable), true,
                                         TransportFailureKind::tlsHandshakeFailed);
        add("TLS handshake failure of an unavailable call: blocked before service side", in,
            issue(Category::networkBlocked, Confirmation::elapsedTime, u"t1"_qs));
    }
    {
        auto in = playingLoading();
        in.processing = PlaybackProcessingState::buffering;
        // The stall is recognised by its exception type, since the kind is left at other. It means
        // slow, but unlike a time-out on load it needs distinct tracks.
        in.impairment = sourceImpairment(u"t1"_qs, std::make_exception_ptr(PlaybackStalled(u"t1"_qs)), false);
        add("stalled playhead: slow by distinct tracks", in,
            issue(Category::networkSlow, Confirmation::distinctFailingTracks, u"t1"_qs));
    }
    {
        auto in = playingLoading();
        // With no usable kind or cause the assessment stays empty, without even the track id of
        // the impairment.
        in.impairment = sourceImpairment(u"t1"_qs, std::make_exception_ptr(std::runtime_error("odd")), false);
        add("an unknown failure: no kind", in, PlaybackIssueAssessment{});
    }
    {
        auto in = playingLoading();
        in.processing = PlaybackProcessingState::buffering;
        add("buffering without evidence: silent without cause", in, PlaybackIssueAssessment{});
    }
    return cases;
}

// Feeds the display rules one assessment at a time on virtual time.
struct RulesRig {
    ManualTime time;
    PlaybackIssueDisplayRules rules;
    // evaluate() returns the next rules instead of changing the current ones, so the result has to
    // be stored or the step is lost.
    void at(Duration offset, const std::optional<PlaybackIssueAssessment> &assessment)
    {
        rules = rules.evaluate(assessment, now(offset));
    }
    // The manual clock is not advanced in this rig, so each offset counts from the same start and
    // not from the previous step.
    MonotonicTime now(Duration offset) const { return MonotonicTime(time.monotonicNow() + offset); }
};

// The whole chain: inputs provider, display controller, manual clock, recorded log.
struct ControllerRig {
    // Members are destroyed in reverse order. The controller is declared last, so it goes before
    // the inputs, clock and log it was built with; keep it below them.
    InstalledLogger log;
    ManualTime time;
    PlaybackHealthInputsProvider inputs;
    std::unique_ptr<PlaybackIssueDisplayController> controller;

    ControllerRig()
    {
        // One ManualTime fills both time parameters, so a single advance() moves the clock
        // readings and fires the timers together. With two sources a deadline could fire while the
        // rules still read an earlier time.
        controller = std::make_unique<PlaybackIssueDisplayController>(
            inputs.inputs(), time, time, log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
    }

    // Spreads one set of inputs over the provider's separate setters, in the way the real sources
    // would report them. Between two calls the provider holds a mix of old and new facts. The
    // controller has reacted by the time this returns: tests read shown() right afterwards without
    // running any timers.
    void setInputs(const PlaybackHealthInputs &next)
    {
        inputs.setPlayerView({next.intent, next.processing, next.isAudible, next.buildError, next.isLoading});
        inputs.setImpairment(next.impairment);
        GatewayConnectionSnapshot snapshot;
        snapshot.state = next.gatewayState;
        snapshot.lastDisconnectCategory = next.disconnectCategory;
        inputs.setGateway(snapshot);
        inputs.setOutputStatus(next.outputStatus);
        inputs.setNextTrackCached(next.nextTrackCached);
        inputs.setInScheduleGap(next.inScheduleGap);
    }

    // Reduces the issue to its category, which hides details such as the cached flag. Tests about
    // those compare the whole state.
    std::optional<Category> shown() const
    {
        const auto &issue = controller->state().value().issue;
        return issue ? std::optional(issue->category()) : std::nullopt;
    }

    // Keeps only the controller's own tag, so lines from other components sharing the logger
    // cannot disturb counts and order.
    QStringList lines() const
    {
        QStringList out;
        for (const LogRecord &record : log.sink.records) {
            if (record.tag == PlaybackIssueDisplayController::kLogTag)
                out << record.message;
        }
        return out;
    }
};

// Retryable, so it is confirmed by time: the 12 s window of networkSlow applies. The timing tests
// below rest on this.
PlaybackHealthInputs slowNetwork(const QString &trackId = u"t1"_qs)
{
    auto in = playingLoading();
    in.impairment = sourceImpairment(trackId, timeoutFailure(), true, TransportFailureKind::timedOut);
    return in;
}

// Not retryable, so time never confirms it. A test has to call it with two different ids to get a
// banner.
PlaybackHealthInputs decoderFailure(const QString &trackId)
{
    auto in = playingLoading();
    in.impairment = sourceImpairment(trackId, sourceFailure(AudioFailureCause::decoder), false);
    return in;
}

} // namespace

// The first tests cover the pure functions, the later ones the controller and the watchers over
// time. Each test builds its own rig, clock included, so no test depends on the order or the
// outcome of another.
class TstPlaybackHealth : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Only an index goes through the QTest table. classifier() builds the list again and picks by
    // that index, so two calls of classifierCases() have to give the same rows in the same order.
    void classifier_data()
    {
        QTest::addColumn<int>("row");
        const auto cases = classifierCases();
        for (int i = 0; i < int(cases.size()); ++i)
            QTest::newRow(cases[i].name) << i;
    }

    void classifier()
    {
        QFETCH(int, row);
        const ClassifierCase c = classifierCases()[row];
        QCOMPARE(assessPlaybackHealth(c.inputs), c.assessment);
        QCOMPARE(classifyPlaybackStatus(c.inputs), c.note);
    }

    // The keys are asserted as literal text because they also end up in the log lines that other
    // tests compare. The cached flag takes part in equality, which lets a flip count as a new
    // state although the category stays.
    void categoryKeysAndWindows()
    {
        QCOMPARE(playbackIssueCategoryKey(Category::offlinePlayingFromCache), u"offline_playing_from_cache"_qs);
        QCOMPARE(playbackIssueCategoryKey(Category::serviceSideError), u"service_side_error"_qs);
        QCOMPARE(playbackIssueConfirmationFor(Category::networkSlow), Duration(12s));
        QCOMPARE(playbackIssueConfirmationFor(Category::storageUnavailable), Duration(60s));
        QVERIFY(PlaybackHealthIssue::offlinePlayingFromCache(true) != PlaybackHealthIssue::offlinePlayingFromCache(false));
        QCOMPARE(PlaybackHealthIssue::offlinePlayingFromCache(false).impact(), PlaybackImpact::atRisk);
        QCOMPARE(PlaybackHealthIssue::of(Category::networkSlow).impact(), PlaybackImpact::silent);
    }

    void twelveSecondsOfSlowNetworkShowAtTheDeadline()
    {
        ControllerRig rig;
        rig.setInputs(slowNetwork());
        QCOMPARE(rig.shown(), std::nullopt);
        // Setting the inputs already arms the timer for the end of the window, so confirmation
        // does not wait for another input to arrive.
        QVERIFY(rig.controller->deadlineArmed());
        rig.time.advance(11s);
        QCOMPARE(rig.shown(), std::nullopt);
        // The timer alone confirms it, with no new input.
        rig.time.advance(999ms);
        QCOMPARE(rig.shown(), std::nullopt);
        rig.time.advance(1ms);
        QCOMPARE(rig.shown(), Category::networkSlow);
        QCOMPARE(rig.lines(), QStringList{u"issue banner shown: network_slow"_qs});
        // Once the issue is displayed nothing is left to wait for, so no timer may stay behind.
        QVERIFY(!rig.controller->deadlineArmed());
    }

    void bufferingThenSlowCountsFromTheFirstSilentMoment()
    {
        ControllerRig rig;
        auto buffering = playingLoading();
        buffering.processing = PlaybackProcessingState::buffering;
        rig.setInputs(buffering);
        // The buffering has no known cause but already starts the silent spell. The slow evidence
        // arrives at 5 s, 6 s more make 11 s, and the banner comes at 12 s. Counted from the
        // evidence it would come only at 17 s.
        rig.time.advance(5s);
        rig.setInputs(slowNetwork());
        rig.time.advance(6s);
        QCOMPARE(rig.shown(), std::nullopt);
        rig.time.advance(1s);
        QCOMPARE(rig.shown(), Category::networkSlow);
    }

    void decoderFailuresNeedTwoDistinctTracks()
    {
        ControllerRig rig;
        rig.setInputs(decoderFailure(u"t1"_qs));
        rig.time.advance(10min);
        QCOMPARE(rig.shown(), std::nullopt);
        // No deadline exists for this kind of confirmation. An armed timer would wake the rules
        // without ever being able to confirm anything.
        QVERIFY(!rig.controller->deadlineArmed());
        // The same track again: still one failing track.
        rig.setInputs(decoderFailure(u"t1"_qs).withBuildError(rpc(ConnectCode::permissionDenied)));
        QCOMPARE(rig.shown(), std::nullopt);
        // The second distinct track completes the proof, so the banner shows at once with no
        // further time passing.
        rig.setInputs(decoderFailure(u"t2"_qs));
        QCOMPARE(rig.shown(), Category::serviceSideError);
    }

    void offlineCachePlayThenSilence()
    {
        ControllerRig rig;
        rig.setInputs(offline(audible()));
        // Cache play has a longer window than silence: nothing at 59 s, the banner at 60 s.
        rig.time.advance(59s);
        QCOMPARE(rig.shown(), std::nullopt);
        rig.time.advance(1s);
        QCOMPARE(rig.shown(), Category::offlinePlayingFromCache);
        // The music stops: the cache banner goes at once, the silent one comes 12 s later.
        rig.setInputs(offline(playingLoading()));
        QCOMPARE(rig.shown(), std::nullopt);
        rig.time.advance(11s);
        QCOMPARE(rig.shown(), std::nullopt);
        rig.time.advance(1s);
        QCOMPARE(rig.shown(), Category::offlineSilent);
        // The inner parentheses are needed: without them the preprocessor would take the commas
        // between the braces as separate QCOMPARE arguments.
        QCOMPARE(rig.lines(), (QStringList{u"issue banner shown: offline_playing_from_cache"_qs,
                                           u"issue banner hidden: offline_playing_from_cache"_qs,
                                           u"issue banner shown: offline_silent"_qs}));
    }

    void nextTrackCachedFlipChangesStateWithoutALine()
    {
        ControllerRig rig;
        rig.setInputs(offline(audible()));
        rig.time.advance(60s);
        auto cached = offline(audible());
        cached.nextTrackCached = true;
        rig.setInputs(cached);
        // Compares the whole issue, since shown() would give the same category before and after
        // the flip. The single log line is the one from the first display.
        QCOMPARE(rig.controller->state().value().issue, PlaybackHealthIssue::offlinePlayingFromCache(true));
        QCOMPARE(rig.lines().size(), 1);
    }

    // The route's report that its output went is the cause, seen: the notice comes with it, not
    // 12 s into the silence, and goes as soon as the player sounds again.
    void anOutputRouteFaultShowsAtOnceAndClearsWithTheMusic()
    {
        ControllerRig rig;
        rig.setInputs(audible());
        auto faulted = playingLoading();
        // Paused and idle, so nothing is waiting to play and the silence alone would raise
        // nothing. The notice has to come from the observed fault.
        faulted.intent = PlaybackIntent::paused;
        faulted.processing = PlaybackProcessingState::idle;
        faulted.impairment = AudioOutputImpairment{u"t1"_qs, AudioOutputImpairmentReason::routeFault};
        rig.setInputs(faulted);
        QCOMPARE(rig.shown(), Category::audioOutputMissing);
        rig.time.advance(3s);
        QCOMPARE(rig.shown(), Category::audioOutputMissing);
        rig.setInputs(audible());
        QCOMPARE(rig.shown(), std::nullopt);
        QCOMPARE(rig.lines(), (QStringList{u"issue banner shown: audio_output_missing"_qs,
                                           u"issue banner hidden: audio_output_missing"_qs}));
    }

    void oneHealthyMomentRestartsTheWindow()
    {
        ControllerRig rig;
        rig.setInputs(slowNetwork());
        rig.time.advance(10s);
        // One audible evaluation is enough to end the spell, even with no time passing. The new
        // window starts at 10 s, so nothing shows at 21 s and the banner comes at 22 s. Without
        // the restart it would have shown at 12 s.
        rig.setInputs(audible());
        rig.setInputs(slowNetwork());
        rig.time.advance(11s);
        QCOMPARE(rig.shown(), std::nullopt);
        rig.time.advance(1s);
        QCOMPARE(rig.shown(), Category::networkSlow);
    }

    void dismissalHidesForThirtyMinutes()
    {
        ControllerRig rig;
        rig.setInputs(slowNetwork());
        rig.time.advance(12s);
        QCOMPARE(rig.shown(), Category::networkSlow);
        rig.controller->dismiss(Category::networkSlow);
        QCOMPARE(rig.shown(), std::nullopt);
        QCOMPARE(rig.lines().last(), u"issue banner dismissed: network_slow"_qs);

        // Another category meanwhile shows normally.
        auto blocked = playingLoading();
        blocked.buildError = dnsFailure();
        rig.setInputs(blocked);
        rig.time.advance(12s);
        QCOMPARE(rig.shown(), Category::networkBlocked);
        // The slow network is back at second 24, long past its 12 s window, so only the dismissal
        // can be what hides it. The other category's banner has not lifted that.
        rig.setInputs(slowNetwork());
        QCOMPARE(rig.shown(), std::nullopt);
        // Dismissed at second 12: back at 30 min 12 s, not a millisecond earlier.
        rig.time.advance(30min - 12s - 1ms);
        QCOMPARE(rig.shown(), std::nullopt);
        rig.time.advance(1ms);
        QCOMPARE(rig.shown(), Category::networkSlow);
    }

    void dismissalSurvivesQuietSpellsAndReset()
    {
        ControllerRig rig;
        rig.setInputs(slowNetwork());
        rig.time.advance(12s);
        rig.controller->dismiss(Category::networkSlow);
        rig.setInputs(audible());
        // reset() forgets evidence but has to keep dismissals, or a hidden banner would return
        // early. The check comes 10 min 12 s after the dismissal, well inside the 30 min.
        rig.controller->reset();
        rig.time.advance(10min);
        rig.setInputs(slowNetwork());
        rig.time.advance(12s);
        QCOMPARE(rig.shown(), std::nullopt);
        QVERIFY(rig.controller->rules().isDismissed(Category::networkSlow, rig.time.monotonicNow()));

        PlaybackIssueDisplayRules rules;
        const MonotonicTime t0 = rig.time.monotonicNow();
        rules = rules.dismiss(Category::networkBlocked, t0);
        // Evaluating with nothing to assess must keep a dismissal that still runs. At exactly 30
        // min the entry has expired and is removed, so the list does not grow with old entries.
        QVERIFY(rules.evaluate(std::nullopt, t0 + 29min).isDismissed(Category::networkBlocked, t0 + 29min));
        QVERIFY(rules.evaluate(std::nullopt, t0 + 30min).dismissals.empty());
    }

    void notesOnlyWithoutAnAssessedIssue()
    {
        ControllerRig rig;
        auto gap = playingLoading();
        gap.inScheduleGap = true;
        rig.setInputs(gap);
        QCOMPARE(rig.controller->state().value().note, PlaybackStatusNote::outsideScheduledHours);

        auto noTracks = playingLoading();
        noTracks.processing = PlaybackProcessingState::idle;
        noTracks.buildError = std::make_exception_ptr(ChannelHasNoTracks(u"c1"_qs));
        rig.setInputs(noTracks);
        // Comparing the whole state proves two things at once: the note is present and no issue
        // stands beside it.
        QCOMPARE(rig.controller->state().value(), (PlaybackIssueDisplayState{std::nullopt, PlaybackStatusNote::channelHasNoTracks}));

        // Assessed but not yet confirmed: neither issue nor note.
        rig.setInputs(slowNetwork());
        QCOMPARE(rig.controller->state().value(), PlaybackIssueDisplayState{});
    }

    void retainedBuildErrorWhileThePlayerReloads()
    {
        ControllerRig rig;
        auto failed = playingLoading();
        failed.processing = PlaybackProcessingState::idle;
        failed.intent = PlaybackIntent::paused;
        failed.buildError = rpc(ConnectCode::unavailable);
        rig.setInputs(failed);
        // The clock is at 30 s when the reload begins. The next step replaces the failed view with
        // one that carries no error at all.
        rig.time.advance(30s);
        // The player reloads: no value, no error.
        PlaybackHealthInputs reloading;
        reloading.isLoading = true;
        rig.setInputs(reloading);
        // The error is no longer in the new inputs, so the assessment can only come from the one
        // the provider retained. Losing it here would end the spell and restart the window on each
        // reload.
        QCOMPARE(rig.controller->rules().assessedIssue, PlaybackHealthIssue::of(Category::serviceSideError));
        rig.time.advance(30s);
        QCOMPARE(rig.shown(), Category::serviceSideError);
        // A value again: the retained error is dropped.
        rig.setInputs(audible());
        QCOMPARE(rig.shown(), std::nullopt);
        // The same reloading view as before, but the audible value in between has cleared the
        // retained error, so nothing is assessed this time.
        rig.setInputs(reloading);
        QCOMPARE(rig.controller->rules().assessedIssue, std::nullopt);
    }

    void resetForgetsEvidenceWithoutAHiddenLine()
    {
        ControllerRig rig;
        rig.setInputs(slowNetwork());
        rig.time.advance(12s);
        rig.setInputs(PlaybackHealthInputs{});
        rig.setInputs(slowNetwork());
        rig.time.advance(12s);
        // Taken just before reset() so that the later comparison shows reset() itself adds no
        // line, although the banner disappears.
        const int before = rig.lines().size();
        rig.controller->reset();
        // The evaluation that follows sees the slow network anew: a fresh window.
        QCOMPARE(rig.shown(), std::nullopt);
        QCOMPARE(rig.lines().size(), before);
        rig.time.advance(12s);
        QCOMPARE(rig.shown(), Category::networkSlow);
        // This is the reset of the unique_ptr and destroys the controller; line-alike
        // controller->reset() above only clears its evidence. A pending timer left after
        // destruction would call into a dead object.
        rig.controller.reset();
        QCOMPARE(rig.time.pendingTimerCount(), 0);
    }

    void rulesKeepOfflineStartAcrossSilence()
    {
        RulesRig rig;
        const auto cache = PlaybackIssueAssessment{PlaybackHealthIssue::offlinePlayingFromCache(false),
                                                   Confirmation::elapsedTime, {}};
        rig.at(0s, cache);
        rig.at(30s, issue(Category::offlineSilent));
        // Going silent changes the issue but not the offline spell, so its start stays at 0 s
        // while the silence gets its own start at 30 s. The next deadline is then 30 s plus the 12
        // s window, at 42 s.
        QCOMPARE(rig.rules.offlineSince, rig.now(0s));
        QCOMPARE(rig.rules.silentSince, rig.now(30s));
        QCOMPARE(rig.rules.nextDeadline(rig.now(30s)), rig.now(42s));
        // Back to cache play: confirmed at once from the offline start.
        rig.at(61s, cache);
        QCOMPARE(rig.rules.displayed, PlaybackHealthIssue::offlinePlayingFromCache(false));
        QCOMPARE(rig.rules.silentSince, std::nullopt);
    }

    void nextTrackCachedFollowsTheFirstSuccessor()
    {
        CacheFixture cacheFx(100000);
        InstalledLogger log;
        QueueProjectionConsumerRegistry registry(log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        const auto projection = [&](qint64 generation, QStringList successors) {
            EffectiveQueueProjection p;
            p.generation = generation;
            p.currentTrackId = u"now"_qs;
            for (const QString &id : successors) {
                PlayerTrack track;
                track.id = id;
                p.successors << track;
            }
            return p;
        };
        // Installed before the watcher exists, so its first value has to come from looking at the
        // cache and the current projection, not from a change.
        cacheFx.install(u"next"_qs, 100);
        registry.publish(projection(1, {u"next"_qs}));

        // A cache not loaded yet: false whatever follows.
        QList<bool> reports;
        {
            // The null cache stands for one that is not loaded. This watcher adds nothing to
            // reports, as the final comparison shows, and its scope ends before the next
            // projection is published.
            NextTrackCachedWatcher unloaded(registry, nullptr, [&](bool cached) { reports << cached; });
            QVERIFY(!unloaded.value());
        }
        PlaybackHealthInputsProvider inputs;
        NextTrackCachedWatcher watcher(registry, cacheFx.cache, [&](bool cached) {
            reports << cached;
            inputs.setNextTrackCached(cached);
        });
        QVERIFY(watcher.value());
        QVERIFY(inputs.value().nextTrackCached);

        // The cached track is now second in line. Only the first successor counts, so the value
        // turns false although a later track could play.
        registry.publish(projection(2, {u"later"_qs, u"next"_qs}));
        QVERIFY(!watcher.value());
        // No new projection is published here: a change in the cache alone has to update the
        // watcher.
        cacheFx.install(u"later"_qs, 100);
        QVERIFY(watcher.value());
        registry.publish(projection(3, {}));
        QVERIFY(!watcher.value());
        // One entry per change: true when the second watcher starts, false for the uncached
        // successor, true after its install, false for the empty queue.
        QCOMPARE(reports, (QList<bool>{true, false, true, false}));
    }

    void scheduleGap()
    {
        DeviceSchedule schedule;
        schedule.enabled = true;
        schedule.timezone = u"Asia/Ho_Chi_Minh"_qs;
        // The times are minutes of the local day, 480 to 1080, so the slot runs from 08:00 to
        // 18:00 in the schedule's own timezone.
        schedule.entries = {ScheduleEntry{127, 8 * 60, 18 * 60, u"c1"_qs, {}}};
        // 2026-01-01 00:30 UTC is 07:30 in Ho Chi Minh City: before the slot.
        const UtcTime early = ManualTime::defaultStart() + 30min;
        QVERIFY(isInScheduleGap(schedule, early));
        // The early time plus 30 min is 08:00 local time. The first instant of the slot already
        // belongs to it.
        QVERIFY(!isInScheduleGap(schedule, early + 30min));
        // Followed minute by minute: the slot begins 30 min into the day (UTC).
        AppLifecycle lifecycle;
        ManualTime time;
        AppMinuteTick tick(time, lifecycle);
        PlaybackHealthInputsProvider inputs;
        std::optional<DeviceSchedule> current = schedule;
        // Moves the clock to 00:30:01 UTC by subtracting the time of day already passed. The
        // further steps lead to 00:59:01, still in the gap, and 01:00:01, just after the slot
        // opened at 08:00 local time.
        time.advance(30min - time.utcNow().time_since_epoch() % std::chrono::hours(24) + 1s);
        // The schedule is read through a callback, so a change to current goes unnoticed until the
        // next tick or recompute(). That is why the test calls recompute() after clearing it.
        ScheduleGapWatcher watcher(tick, [&] { return current; }, time, [&](bool gap) { inputs.setInScheduleGap(gap); });
        QVERIFY(inputs.value().inScheduleGap);
        time.advance(29min);
        QVERIFY(inputs.value().inScheduleGap);
        time.advance(1min);
        QVERIFY(!inputs.value().inScheduleGap);
        current.reset();
        watcher.recompute();
        QVERIFY(!watcher.value());

        // The early time is a gap under the valid schedule, so each false below comes from the
        // changed part alone. Without a usable schedule nothing counts as a gap, and real issues
        // are not suppressed.
        auto unknownZone = schedule;
        unknownZone.timezone = u"Mars/Olympus"_qs;
        QVERIFY(!isInScheduleGap(unknownZone, early));
        auto disabled = schedule;
        disabled.enabled = false;
        QVERIFY(!isInScheduleGap(disabled, early));
        QVERIFY(!isInScheduleGap(std::nullopt, early));
    }
};

QAVI_TEST_GUILESS_MAIN(TstPlaybackHealth)
#include "tst_playback_health.moc"
