/*
 * Drives a host coordinator through usage-mode changes, zone counts, player selection, play and
 * pause, and the exit question, using scripted runtimes and a fake account service. Building a
 * ModeRig commits a manifest, binds outputs, starts the runtimes and signs in, so a test begins on
 * a running host and compares with the generation it reads first. Location reads go through
 * HeldLocationReads, which can keep one answer back while the test changes something else. Results
 * are read from the manifest generation, the published snapshot, the scripts' journals and the
 * session's authorization. A slot ending in _data supplies the rows for the test of the same name.
 */
#include "host_coordinator_rig.h"

#include "../host_test_support.h"
#include "core/async/promise.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using test::FakeAccountService;
using test::HostRig;

namespace {

const QString kZone = QStringLiteral("zone-1");
// The rig hands outputs out by position, so device-a plays on the desk and device-b on the patio.
const QString kDesk = QStringLiteral("pulse/alsa_output.desk");
const QString kPatio = QStringLiteral("pulse/alsa_output.patio");
const QString kA = QStringLiteral("device-a");
const QString kB = QStringLiteral("device-b");

// The account side with the answers of its location reads held back until the test lets them
// through, as a slow service would deliver them.
class HeldLocationReads final : public HostSetupAccounts {
public:
    // Only a reference is kept, so the wrapped accounts must outlive this object.
    explicit HeldLocationReads(HostSetupAccounts &inner) : m_inner(inner) {}

    // This override and those down to revokeDevice forward unchanged; readLocations is the one
    // that can delay.
    std::optional<HostSetupAccountSession> session(const QString &authorizationId,
                                                   const std::optional<QString> &challengeId) const override
    {
        return m_inner.session(authorizationId, challengeId);
    }
    std::optional<QString> customerName() const override { return m_inner.customerName(); }
    Task<> withAccountRefresh(QString authorizationId, std::function<Task<>(QString)> call) override
    {
        return m_inner.withAccountRefresh(std::move(authorizationId), std::move(call));
    }
    Task<ProvisioningCompletion> finalizePairing(QString challengeId, QString computerName) override
    {
        return m_inner.finalizePairing(std::move(challengeId), std::move(computerName));
    }
    void wipePairingSessions() override { m_inner.wipePairingSessions(); }
    std::optional<HostAuthorization> authorization() const override { return m_inner.authorization(); }
    void replaceAuthorization(HostAuthorization authorization) override
    {
        m_inner.replaceAuthorization(std::move(authorization));
    }
    std::shared_ptr<const void> signedInSession() const override { return m_inner.signedInSession(); }
    Task<QString> revokeDevice(QString authorizationId, QString deviceId) override
    {
        return m_inner.revokeDevice(std::move(authorizationId), std::move(deviceId));
    }

    // The service is asked at once; its answer reaches the coordinator once `hold` is let through.
    Task<QList<HostLocationOption>> readLocations(QString authorizationId) override
    {
        // Taking the hold empties nextHold, so one hold delays one read. It happens before the
        // first suspension, so a read started meanwhile finds no hold and goes straight through.
        std::shared_ptr<Promise<void>> hold = std::exchange(nextHold, nullptr);
        // Asked before waiting on the hold, so the answer carries the counts of this moment and
        // not those at release.
        Task<QList<HostLocationOption>> reading = m_inner.readLocations(std::move(authorizationId));
        std::optional<QList<HostLocationOption>> answer;
        // A coroutine may not co_await inside a catch handler, so the failure is stored here and
        // rethrown after the hold. Failures are thereby delayed just as answers are.
        std::exception_ptr failure;
        try {
            answer = co_await std::move(reading);
        } catch (...) {
            failure = std::current_exception();
        }
        // Counted before the hold and for failures too, so a test can tell that the service has
        // answered while the coordinator is still waiting.
        ++answered;
        if (hold)
            co_await hold->future();
        if (failure)
            std::rethrow_exception(failure);
        co_return *answer;
    }

    // Set by a test just before the read it wants delayed; null lets reads through at once.
    std::shared_ptr<Promise<void>> nextHold;
    int answered = 0;

private:
    HostSetupAccounts &m_inner;
};

// A signed-in host whose roster holds players in the service's "zone-1" on their own outputs,
// running on scripted runtimes.
struct ModeRig : HostRig {
    // Captures the log records that quotaWarningLogged() searches.
    test::InstalledLogger log;
    // Wraps the base rig's accounts, which are constructed before this member.
    HeldLocationReads held{accounts};
    HostAuthorization authorization;
    QStringList exitNames;
    int exitQuestions = 0;
    // When set, the exit confirmation waits for it; when null, the confirmation completes at once.
    std::shared_ptr<Promise<void>> exitAnswer;

    // Takes at most two devices, because the list of outputs below has two entries and is indexed
    // by device position.
    explicit ModeRig(QStringList devices = {kA, kB}, UsageMode mode = UsageMode::multi)
    {
        // This and confirmExit are set before startProcess() creates the coordinator's
        // surroundings, so both are in place from its start.
        accountsInFront = &held;
        confirmExit = [this](QStringList names) -> Task<> {
            ++exitQuestions;
            exitNames = names;
            // The local copy keeps the promise alive during the wait even if the member is
            // replaced.
            if (auto answer = exitAnswer)
                co_await answer->future();
        };
        // The final 1 is the device count the service starts with. The snapshot later shows it as
        // 1 beside the 4, in the opposite order.
        accountService.zones.push_back(
            {kZone, QStringLiteral("Sảnh chính"), accountService.branches.front().id, 4, 1});
        HostCoordinator &coordinator = startProcess();
        const QString host = hostId();
        std::vector<DeviceRuntimeDescriptor> descriptors;
        for (const QString &id : devices)
            descriptors.push_back(HostRig::descriptor(host, id));
        HostManifestChange change;
        change.descriptors = descriptors;
        change.usageMode = mode;
        test::await(coordinator.commitManifest(change));
        const QStringList outputs{kDesk, kPatio};
        // Bound after the manifest names the devices and before their runtimes start.
        for (int index = 0; index < devices.size(); ++index)
            bind(devices.at(index), outputs.at(index));
        test::await(coordinator.startPresentRuntimes(presentGenerations()));
        authorization = signIn();
    }
    // Runs before this struct's own members are destroyed. The process lives in the base, so
    // without the reset it would outlast the accounts wrapper it was given and the log.
    ~ModeRig() { process.reset(); }

    std::int64_t generation() { return coordinator().controller()->manifest().generation(); }

    // The lists built and runtimes run in parallel: the position of an id in the first is the
    // position of its runtime in the second. The device must have been built, and the first match
    // is the one returned.
    test::RuntimeScript &scriptOf(const QString &deviceId)
    {
        const auto &built = process->runtimes.built;
        const auto found = std::find(built.begin(), built.end(), deviceId);
        return *process->runtimes.runtimes.at(size_t(found - built.begin())).script;
    }

    // Reads the count from the session's authorization rather than from the snapshot. The host
    // must be signed in and the zone among its locations, since neither lookup is checked.
    std::int64_t registeredInZone()
    {
        return sessions.currentAuthorization()->location(kZone)->registeredCount;
    }

    // Waits until the service has answered `count` location reads in all.
    void waitForAnswers(int count)
    {
        QVERIFY(QTest::qWaitFor([this, count] { return held.answered >= count; }, 5000));
    }

    bool quotaWarningLogged() const
    {
        return std::any_of(log.sink.records.begin(), log.sink.records.end(), [](const LogRecord &record) {
            return record.tag == u"playback_host.quota" && record.message == u"Could not refresh the zone device counts";
        });
    }
};

// Turns the failure text into one table column: a task that completes gives "ok", and one that
// throws gives its description.
QString outcomeOf(Task<> &&task)
{
    const QString failure = test::failureOf(std::move(task));
    return failure == u"<no failure>" ? QStringLiteral("ok") : failure;
}

// What happens between the service answering a held refresh and that answer reaching the
// coordinator.
enum class Overtaking { none, newerRefresh, countAdjustment, anotherSignIn };

// The state device-a is put in before the exit is requested.
enum class PlayerState { playing, paused, loading, failed, stopped };

} // namespace

// Lets these enums be used as test data columns. The macro has to stand at global scope, hence
// after the namespace closes.
Q_DECLARE_METATYPE(UsageMode)
Q_DECLARE_METATYPE(Overtaking)
Q_DECLARE_METATYPE(PlayerState)

// One player or several, the zones' counts, which player is shown, play and pause from the list,
// and who is named when the host exits.
class TestHostModeAndQuotas : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void changingTheUsageMode_data()
    {
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<UsageMode>("from");
        QTest::addColumn<UsageMode>("to");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("outcome");
        const QStringList two{kA, kB};
        const QStringList one{kA};
        // Single mode is refused while the manifest holds two players; with one player, the next
        // row, it is accepted.
        QTest::newRow("several with two players → one") << two << UsageMode::multi << UsageMode::single << true
                                                        << "HostPresentationFailure(unsupported)";
        QTest::newRow("several with one player → one") << one << UsageMode::multi << UsageMode::single << true << "ok";
        QTest::newRow("one → several") << one << UsageMode::single << UsageMode::multi << true << "ok";
        QTest::newRow("the same mode again") << two << UsageMode::multi << UsageMode::multi << true << "ok";
        QTest::newRow("not signed in") << one << UsageMode::multi << UsageMode::single << false
                                       << "HostPresentationFailure(authenticationDenied)";
    }
    void changingTheUsageMode()
    {
        QFETCH(QStringList, devices);
        QFETCH(UsageMode, from);
        QFETCH(UsageMode, to);
        QFETCH(bool, signedIn);
        QFETCH(QString, outcome);
        ModeRig rig(devices, from);
        const std::int64_t before = rig.generation();
        // A listing taken beforehand, so a refused change can be shown to leave no new file
        // behind.
        const QStringList files = test::filesBelow(rig.dir.path());
        // The rig is signed in for every row. The "not signed in" row differs only in passing an
        // account id that does not match the session.
        const QString authorizationId = signedIn ? rig.authorization.authorizationId : QStringLiteral("account-0");

        QCOMPARE(outcomeOf(rig.coordinator().changeUsageMode(authorizationId, to)), outcome);

        if (outcome == u"ok") {
            // Every change writes a generation, even to the same mode.
            QCOMPARE(rig.generation(), before + 1);
            QCOMPARE(rig.manifestFile(before + 1).usageMode(), to);
            QCOMPARE(rig.coordinator().snapshot().usageMode(), to);
        } else {
            // A refusal must leave all three untouched: the generation, the files on disk and the
            // published mode.
            QCOMPARE(rig.generation(), before);
            QCOMPARE(test::filesBelow(rig.dir.path()), files);
            QCOMPARE(rig.coordinator().snapshot().usageMode(), from);
        }
    }

    void theSnapshotCountsTheZonesOfTheRoster()
    {
        ModeRig rig;
        // The service's other zone has no player of this host and is left out.
        QCOMPARE(rig.coordinator().snapshot().zoneQuotas(),
                 (QList<HostZoneQuota>{{QStringLiteral("Sảnh chính"), QStringLiteral("Chi nhánh 1"), 1, 4}}));
        // The counts that came with the sign-in are already fresh; no separate refresh is needed.
        QVERIFY(!rig.coordinator().snapshot().zoneQuotasStale());
    }

    void aRefreshOnlyCountsWhileItIsCurrent_data()
    {
        QTest::addColumn<Overtaking>("overtaking");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("stale");
        QTest::addColumn<int>("registered");
        // The service counts 3 when the held refresh asks it; a newer refresh sees 2.
        QTest::newRow("succeeds") << Overtaking::none << false << false << 3;
        // The count stays at the 1 from the sign-in, because the 3 never arrives.
        QTest::newRow("fails: the last counts stay, marked stale") << Overtaking::none << true << true << 1;
        QTest::newRow("fails after a newer refresh started") << Overtaking::newerRefresh << true << false << 2;
        QTest::newRow("succeeds after a newer refresh started") << Overtaking::newerRefresh << false << false << 2;
        // The adjustment turns the known 1 into 0. The held answer of 3 was read before that, so
        // it is dropped rather than written over the 0.
        QTest::newRow("succeeds after a count adjustment") << Overtaking::countAdjustment << false << false << 0;
        QTest::newRow("fails after a count adjustment") << Overtaking::countAdjustment << true << false << 0;
        // The new sign-in reads the count itself and finds 2; the held 3 belongs to the earlier
        // session.
        QTest::newRow("succeeds after another sign-in") << Overtaking::anotherSignIn << false << false << 2;
    }
    void aRefreshOnlyCountsWhileItIsCurrent()
    {
        QFETCH(Overtaking, overtaking);
        QFETCH(bool, fails);
        QFETCH(bool, stale);
        QFETCH(int, registered);
        ModeRig rig;
        auto &zone = rig.accountService.zones.back();
        // The held refresh is asked while this is 3. It becomes 2 once the answer is in, so the
        // final count shows which read won.
        zone.devices = 3;
        // The error is scripted for one reply only, and the held refresh asks first, so a newer
        // refresh or sign-in gets a normal answer.
        if (fails)
            rig.accountService.scriptNext(FakeAccountService::kListZonesPath,
                                          test::FakeReply::error(ConnectCode::internal, QStringLiteral("zones down")));
        auto hold = std::make_shared<Promise<void>>();
        rig.held.nextHold = hold;
        // Adds one for each published snapshot marked stale. It catches a mark that showed briefly
        // and was gone again before the final check.
        int staleSnapshots = 0;
        connect(&rig.coordinator(), &HostCoordinator::changes, this,
                [&staleSnapshots](const HostPresentationSnapshot &snapshot) { staleSnapshots += snapshot.zoneQuotasStale(); });

        // The refresh runs without being awaited here; it has to be under way while the overtaking
        // step happens.
        Task<> held = rig.coordinator().refreshZoneQuotas();
        rig.waitForAnswers(1);
        zone.devices = 2;
        switch (overtaking) {
        case Overtaking::none:
            break;
        case Overtaking::newerRefresh:
            // The hold is already used up by the first refresh, so this one finishes before the
            // old answer is released.
            test::await(rig.coordinator().refreshZoneQuotas());
            break;
        case Overtaking::countAdjustment:
            rig.coordinator().adjustRetainedLocationCount(kZone, -1);
            break;
        case Overtaking::anotherSignIn:
            rig.signIn();
            break;
        }
        // Released only now, so the held answer arrives last and has every chance to overwrite
        // newer counts.
        hold->setValue();
        test::await(std::move(held));

        QCOMPARE(rig.coordinator().snapshot().zoneQuotasStale(), stale);
        QCOMPARE(staleSnapshots > 0, stale);
        QCOMPARE(rig.registeredInZone(), registered);
        // A failed read is logged even when its result no longer matters, as in the rows with a
        // newer refresh or an adjustment.
        QCOMPARE(rig.quotaWarningLogged(), fails);
    }

    void aSuccessfulRefreshClearsTheStaleMark()
    {
        ModeRig rig;
        // Scripts one failure, so the second refresh below reaches the ordinary zone list.
        rig.accountService.scriptNext(FakeAccountService::kListZonesPath,
                                      test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("later")));
        test::await(rig.coordinator().refreshZoneQuotas());
        QVERIFY(rig.coordinator().snapshot().zoneQuotasStale());
        rig.accountService.zones.back().devices = 2;
        test::await(rig.coordinator().refreshZoneQuotas());
        QVERIFY(!rig.coordinator().snapshot().zoneQuotasStale());
        // Also shows that the new counts are taken over, 2 in place of 1, and not merely that the
        // mark is cleared.
        QCOMPARE(rig.coordinator().snapshot().zoneQuotas().front().registered, 2);
    }

    void adjustingACountNeverGoesBelowZero_data()
    {
        QTest::addColumn<int>("registered");
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("after");
        // Minus one from zero stays at zero instead of becoming -1.
        QTest::newRow("0 − 1") << 0 << -1 << 0;
        QTest::newRow("2 − 1") << 2 << -1 << 1;
        QTest::newRow("0 + 1") << 0 << 1 << 1;
    }
    void adjustingACountNeverGoesBelowZero()
    {
        QFETCH(int, registered);
        QFETCH(int, delta);
        QFETCH(int, after);
        ModeRig rig;
        HostAuthorization authorization = *rig.sessions.currentAuthorization();
        // Every location gets the same starting count, so a change to the wrong zone would show up
        // in the loop at the end.
        for (HostLocationOption &option : authorization.locations)
            option.registeredCount = registered;
        rig.sessions.replaceAuthorization(authorization);

        rig.coordinator().adjustRetainedLocationCount(kZone, delta);

        const HostAuthorization adjusted = *rig.sessions.currentAuthorization();
        for (const HostLocationOption &option : adjusted.locations)
            QCOMPARE(option.registeredCount, option.zoneId == kZone ? after : registered);
    }

    void selectingAPlayer_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("written");
        QTest::newRow("another player") << kB << 1;
        // The rig starts with device-a selected, so choosing it again writes no generation.
        QTest::newRow("the selected player") << kA << 0;
    }
    void selectingAPlayer()
    {
        QFETCH(QString, device);
        QFETCH(int, written);
        ModeRig rig;
        const std::int64_t before = rig.generation();
        // Drops what starting the rig may have recorded, leaving only this selection to compare.
        rig.mediaSelections.clear();

        test::await(rig.coordinator().selectDeviceView(device));

        QCOMPARE(rig.generation(), before + written);
        QCOMPARE(rig.coordinator().controller()->manifest().selectedDeviceId(), device);
        QCOMPARE(rig.coordinator().snapshot().selectedDeviceId(), device);
        // The system media controls act on it either way.
        QCOMPARE(rig.mediaSelections, (std::vector<std::optional<QString>>{device}));
    }

    void selectionsRunInCallOrderAndAFailureStopsNone()
    {
        ModeRig rig;
        rig.mediaSelections.clear();
        const std::int64_t before = rig.generation();
        // All three are started before any is awaited, and then awaited in reverse. The order of
        // the results can therefore come only from the order of the calls.
        Task<> first = rig.coordinator().selectDeviceView(kB);
        Task<> unknown = rig.coordinator().selectDeviceView(QStringLiteral("device-gone"));
        Task<> last = rig.coordinator().selectDeviceView(kA);
        QCOMPARE(outcomeOf(std::move(last)), QStringLiteral("ok"));
        QCOMPARE(outcomeOf(std::move(unknown)), QStringLiteral("HostPresentationFailure(unknown)"));
        QCOMPARE(outcomeOf(std::move(first)), QStringLiteral("ok"));
        QCOMPARE(rig.mediaSelections, (std::vector<std::optional<QString>>{kB, kA}));
        // Two writes: device-b, then device-a, which is a real change again because device-b was
        // selected in between. The unknown device writes nothing and reaches no media controls.
        QCOMPARE(rig.generation(), before + 2);
        QCOMPARE(rig.coordinator().controller()->manifest().selectedDeviceId(), kA);
    }

    void aPlayerPendingRemovalIsNeitherSelectedNorToggled()
    {
        ModeRig rig;
        HostManifestChange change;
        // Both players stay in the manifest, so the refusals come from the pending removal and not
        // from a missing device.
        change.descriptors = {HostRig::descriptor(rig.hostId(), kA), HostRig::descriptor(rig.hostId(), kB)};
        change.usageMode = UsageMode::multi;
        change.pendingRemovalDeviceId = kB;
        test::await(rig.coordinator().commitManifest(change));
        QCOMPARE(outcomeOf(rig.coordinator().selectDeviceView(kB)),
                 QStringLiteral("HostPresentationFailure(recoveryRequired)"));
        QCOMPARE(outcomeOf(rig.coordinator().togglePlayback(kB)),
                 QStringLiteral("HostPresentationFailure(recoveryRequired)"));
        // The refusal comes before the runtime is asked, so playback is not touched.
        QVERIFY(!rig.scriptOf(kB).journal.contains(QStringLiteral("togglePlay")));
    }

    void togglingPlayback_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("a ready player") << kA << false << "ok";
        QTest::newRow("a stopped player") << kA << true << "HostPresentationFailure(unknown)";
        QTest::newRow("no such player") << QStringLiteral("device-gone") << false << "HostPresentationFailure(unknown)";
    }
    void togglingPlayback()
    {
        QFETCH(QString, device);
        QFETCH(bool, stopped);
        QFETCH(QString, outcome);
        ModeRig rig;
        // The player remains in the roster's manifest but its runtime is down, which gives the
        // same failure as an unknown id.
        if (stopped)
            test::await(rig.process->roster->shutdownDevice(kA));
        int published = 0;
        // Connected after the shutdown, so snapshots published by it are not counted.
        connect(&rig.coordinator(), &HostCoordinator::changes, this, [&published] { ++published; });

        QCOMPARE(outcomeOf(rig.coordinator().togglePlayback(device)), outcome);

        const bool toggled = outcome == u"ok";
        // Read from device-a in every row: a request for an unknown device must not reach another
        // player either.
        QCOMPARE(rig.scriptOf(kA).journal.count(QStringLiteral("togglePlay")), toggled ? 1 : 0);
        QCOMPARE(rig.scriptOf(kA).playing, toggled);
        QCOMPARE(published, toggled ? 1 : 0);
    }

    void theExitNamesOnlyPlayersThatPlay_data()
    {
        QTest::addColumn<PlayerState>("state");
        QTest::addColumn<QStringList>("named");
        // The confirmation receives these display texts, not bare device ids.
        const QString a = u"Loa " + kA;
        const QString b = u"Loa " + kB;
        QTest::newRow("playing") << PlayerState::playing << QStringList{a, b};
        QTest::newRow("paused") << PlayerState::paused << QStringList{b};
        QTest::newRow("loading") << PlayerState::loading << QStringList{b};
        QTest::newRow("failed") << PlayerState::failed << QStringList{b};
        QTest::newRow("runtime not ready") << PlayerState::stopped << QStringList{b};
    }
    void theExitNamesOnlyPlayersThatPlay()
    {
        QFETCH(PlayerState, state);
        QFETCH(QStringList, named);
        ModeRig rig;
        // Device-b plays in every row, so the list is never empty and a wrong entry can come only
        // from device-a.
        rig.scriptOf(kB).playing = true;
        test::RuntimeScript &a = rig.scriptOf(kA);
        // Stays true for loading, failed and stopped, so those rows prove that the playing flag
        // alone does not get a player named.
        a.playing = state != PlayerState::paused;
        a.loading = state == PlayerState::loading;
        a.failed = state == PlayerState::failed;
        if (state == PlayerState::stopped)
            test::await(rig.process->roster->shutdownDevice(kA));

        test::await(rig.coordinator().requestExit());

        QCOMPARE(rig.exitQuestions, 1);
        QCOMPARE(rig.exitNames, named);
    }

    void theExitCompletesWhenTheConfirmationDoes()
    {
        ModeRig rig;
        rig.exitAnswer = std::make_shared<Promise<void>>();
        bool done = false;
        // The task and the flag are passed as parameters, not captured. The closure is a temporary
        // that is gone after this statement, while parameters live in the coroutine's frame until
        // it ends.
        auto watcher = [](Task<> exit, bool &done) -> Task<> {
            co_await std::move(exit);
            done = true;
        }(rig.coordinator().requestExit(), done);
        QCOMPARE(rig.exitQuestions, 1);
        // Nobody plays, yet the question is still asked, with an empty list.
        QCOMPARE(rig.exitNames, QStringList());
        QVERIFY(!done);
        rig.exitAnswer->setValue();
        QVERIFY(QTest::qWaitFor([&done] { return done; }, 1000));
    }
};

// The test class has Q_OBJECT in a source file, so its moc output must be included after it.
QAVI_TEST_GUILESS_MAIN(TestHostModeAndQuotas)
#include "tst_host_mode_and_quotas.moc"
