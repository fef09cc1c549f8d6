/*
 * Replaces the gateway, player, station and schedule ports with in-memory versions that a test
 * steers through public fields and inspects afterwards. Where a call is logged, the entry is
 * written before any scripted wait or failure, so the logs count attempts and not successes. Flags
 * and answers are read when a call reaches them, which lets a test change them while a held call
 * is waiting. Only the player feeds commands back into what it reports; the station and the
 * schedule report whatever the test last stored in them.
 */
#pragma once

// Stand-ins for the service side of support sessions, scripted per test.

#include "core/async/promise.h"
#include "features/support/domain/support_session_gateway.h"

#include <map>
#include <vector>

namespace qavi::test {

inline UtcTime secondsAfterStart(UtcTime start, qint64 seconds)
{
    return start + std::chrono::seconds(seconds);
}

class FakeSupportGateway final : public SupportSessionGateway {
public:
    // Answers of get by session id; a missing id answers none.
    std::map<QString, SupportSession> sessions;
    // The phase and end reason that end answers with (the session comes from `sessions`).
    SupportSessionPhase endPhase = SupportSessionPhase::ended;
    // Copied over the stored session's own reason on every answer of end, so leaving it unset
    // clears a reason that the entry in `sessions` had.
    std::optional<SupportSessionEndReason> endAnswerReason;
    bool failGet = false;
    bool failEnd = false;
    // Number of publishResult calls still to fail. With 2, the first two calls throw and the third
    // one answers.
    int failPublishCount = 0;
    // While empty, respond throws, so a test that expects an answer has to fill it first.
    std::optional<SupportSession> respondAnswer;
    SupportSessionReconciliation reconciliation;
    // While set, get waits for it.
    std::optional<Promise<void>> holdGet;
    // While set, reconcile waits for it, then answers with `reconciliation` as it is then.
    std::optional<Promise<void>> holdReconcile;

    std::vector<QString> gets;
    std::vector<std::pair<SupportSessionEndReason, QString>> ends;
    std::vector<SupportCommandResult> published;
    struct Response {
        bool approve;
        SupportScopes scopes;
        QString sessionId;
    };
    std::vector<Response> responses;

    Task<std::optional<SupportSession>> get(QString sessionId) override
    {
        gets.push_back(sessionId);
        if (holdGet) {
            // The future is taken into a local before waiting, so the wait doesn't go through
            // `holdGet` again and a test may empty that field meanwhile.
            const auto wait = holdGet->future();
            co_await wait;
        }
        // Checked after the wait, so a test can hold a get, set this flag and then let the held
        // call fail.
        if (failGet)
            throw std::runtime_error("get failed");
        const auto it = sessions.find(sessionId);
        if (it == sessions.end())
            co_return std::nullopt;
        co_return std::optional<SupportSession>(it->second);   // a copy: co_return moves from lvalues
    }
    Task<SupportSession> respond(bool approve, SupportScopes scopes, QString sessionId) override
    {
        responses.push_back({approve, scopes, sessionId});
        if (!respondAnswer)
            throw std::runtime_error("respond failed");
        co_return SupportSession(*respondAnswer);
    }
    Task<SupportSession> end(SupportSessionEndReason reason, QString sessionId) override
    {
        ends.emplace_back(reason, sessionId);
        if (failEnd)
            throw std::runtime_error("end failed");
        // An id missing from `sessions` still gets an answer, a bare session on dev-1. The map
        // entry itself is never changed, so a later get reports the old phase until the test
        // updates the map.
        auto session = sessions.count(sessionId) ? sessions.at(sessionId) : SupportSession{sessionId, QStringLiteral("dev-1")};
        session.phase = endPhase;
        session.endReason = endAnswerReason;
        co_return session;
    }
    Task<SupportCommandResult> publishResult(SupportCommandResult result) override
    {
        // Logged before the failure check: with `failPublishCount` at 1, a result that is
        // published again after the failure appears twice in `published`.
        published.push_back(result);
        if (failPublishCount > 0) {
            --failPublishCount;
            throw std::runtime_error("publish failed");
        }
        co_return result;
    }
    Task<SupportSessionReconciliation> reconcile() override
    {
        if (holdReconcile) {
            const auto wait = holdReconcile->future();
            co_await wait;
        }
        co_return SupportSessionReconciliation(reconciliation);
    }
};

} // namespace qavi::test

#include "features/support/domain/support_playback_ports.h"

namespace qavi::test {

// A player that applies support commands to its own reading and records them.
class FakeSupportPlayer final : public SupportPlayerPort {
public:
    // Changed by successful channel and mode commands and by the two mark methods. Volume, play
    // and pause are only logged, so a test that needs a playing state sets it here itself.
    SupportPlayerReading reading;
    std::vector<QString> applied;
    // Kinds of commands ("channel", "mode", "volume", "play", "pause", "skip") that fail so many times.
    std::map<QString, int> failures;
    // While set, apply waits for it.
    std::optional<Promise<void>> hold;

    SupportPlayerReading read() const override { return reading; }
    Task<SupportPlaybackApplicationOutcome> apply(SupportPlaybackCommand command) override
    {
        // Turns the command into a line that tests can compare. Booleans print as 1 or 0, so loop
        // all without shuffle becomes "mode:1:0".
        const QString kind = std::visit(
            [](const auto &c) -> QString {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, SupportPlaybackSetChannel>)
                    return u"channel:" + c.channelId;
                else if constexpr (std::is_same_v<C, SupportPlaybackSetMode>)
                    return QStringLiteral("mode:%1:%2").arg(c.loopAll).arg(c.shuffle);
                else if constexpr (std::is_same_v<C, SupportPlaybackSetVolume>)
                    return QStringLiteral("volume:%1").arg(c.percent);
                else if constexpr (std::is_same_v<C, SupportPlaybackPlay>)
                    return QStringLiteral("play");
                else if constexpr (std::is_same_v<C, SupportPlaybackPause>)
                    return QStringLiteral("pause");
                else
                    return QStringLiteral("skip");
            },
            command);
        applied.push_back(kind);
        if (hold) {
            // To release a held call, move the promise out, empty `hold` and then fulfil the
            // promise; commands issued by the resumed code then find no hold.
            const auto wait = hold->future();
            co_await wait;
        }
        // The part before the first colon selects the failure counter: "volume:35" looks up
        // "volume". A kind that was never scripted gets a zero entry from the map and so goes
        // through.
        const QString family = kind.section(u':', 0, 0);
        if (failures[family] > 0) {
            --failures[family];
            // Returns before the reading is touched, so a rejected command leaves the old channel
            // and mode in place for the next attempt.
            co_return SupportPlaybackApplicationOutcome::rejected(SupportPlaybackApplicationReason::operationFailed);
        }
        if (const auto *set = std::get_if<SupportPlaybackSetChannel>(&command))
            reading.currentChannelId = set->channelId;
        if (const auto *mode = std::get_if<SupportPlaybackSetMode>(&command)) {
            reading.options.loopMode = mode->loopAll ? VenueLoopMode::all : VenueLoopMode::off;
            reading.options.shuffleEnabled = mode->shuffle;
        }
        co_return SupportPlaybackApplicationOutcome::applied();
    }
    void markManualChannelSource() override
    {
        // Takes the channel from the reading, so the channel command has to be applied before the
        // mark for the attribution to name the new channel.
        reading.attribution = {PlaybackSourceKind::manualChannel, reading.currentChannelId, std::nullopt};
        applied.push_back(QStringLiteral("mark:manual"));
    }
    void markScheduleChannelSource(const QString &channelId, const QString &entryKey) override
    {
        reading.attribution = {PlaybackSourceKind::scheduleChannel, channelId, entryKey};
        applied.push_back(u"mark:schedule:" + entryKey);
    }
    Task<> drain() override
    {
        applied.push_back(QStringLiteral("drain"));
        co_return;
    }
};

class FakeSupportStation final : public SupportStationPort {
public:
    SupportStationReading reading;
    std::vector<QString> played;
    bool reject = false;

    SupportStationReading read() const override { return reading; }
    Task<SupportPlaybackApplicationOutcome> playForSupport(QString stationId) override
    {
        // Logged even when `reject` is set, which lets a test count the retries by the size of
        // `played`.
        played.push_back(stationId);
        if (reject)
            co_return SupportPlaybackApplicationOutcome::rejected(SupportPlaybackApplicationReason::sourceUnavailable);
        co_return SupportPlaybackApplicationOutcome::applied();
    }
    Task<> drainOperations() override { co_return; }
};

class FakeSupportSchedule final : public SupportSchedulePort {
public:
    std::optional<DeviceSchedule> schedule;
    int refreshes = 0;

    Task<> refresh() override
    {
        // Only counts. `schedule` stays as the test set it, so a refresh never switches the
        // schedule on or off.
        ++refreshes;
        co_return;
    }
    std::optional<DeviceSchedule> current() const override { return schedule; }
};

} // namespace qavi::test
