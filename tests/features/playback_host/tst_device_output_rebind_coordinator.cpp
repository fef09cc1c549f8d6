// Moving a device to another output, on a scripted engine, admission and route adapters over the
// real routing store and the real binding files in a temporary folder.
#include "core/async/promise.h"
#include "core/storage/file_error.h"
#include "features/playback_host/host_test_support.h"
#include "features/playback_host/routing/device_output_rebind_coordinator.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "features/playback_host/runtime/device_runtime_handles.h"
#include "features/playback_host/storage/host_file_io.h"
#include "features/player/data/audio/output_route_adapter.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;

// The status is a column type of the data table below, and Qt Test stores column values by their
// meta type. The macro specializes one of Qt's templates, so it stands outside the anonymous
// namespace.
Q_DECLARE_METATYPE(qavi::DeviceOutputRebindStatus)

namespace {

// The id's text shows up in the journal: a device given up as faulted leaves the entry
// "fault:dev".
const PlaybackHostDeviceId kDevice = PlaybackHostDeviceId::parse(QStringLiteral("dev"));

EndpointId ep(const char *id)
{
    return EndpointId::parse(QString::fromLatin1(id));
}

EndpointAvailability present(const char *id)
{
    return {ep(id), EndpointPresence::present};
}

// "candidate" for an adapter pinned to a verified request, "active" for one following the route.
class ScriptedRouteAdapter final : public OutputRouteAdapter {
public:
    // The journal is held by reference and belongs to the scripted engine, so adapters, admission
    // and engine write into one list and their order relative to each other can be checked.
    ScriptedRouteAdapter(QString name, QStringList &journal) : name(std::move(name)), m_journal(journal) {}
    Task<> setSource(AudioPlayer &, AudioSource, RouteRole) override { co_return; }
    bool crossfadeQualified() const override { return true; }
    void forgetPlayer(const AudioPlayer &) override {}
    EventStream<OutputRouteFault> faults() const override { return m_faults.stream(); }
    EventStream<bool> qualificationChanges() const override { return m_qualification.stream(); }
    // Only the first call is journalled. The expected journals therefore name each adapter's
    // disposal once, even if it is asked for again.
    Task<> dispose() override
    {
        if (!m_disposed)
            m_journal << u"adapter disposed:" + name;
        m_disposed = true;
        co_return;
    }

    const QString name;

private:
    QStringList &m_journal;
    Broadcast<OutputRouteFault> m_faults;
    Broadcast<bool> m_qualification;
    bool m_disposed = false;
};

class ScriptedAdmission final : public DeviceRuntimeOutputRebindAdmission {
public:
    explicit ScriptedAdmission(QStringList &journal) : m_journal(journal) {}
    // The entry is written before the throw, so a drain that fails still shows "close admission"
    // in the journal, with no "dispose current" after it.
    Task<> closeAndDrainForOutputRebind() override
    {
        m_journal << QStringLiteral("close admission");
        if (drainFails)
            throw StateError(QStringLiteral("the Device playback did not drain"));
        co_return;
    }
    void reopenAfterOutputRebind() override { m_journal << QStringLiteral("reopen admission"); }

    bool drainFails = false;

private:
    QStringList &m_journal;
};

// The engine facade: every step is journalled; the test scripts failures and what happens while
// an engine qualifies.
class ScriptedRebindEngine final : public DeviceOutputRebindEngine {
public:
    // The defaults describe a move that succeeds. Each field is read when its step runs, so a test
    // can set it after the Fixture is built, as long as it does so before starting the move.
    struct Script {
        bool releaseIncomplete = false;
        bool candidateBuildFails = false;
        bool candidateQualificationFails = false;
        bool rebuiltQualificationFails = false;
        // Runs while the candidate engine qualifies.
        std::function<void()> duringCandidateQualification;
        // Holds the candidate's qualification until the test completes it.
        std::optional<Promise<void>> holdCandidateQualification;
    };

    class Engine final : public PausedEngine {
    public:
        Engine(ScriptedRebindEngine &owner, QString name) : m_owner(owner), name(std::move(name)) {}
        // The steps run in a fixed order: journal entry, hook, hold, then the scripted failure.
        // The hook changes the store while the engine itself still qualifies, so with no failure
        // flag set, a recovery can only come from what the coordinator sees in the store.
        Task<> qualifyRoutedOutput() override
        {
            m_owner.journal << u"qualify:" + name;
            const bool candidate = name == u"candidate";
            if (candidate && m_owner.script.duringCandidateQualification)
                m_owner.script.duringCandidateQualification();
            // Without a hold nothing here suspends, and the test relies on that: it asks for the
            // move's success right after starting it, without waiting.
            if (candidate && m_owner.script.holdCandidateQualification) {
                auto held = m_owner.script.holdCandidateQualification->future();
                co_await held;
            }
            // The name picks the flag: "candidate" reads the candidate's, and "active", the old
            // output's rebuilt engine, reads the other. Setting both makes the recovery fail as
            // well.
            if (candidate ? m_owner.script.candidateQualificationFails : m_owner.script.rebuiltQualificationFails)
                throw StateError(QStringLiteral("selected and standby routes were not independently acknowledged"));
        }
        Task<> dispose() override
        {
            m_owner.journal << u"dispose:" + name;
            co_return;
        }

    private:
        ScriptedRebindEngine &m_owner;

    public:
        const QString name;
    };

    Task<> disposeCurrentAfterAdmissionClosed() override
    {
        journal << QStringLiteral("dispose current");
        if (script.releaseIncomplete)
            throw StateError(QStringLiteral("the old Device audio engine did not fully release"));
        co_return;
    }
    // The engine takes its name from the adapter, so one name runs through "build:", "qualify:"
    // and "promote:". The downcast holds because the Fixture's factory makes nothing but
    // ScriptedRouteAdapter. The engine does not keep the adapter, and its dispose() does not touch
    // it, so "adapter disposed:" records a separate call.
    Task<std::unique_ptr<PausedEngine>> buildPausedEngine(std::shared_ptr<OutputRouteAdapter> adapter) override
    {
        const QString name = static_cast<ScriptedRouteAdapter &>(*adapter).name;
        journal << u"build:" + name;
        if (name == u"candidate" && script.candidateBuildFails)
            throw StateError(QStringLiteral("the Device cannot build a routed replacement"));
        co_return std::make_unique<Engine>(*this, name);
    }
    // Ownership of the engine arrives here and ends with the call. No "dispose:" entry follows,
    // since destroying an Engine does not run its dispose().
    void promotePausedEngine(std::unique_ptr<PausedEngine> engine) override
    {
        journal << u"promote:" + static_cast<Engine &>(*engine).name;
    }
    void faultOutputRebind(const PlaybackHostDeviceId &deviceId) override { journal << u"fault:" + deviceId.text(); }

    QStringList journal;
    Script script;
};

// Fails the next binding file write after its bytes were written, before it takes its place.
void failTheWrite(const QString &)
{
    throw FileErrorException(FileError{28, QStringLiteral("write"), QStringLiteral("binding file")});
}

// Member order matters. The repository uses the folder's path and the clock, the persistence uses
// the repository, and the coordinator uses nearly everything. Being declared last, the coordinator
// is destroyed first, while what it refers to still exists.
struct Fixture {
    ManualTime time;
    OutputRoutingStore store{time};
    QTemporaryDir dir;
    OutputRoutingBindingRepository repository{dir.path(), time};
    OutputRoutingBindingPersistence persistence{repository};
    AppLogger logger{singleDeviceProcessProvenance()};
    ScriptedRebindEngine *engine = nullptr;
    std::shared_ptr<ScriptedAdmission> admission;
    std::unique_ptr<DeviceOutputRebindCoordinator> coordinator;

    explicit Fixture(bool verified = true)
    {
        auto ownedEngine = std::make_unique<ScriptedRebindEngine>();
        // The plain pointer is taken before ownership moves into the coordinator. It stays valid
        // as long as the coordinator keeps the engine, and gives the tests access to the script
        // and the journal.
        engine = ownedEngine.get();
        admission = std::make_shared<ScriptedAdmission>(engine->journal);
        store.reserve({kDevice, ep("pulse/a")}, present("pulse/a"));
        // Without this step the route is reserved but not verified, the state in which a move is
        // expected to be rejected before any engine step.
        if (verified)
            store.verifyAndContinue(kDevice, {ep("pulse/a")});
        await(repository.save(store.snapshot()));
        coordinator = std::make_unique<DeviceOutputRebindCoordinator>(
            store,
            [this](const PlaybackHostDeviceId &, const std::optional<ActivationRequest> &pinned) {
                // A pinned request makes the "candidate" adapter, and no request the "active" one.
                // In a move from pulse/a to pulse/b that is undone, the first call gives
                // "candidate" and the second "active". The lambda captures this, so the Fixture
                // must stay where it was built.
                return std::make_shared<ScriptedRouteAdapter>(pinned ? QStringLiteral("candidate") : QStringLiteral("active"),
                                                              engine->journal);
            },
            admission, std::move(ownedEngine), persistence, logger.scoped(singleDeviceLogProvenance(std::nullopt)));
    }

    // The generation is passed in, not read here, so that a test can hand over one taken before
    // the route changed.
    Task<DeviceOutputRebindResult> rebindTo(const char *endpoint, RoutingGeneration expected)
    {
        return coordinator->rebind(present(endpoint), {ep(endpoint)}, kDevice, expected);
    }
    // Dereferences the device's state without a check, relying on the constructor's reservation of
    // kDevice.
    RoutingGeneration generation() const { return store.stateFor(kDevice)->generation; }

    QString boundEndpoint() const { return store.stateFor(kDevice)->binding.endpointId.text(); }
    // The binding the next start would read from disk.
    QString persistedEndpoint()
    {
        // A second repository on the same folder has to load the files, so the answer cannot come
        // from anything the Fixture's own repository holds in memory.
        OutputRoutingBindingRepository fresh(dir.path(), time);
        const auto loaded = await(fresh.load());
        const auto *snapshot = std::get_if<OutputRoutingBindingsLoaded>(&loaded);
        return snapshot && !snapshot->snapshot.bindings().empty() ? snapshot->snapshot.bindings().front().endpointId.text()
                                                                  : QStringLiteral("<none>");
    }
    // Tries a diagnostic hold and drops it at once, so asking leaves nothing reserved. If the
    // output is taken, reserving throws and the release is not reached. After a completed move
    // pulse/b is the device's own output, so the answer is false.
    bool isFree(const char *endpoint)
    {
        try {
            store.releaseDiagnostic(store.reserveDiagnostic(ep(endpoint)));
            return true;
        } catch (const StateError &) {
            return false;
        }
    }
};

} // namespace

class TestDeviceOutputRebindCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this first and then runs rebind() once per row. An empty scenario scripts
    // nothing. The journal is compared whole and in order, so an extra, absent or swapped step
    // fails the row.
    void rebind_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<DeviceOutputRebindStatus>("status");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QStringList>("journal");
        // Where the store and the binding files leave the device, and whether the candidate
        // output is free again.
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("candidateFree");

        const QStringList toCandidate{"close admission", "dispose current", "build:candidate", "qualify:candidate"};
        // The way back after the candidate engine exists: engine first, then its adapter, and only
        // then is the old output built again. Admission reopens last, once an engine has been
        // promoted.
        const QStringList backToOld{"dispose:candidate", "adapter disposed:candidate", "build:active", "qualify:active",
                                    "promote:active", "reopen admission"};
        using S = DeviceOutputRebindStatus;

        QTest::newRow("moved") << "" << S::promoted << "" << toCandidate + QStringList{"promote:candidate", "reopen admission"}
                               << "pulse/b" << false;
        // The empty journal is the point of the rejected rows: the refusal comes before admission
        // closes, so playback is not disturbed.
        QTest::newRow("stale route generation") << "stale" << S::rejected << "" << QStringList{} << "pulse/a" << true;
        QTest::newRow("route not verified") << "unverified" << S::rejected << "" << QStringList{} << "pulse/a" << true;
        // The second move is rejected at once (checked in the body); the first completes.
        QTest::newRow("a second move while one runs")
            << "second" << S::promoted << "" << toCandidate + QStringList{"promote:candidate", "reopen admission"}
            << "pulse/b" << false;
        // The device already holds pulse/a, so reserving it as a candidate fails. This ends as
        // recovered at the "reserve" stage, not as rejected, yet still before admission closes.
        QTest::newRow("candidate is the active output") << "same" << S::recovered << "reserve" << QStringList{} << "pulse/a" << true;
        QTest::newRow("candidate lost during qualification")
            << "lost" << S::recovered << "qualifyCandidate" << toCandidate + backToOld << "pulse/a" << true;
        // No candidate engine came into being, so only its adapter is disposed, and neither
        // "qualify:candidate" nor "dispose:candidate" appears.
        QTest::newRow("candidate engine cannot be built")
            << "build" << S::recovered << "buildCandidate"
            << QStringList{"close admission", "dispose current", "build:candidate", "adapter disposed:candidate",
                           "build:active", "qualify:active", "promote:active", "reopen admission"}
            << "pulse/a" << true;
        // The journal has no "promote:candidate", which fixes the order: the binding is written
        // before the engine is promoted, so a failed write can still be undone.
        QTest::newRow("binding write fails")
            << "write" << S::recovered << "persist" << toCandidate + backToOld << "pulse/a" << true;
        // Once the new binding file is in place the move has happened, whatever the tidy-up after it.
        QTest::newRow("the earlier layout's file cannot be deleted after the write")
            << "legacy" << S::promoted << "" << toCandidate + QStringList{"promote:candidate", "reopen admission"}
            << "pulse/b" << false;
        // With the old engine perhaps still holding its output, nothing is built and admission
        // stays closed. The candidate's adapter already exists by then and has to be disposed.
        QTest::newRow("old engine not fully released")
            << "release" << S::faulted << "closeOld"
            << QStringList{"close admission", "dispose current", "adapter disposed:candidate", "fault:dev"} << "pulse/a" << true;
        QTest::newRow("playback does not drain")
            << "drain" << S::faulted << "closeOld" << QStringList{"close admission", "adapter disposed:candidate", "fault:dev"}
            << "pulse/a" << true;
        // The reported stage is that of the first failure, the candidate's qualification, although
        // the rebuilt engine's failure is what turns the recovery into a fault.
        QTest::newRow("rebuilt old engine fails qualification")
            << "rebuilt" << S::faulted << "qualifyCandidate"
            << toCandidate + QStringList{"dispose:candidate", "adapter disposed:candidate", "build:active", "qualify:active",
                                         "dispose:active", "adapter disposed:active", "fault:dev"}
            << "pulse/a" << true;
    }
    void rebind()
    {
        QFETCH(QString, scenario);
        QFETCH(DeviceOutputRebindStatus, status);
        QFETCH(QString, stage);
        QFETCH(QStringList, journal);
        QFETCH(QString, endpoint);
        QFETCH(bool, candidateFree);

        Fixture f(scenario != u"unverified");
        // Read before the scenario is set up, so the stale row passes a generation that its own
        // changes then overtake.
        RoutingGeneration expected = f.generation();
        const char *candidate = "pulse/b";
        auto &script = f.engine->script;
        if (scenario == u"stale") {
            // The route moved on since the caller looked (its output went and came back).
            f.store.reportAvailability({ep("pulse/a"), EndpointPresence::missing});
            f.store.reportAvailability(present("pulse/a"));
            // Verified again so that the old generation is the only ground left for rejecting the
            // move.
            f.store.verifyAndContinue(kDevice, {ep("pulse/a")});
            QVERIFY(f.generation() > expected);
        }
        if (scenario == u"same")
            candidate = "pulse/a";
        if (scenario == u"lost")
            script.duringCandidateQualification = [&f] { f.store.reportAvailability({ep("pulse/b"), EndpointPresence::missing}); };
        if (scenario == u"build")
            script.candidateBuildFails = true;
        // Set after the Fixture has saved its first binding, so the hook meets the move's write
        // and not that one.
        if (scenario == u"write")
            host::testing::setBeforeArtifactMoveHook(&failTheWrite);
        if (scenario == u"release")
            script.releaseIncomplete = true;
        if (scenario == u"drain")
            f.admission->drainFails = true;
        if (scenario == u"rebuilt") {
            script.candidateQualificationFails = true;
            script.rebuiltQualificationFails = true;
        }
        if (scenario == u"second")
            script.holdCandidateQualification.emplace();
        if (scenario == u"legacy") {
            // A folder with a file in it stands where the earlier layout's file would be, so
            // deleting that path as a file fails.
            QVERIFY(QDir().mkpath(f.repository.legacyFile()));
            writeRaw(f.repository.legacyFile() + u"/kept", "x");
        }
        // Taken after the scenario's own changes to the store, so the comparison for rejected
        // moves covers the move alone.
        const auto storeBefore = f.store.stateFor(kDevice);

        TaskProbe<DeviceOutputRebindResult> moving(f.rebindTo(candidate, expected));
        if (scenario == u"second") {
            // The first move is suspended in the candidate's qualification. The second must finish
            // meanwhile and leave pulse/c unreserved. Completing the promise then lets the first
            // one run to its end.
            QVERIFY(!moving.done());
            QVERIFY(f.coordinator->isRebinding(kDevice));
            const auto second = await(f.rebindTo("pulse/c", expected));
            QCOMPARE(second.status, DeviceOutputRebindStatus::rejected);
            QCOMPARE(f.isFree("pulse/c"), true);
            script.holdCandidateQualification->setValue();
        }
        // Cleared ahead of the checks: a failing QVERIFY returns from the function and would leave
        // the hook set for later rows.
        host::testing::setBeforeArtifactMoveHook(nullptr);
        QVERIFY(moving.succeeded());
        const DeviceOutputRebindResult result = *moving.value();
        const bool asExpected = result.status == status;
        if (!asExpected)
            qWarning() << "ended" << deviceOutputRebindStatusName(result.status) << result.error;
        QVERIFY(asExpected);
        // A result without a failed stage becomes an empty string, which matches the "" in the
        // promoted and rejected rows.
        QCOMPARE(result.failedStage ? deviceOutputRebindFailureStageName(*result.failedStage) : QString(), stage);
        QCOMPARE(f.engine->journal, journal);
        // Store and files are checked against the same endpoint, so a move that changed only one
        // of them fails here.
        QCOMPARE(f.boundEndpoint(), endpoint);
        QCOMPARE(f.persistedEndpoint(), endpoint);
        QCOMPARE(f.isFree("pulse/b"), candidateFree);
        QVERIFY(!f.coordinator->isRebinding(kDevice));
        if (status == DeviceOutputRebindStatus::rejected)
            QCOMPARE(f.store.stateFor(kDevice), storeBefore);
        if (status == DeviceOutputRebindStatus::promoted) {
            // The device plays under the candidate's verified request, now the route's own.
            const auto route = *f.store.stateFor(kDevice);
            QVERIFY(route.activationRequest);
            QVERIFY(f.store.isActivationRequestCurrent(kDevice, *route.activationRequest));
            QVERIFY(!route.candidate);
        }
        // The generation is read anew, as `expected` dates from before the first move. The journal
        // was compared above, so the entries this move adds do not matter.
        if (scenario == u"legacy") {
            // The next save works: the device moves back, and the files say so.
            const DeviceOutputRebindResult back = await(f.rebindTo("pulse/a", f.generation()));
            QCOMPARE(deviceOutputRebindStatusName(back.status), QStringLiteral("promoted"));
            QCOMPARE(f.boundEndpoint(), QStringLiteral("pulse/a"));
            QCOMPARE(f.persistedEndpoint(), QStringLiteral("pulse/a"));
        }
        if (status == DeviceOutputRebindStatus::recovered) {
            // Back on the old output, still verified, with no candidate left.
            const auto route = *f.store.stateFor(kDevice);
            QVERIFY(route.activationRequest);
            QVERIFY(!route.candidate);
        }
    }
};

QAVI_TEST_GUILESS_MAIN(TestDeviceOutputRebindCoordinator)
#include "tst_device_output_rebind_coordinator.moc"
