/*
 * Drives a HostCoordinator through a HostRig and checks both what it holds in memory and what it
 * leaves in its numbered manifest and descriptor files. The usual path is to start a process, hand
 * a HostManifestChange to commitManifest, and read back the files, the roster and the snapshot.
 * Refusals are compared as text through failureOf, mostly together with a check that no file
 * changed. Work that the host does by itself, such as storing a revocation, has no task to await,
 * so those cases advance the rig's time and drain events until the result shows.
 */
#include "host_coordinator_rig.h"

#include "../host_test_support.h"
#include "support/test_main.h"

#include <QTest>

#include <limits>

using namespace qavi;
using test::HostRig;

namespace {

// The qualifier in the body is needed: an unqualified call would find this wrapper first and
// recurse. Only Task<> is taken here, and the removal case calls test::failureOf directly.
QString failureOf(Task<> &&task)
{
    return test::failureOf(std::move(task));
}

// The text a refusal is turned into. The revocation rows further down compare the error field of a
// log record with the same text.
const QString kRecoveryRequired = QStringLiteral("HostPresentationFailure(recoveryRequired)");

// Both optionals stay empty unless a case passes them, so a change made from descriptors alone
// names no selection and no operation. The usage mode is multi for every change built here.
HostManifestChange change(std::vector<DeviceRuntimeDescriptor> descriptors, std::optional<QString> selected = std::nullopt,
                          std::optional<QString> operationId = std::nullopt)
{
    HostManifestChange change;
    change.descriptors = std::move(descriptors);
    change.usageMode = UsageMode::multi;
    change.selectedDeviceId = std::move(selected);
    change.operationId = std::move(operationId);
    return change;
}

// Starts the host with device-a and device-b committed, bound to outputs of their own and running.
HostCoordinator &startTwoBoundPlayers(HostRig &rig)
{
    HostCoordinator &coordinator = rig.startProcess();
    const QString hostId = rig.hostId();
    // The order of the list matters to the callers: device-a becomes the front of the roster and
    // the first runtime built, device-b the last, and the cases below reach them with front() and
    // back(). This commit is generation 1.
    test::await(coordinator.commitManifest(change(
        {HostRig::descriptor(hostId, QStringLiteral("device-a")), HostRig::descriptor(hostId, QStringLiteral("device-b"))})));
    rig.bind(QStringLiteral("device-a"), QStringLiteral("pulse/alsa_output.desk"));
    rig.bind(QStringLiteral("device-b"), QStringLiteral("pulse/alsa_output.patio"));
    // Both outputs are bound before the start, and callers rely on both runtimes being ready as
    // soon as this returns.
    test::await(coordinator.startPresentRuntimes(rig.presentGenerations()));
    return coordinator;
}

// The change tried once no higher generation is left. The two values ending in
// OfALargestDescriptor run the same call as their plain forms; they differ only in the generations
// the test writes to the files beforehand.
enum class LaterChange {
    selection,
    binding,
    bindingOfALargestDescriptor,
    revocation,
    revocationOfALargestDescriptor,
    removal,
};

} // namespace

// Has to stand at global scope, after the enum is complete, so that the type can be carried by
// addColumn and QFETCH.
Q_DECLARE_METATYPE(LaterChange)

// The coordinator's own state: the surface, publishing and the one queue every manifest goes through.
class TestHostCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row takes away one thing a first commit needs. In the row without descriptors the
    // customer flag has no effect, because no descriptor is built from it.
    void firstCommitWithoutWhatItNeedsWritesNothing_data()
    {
        QTest::addColumn<bool>("identity");
        QTest::addColumn<bool>("descriptor");
        QTest::addColumn<bool>("verifiedCustomer");
        QTest::newRow("no descriptors") << true << false << true;
        QTest::newRow("no installation identity") << false << true << true;
        QTest::newRow("first descriptor without a verified customer") << true << true << false;
    }
    void firstCommitWithoutWhatItNeedsWritesNothing()
    {
        QFETCH(bool, identity);
        QFETCH(bool, descriptor);
        QFETCH(bool, verifiedCustomer);
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        // The host id of a descriptor made before the identity existed.
        const QString hostId = identity ? rig.hostId() : QStringLiteral("5b0c8a4e-3f7d-4c2b-9e1a-6d8f0b2c4e6a");
        std::vector<DeviceRuntimeDescriptor> descriptors;
        if (descriptor)
            descriptors.push_back(verifiedCustomer ? HostRig::descriptor(hostId, QStringLiteral("device-a"))
                                                   : HostRig::descriptor(hostId, QStringLiteral("device-a"), 1, true,
                                                                         std::nullopt,
                                                                         DeviceRuntimeStatus::legacyIdentityUnverified));

        // The refusal has to come before the first file and before a controller exists. A file
        // left behind here would be found by the next start as a host that was set up.
        QCOMPARE(failureOf(coordinator.commitManifest(change(descriptors))), kRecoveryRequired);
        QCOMPARE(test::filesBelow(rig.hostRoot()), QStringList());
        QCOMPARE(coordinator.controller(), nullptr);
    }

    // Two commits in a row: the first builds the roster as generation 1, the second replaces the
    // list with device-a alone as generation 2.
    void firstCommitBuildsTheRosterAndSelects()
    {
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        const QString hostId = rig.hostId();
        int published = 0;
        // Connected before the first commit, so that a publication made from inside commitManifest
        // would be counted.
        connect(&coordinator, &HostCoordinator::changes, this, [&published] { ++published; });
        test::await(coordinator.commitManifest(change(
            {HostRig::descriptor(hostId, QStringLiteral("device-a")), HostRig::descriptor(hostId, QStringLiteral("device-b"))},
            QStringLiteral("device-gone"), QStringLiteral("op-1"))));

        const HostManifest manifest = rig.manifestFile(1);
        QCOMPARE(manifest.hostId(), hostId);
        // A selection no descriptor carries becomes the first descriptor.
        QCOMPARE(manifest.selectedDeviceId(), QStringLiteral("device-a"));
        QCOMPARE(manifest.bindingReferences().size(), size_t(2));
        // References follow the order of the descriptors, so index 1 is device-b, and both parts
        // of its reference are the device's own id.
        QCOMPARE(manifest.bindingReferences()[1], HostBindingReference(QStringLiteral("device-b"), QStringLiteral("device-b")));
        QVERIFY(coordinator.controller());
        QCOMPARE(coordinator.controller()->manifest(), manifest);
        // Publishing is the caller's.
        QCOMPARE(published, 0);

        // An operation already referenced is not repeated; an empty list selects nothing.
        test::await(coordinator.commitManifest(change({HostRig::descriptor(hostId, QStringLiteral("device-a"))}, std::nullopt,
                                                      QStringLiteral("op-1"))));
        // op-1 was passed to both commits. Generation 2 still carries the reference written by
        // generation 1, and it holds it once, not twice.
        QCOMPARE(rig.manifestFile(2).setupOperationReferences(),
                 std::vector<SetupOperationReference>{SetupOperationReference(QStringLiteral("op-1"))});
    }

    // The second row keeps the host and moves only the verification time, from 1767225600000 to
    // 1767225600001. One step apart is enough to count as another customer.
    void descriptorsOfAnotherHostOrCustomerAreRefused_data()
    {
        QTest::addColumn<bool>("otherHost");
        QTest::addColumn<qint64>("verifiedAt");
        QTest::newRow("another host") << true << qint64(1767225600000);
        QTest::newRow("another verification") << false << qint64(1767225600001);
    }
    void descriptorsOfAnotherHostOrCustomerAreRefused()
    {
        QFETCH(bool, otherHost);
        QFETCH(qint64, verifiedAt);
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        const QString hostId = rig.hostId();
        const QString second = otherHost ? QStringLiteral("5b0c8a4e-3f7d-4c2b-9e1a-6d8f0b2c4e6a") : hostId;
        // A foreign host id is reported with the same customerMismatch as a foreign customer, so
        // the text does not tell the two rows apart.
        QCOMPARE(failureOf(coordinator.commitManifest(
                     change({HostRig::descriptor(hostId, QStringLiteral("device-a")),
                             HostRig::descriptor(second, QStringLiteral("device-b"), 1, true, HostRig::customer(verifiedAt))}))),
                 QStringLiteral("HostPresentationFailure(customerMismatch)"));
        // device-a comes first and matches the host, yet its descriptor is not written either: the
        // whole list is checked before any file is.
        QCOMPARE(test::filesBelow(rig.hostRoot()), QStringList());
    }

    void aListComputedBeforeARevocationKeepsIt()
    {
        HostRig rig;
        HostCoordinator &coordinator = startTwoBoundPlayers(rig);
        QCOMPARE(rig.process->runtimes.built, (std::vector<QString>{QStringLiteral("device-a"), QStringLiteral("device-b")}));

        // A change is computed from the roster (a new selection), then device-a is revoked and stops.
        HostManifestChange stale = change({}, QStringLiteral("device-b"));
        // push_back copies each descriptor, so the list keeps device-a as it was before the
        // revocation below.
        for (const HostRosterEntry &entry : coordinator.controller()->roster())
            stale.descriptors.push_back(entry.descriptor);
        const std::shared_ptr<DeviceRuntime> runtime =
            rig.roster()->controller().entry(QStringLiteral("device-a"))->runtime();
        // The shutdown is awaited here instead of being left to the host, so device-a has
        // certainly stopped before the stale list is committed.
        runtime->markRevoked();
        test::await(coInvoke([runtime]() -> Task<> { co_await runtime->shutdown(); }));
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(runtime->currentState()));
        test::await(coordinator.commitManifest(std::move(stale)));

        // The helper committed generation 1, so one more manifest, number 2, lies between it and
        // the one the stale list produced.
        const HostManifest manifest = rig.manifestFile(3);
        QCOMPARE(manifest.selectedDeviceId(), QStringLiteral("device-b"));
        // The stale list still carried device-a at generation 1, without the revocation. The
        // commit has to keep the newer, revoked descriptor while taking the new selection from the
        // same change.
        QCOMPARE(manifest.descriptorReferences()[0].generation(), 2);
        QCOMPARE(rig.descriptorFile(QStringLiteral("device-a"), 2).status(), DeviceRuntimeStatus::revoked);
        QCOMPARE(coordinator.controller()->roster().front().descriptor.status(), DeviceRuntimeStatus::revoked);
        // The revoked device is no longer watched: its row shows it revoked.
        QVERIFY(std::holds_alternative<DeviceRuntimeRevokedView>(coordinator.snapshot().devices().front().runtime));
    }

    void aRevokedRuntimeStopsAndItsRowReadsRevoked()
    {
        HostRig rig;
        HostCoordinator &coordinator = startTwoBoundPlayers(rig);
        const std::shared_ptr<DeviceRuntime> a = rig.roster()->controller().entry(QStringLiteral("device-a"))->runtime();
        const std::shared_ptr<DeviceRuntime> b = rig.roster()->controller().entry(QStringLiteral("device-b"))->runtime();
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(a->currentState()));

        // The service refused A's credential: nothing else is asked of the host.
        a->markRevoked();
        // Takes a fresh snapshot on each call and returns the row by value, so the row does not
        // depend on how long that snapshot lives. The device has to be in the snapshot, as the
        // result is dereferenced unchecked.
        const auto rowOf = [&coordinator](const QString &deviceId) { return *coordinator.snapshot().device(deviceId); };
        // Three separate effects have to be visible: the runtime has stopped, the row reads
        // revoked, and the roster holds the revoked descriptor. Waiting for just one of them could
        // end the loop before the others have happened.
        const auto settled = [&] {
            return std::holds_alternative<DeviceRuntimeStopped>(a->currentState())
                   && rowOf(QStringLiteral("device-a")).status() == HostDeviceStatus::revoked
                   && coordinator.controller()->roster().front().descriptor.status() == DeviceRuntimeStatus::revoked;
        };
        // Bounded at 50 steps of 100 ms, which is 5 seconds of the rig's time. If the state is
        // never reached the loop simply ends, and the checks below report which part is missing.
        for (int tenths = 0; tenths < 50 && !settled(); ++tenths) {
            rig.time.advance(std::chrono::milliseconds(100));
            test::drainEvents();
        }
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(a->currentState()));
        // The journal also holds what the runtime did while it started and played, so only the
        // part from closeAdmissions on is compared with a full shutdown. The front runtime is
        // device-a, which was built first.
        QCOMPARE(rig.process->runtimes.runtimes.front().script->journal.mid(
                     rig.process->runtimes.runtimes.front().script->journal.indexOf(QStringLiteral("closeAdmissions"))),
                 test::fullShutdownJournal());
        const HostDeviceView row = rowOf(QStringLiteral("device-a"));
        QCOMPARE(row.status(), HostDeviceStatus::revoked);
        QVERIFY(std::holds_alternative<DeviceRuntimeRevokedView>(row.runtime));
        QVERIFY(!row.canTogglePlayback());
        QCOMPARE(rig.descriptorFile(QStringLiteral("device-a"), 2).status(), DeviceRuntimeStatus::revoked);
        // The other player plays on, untouched.
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(b->currentState()));
        QVERIFY(!b->isRevoked());
        // The back runtime is device-b. Its journal would contain this entry if stopping device-a
        // had reached it as well.
        QVERIFY(!rig.process->runtimes.runtimes.back().script->journal.contains(QStringLiteral("requestStopAndMute")));
        QCOMPARE(rowOf(QStringLiteral("device-b")).status(), HostDeviceStatus::ready);
    }

    void aRevocationIsStoredWhenTheHostEndsFirst()
    {
        HostRig rig;
        HostCoordinator &coordinator = startTwoBoundPlayers(rig);

        // Revoked, and the host ends before the runtime's own stop could begin.
        rig.roster()->controller().entry(QStringLiteral("device-a"))->runtime()->markRevoked();
        // No time is advanced and no events are drained between the mark and this call, so storing
        // the revocation has to be part of what shutdown waits for.
        test::await(coordinator.shutdown());
        QCOMPARE(rig.descriptorFile(QStringLiteral("device-a"), 2).status(), DeviceRuntimeStatus::revoked);

        // The next start reads it revoked and never runs it again.
        HostCoordinator &next = rig.startProcess();
        QCOMPARE(next.snapshot().device(QStringLiteral("device-a"))->status(), HostDeviceStatus::revoked);
        // device-b is ready without another bind or start call in this case: its binding was kept
        // in the files and startProcess got it running.
        QCOMPARE(next.snapshot().device(QStringLiteral("device-b"))->status(), HostDeviceStatus::ready);
        // rig.process is the new process here and its list of built runtimes is its own. device-a
        // is missing from it, so no runtime was even made for the revoked device.
        QCOMPARE(rig.process->runtimes.built, std::vector<QString>{QStringLiteral("device-b")});
    }

    // The outcome column is an index into the array in the test body. The rows fix the precedence:
    // a routing fault wins over everything, including a provisioning recovery in the first row;
    // provisioning comes next, and the startup outcome decides only when neither is set.
    void theSurfaceFollowsFaultsThenTheOutcome_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("routingFault");
        QTest::addColumn<bool>("provisioningRecovery");
        QTest::addColumn<QString>("surface");
        QTest::newRow("unconfigured, routing fault") << 0 << true << true << "recovery routing";
        QTest::newRow("manifest recovery, routing fault") << 1 << true << false << "recovery routing";
        QTest::newRow("upgrade resuming, routing fault") << 3 << true << false << "recovery routing";
        QTest::newRow("unconfigured, provisioning") << 0 << false << true << "recovery provisioning";
        QTest::newRow("unconfigured") << 0 << false << false << "unconfigured";
        QTest::newRow("manifest recovery") << 1 << false << false << "recovery manifest";
        QTest::newRow("upgrade required") << 2 << false << false << "recovery upgrade";
        QTest::newRow("upgrade resuming") << 3 << false << false << "upgrade resuming";
    }
    void theSurfaceFollowsFaultsThenTheOutcome()
    {
        QFETCH(int, outcome);
        QFETCH(bool, routingFault);
        QFETCH(bool, provisioningRecovery);
        QFETCH(QString, surface);
        HostRig rig;
        // The process is put together by hand instead of through startProcess, so that the
        // coordinator gets the row's outcome and not one read from the files.
        rig.process = std::make_unique<test::HostProcess>(rig.dir.path(), rig.time);
        const HostStartupOutcome outcomes[] = {HostStartupUnconfigured{}, HostStartupManifestRecovery{4},
                                               HostStartupUpgradeRequired{}, HostStartupUpgradeResuming{}};
        rig.process->coordinator = std::make_unique<HostCoordinator>(rig.services(*rig.process), outcomes[outcome]);
        // Signed in before the start, because the snapshot published by the start is expected to
        // name the customer already.
        rig.signIn();
        std::vector<HostPresentationSnapshot> published;
        connect(rig.process->coordinator.get(), &HostCoordinator::changes, this,
                [&published](const HostPresentationSnapshot &snapshot) { published.push_back(snapshot); });
        // The two flags are passed in the order routing fault, provisioning recovery. The
        // connection above has to be made first, as the single snapshot checked below is published
        // during this call.
        test::await(rig.coordinator().start({routingFault, provisioningRecovery}));

        QCOMPARE(published.size(), size_t(1));
        const HostPresentationSnapshot snapshot = published.front();
        QString seen;
        std::visit(
            [&seen](const auto &value) {
                using T = std::decay_t<decltype(value)>;
                // Each surface is turned into text so that a failing row shows what was seen. Any
                // type not named here falls into the last branch and must have a reason, whose
                // number indexes the list: 0 is manifest, 1 upgrade, 2 provisioning and 3 routing.
                // Reordering the reasons means reordering the list.
                if constexpr (std::is_same_v<T, HostSurfaceUnconfigured>)
                    seen = QStringLiteral("unconfigured");
                else if constexpr (std::is_same_v<T, HostSurfaceRunning>)
                    seen = QStringLiteral("running");
                else if constexpr (std::is_same_v<T, HostSurfaceUpgradeResuming>)
                    seen = QStringLiteral("upgrade resuming");
                else
                    seen = QStringLiteral("recovery ")
                        + QStringList{"manifest", "upgrade", "provisioning", "routing"}[int(value.reason)];
            },
            snapshot.surface());
        QCOMPARE(seen, surface);
        // Before any manifest: no rows, no usage mode, the signed-in account's customer.
        QVERIFY(snapshot.devices().isEmpty());
        QCOMPARE(snapshot.usageMode(), std::nullopt);
        QCOMPARE(snapshot.customerName(), QStringLiteral("Quán Cà Phê Hạnh"));
        QCOMPARE(snapshot.computerName(), test::kComputer);
    }

    // A commit that the roster would refuse (a running device's descriptor replaced in place) is
    // refused before its files are written, and the next commit takes the next number.
    void aCommitTheRosterWouldRefuseWritesNothing()
    {
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        const QString hostId = rig.hostId();
        test::await(coordinator.commitManifest(change({HostRig::descriptor(hostId, QStringLiteral("device-a"))})));
        rig.bind(QStringLiteral("device-a"), QStringLiteral("pulse/alsa_output.desk"));
        test::await(coordinator.startPresentRuntimes(rig.presentGenerations()));
        // Taken after the bind and the start, so files written by those two steps do not count as
        // a change.
        const QStringList before = test::filesBelow(rig.hostRoot());

        // device-a is running from its generation 1 descriptor, and this change offers generation
        // 2 of the same device.
        QCOMPARE(failureOf(coordinator.commitManifest(
                     change({HostRig::descriptor(hostId, QStringLiteral("device-a"), 2)}))),
                 QStringLiteral("A running Device descriptor cannot be replaced in place"));
        QCOMPARE(test::filesBelow(rig.hostRoot()), before);
        QCOMPARE(coordinator.controller()->manifest().generation(), 1);

        // device-a is passed at generation 1 again, identical to what is running, so only device-b
        // is new. The manifest becomes 2, not 3: the refused commit used up no number.
        test::await(coordinator.commitManifest(change({HostRig::descriptor(hostId, QStringLiteral("device-a")),
                                                       HostRig::descriptor(hostId, QStringLiteral("device-b"))})));
        QCOMPARE(coordinator.controller()->manifest().generation(), 2);
        QCOMPARE(rig.manifestFile(2).descriptorReferences().size(), size_t(2));
    }

    // The roster could not be built after the first manifest was written: nothing in memory knows
    // that generation, and the next commit still takes the number above it.
    void aFailedRosterBuildDoesNotReuseItsGeneration()
    {
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        const QString hostId = rig.hostId();
        // Makes one roster build fail. The second commit below succeeds without resetting it.
        rig.process->runtimes.failingControllers = 1;
        QCOMPARE(failureOf(coordinator.commitManifest(change({HostRig::descriptor(hostId, QStringLiteral("device-a"))}))),
                 QStringLiteral("the roster could not be built"));
        QCOMPARE(coordinator.controller(), nullptr);
        // The failure comes after the write, so generation 1 stays on disk although controller()
        // is still null.
        QVERIFY(QFile::exists(rig.hostRoot() + u"/host-manifest.1.json"));

        test::await(coordinator.commitManifest(change({HostRig::descriptor(hostId, QStringLiteral("device-a"))})));
        QCOMPARE(coordinator.controller()->manifest().generation(), 2);
        // Only the manifest moved to 2. The descriptor is the same as in the first attempt and
        // keeps its own generation 1, even though its file was already written.
        QCOMPARE(rig.manifestFile(2).descriptorReferences().front().generation(), 1);
    }

    void theQueueGoesOnAfterAFailure()
    {
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        const QString hostId = rig.hostId();
        // Both tasks are created before either is awaited, so the second commit is already asked
        // for when the first one fails.
        Task<> refused = coordinator.commitManifest(change({}));
        Task<> accepted = coordinator.commitManifest(change({HostRig::descriptor(hostId, QStringLiteral("device-a"))}));
        QCOMPARE(failureOf(std::move(refused)), kRecoveryRequired);
        test::await(std::move(accepted));
        // The refused change took no number, so the accepted one is generation 1.
        QCOMPARE(coordinator.controller()->manifest().generation(), 1);
    }

    // The manifest is at the largest generation (a stray file rebuilt there): every later change
    // of the host is refused as needing recovery, says why in the log, and leaves every file as it
    // was. So is the revocation of a player whose own descriptor is at the largest generation,
    // under a manifest that still has numbers left.
    void noChangeIsWrittenAtTheLargestGeneration_data()
    {
        QTest::addColumn<LaterChange>("later");
        QTest::newRow("another player selected") << LaterChange::selection;
        QTest::newRow("a carried-over player bound") << LaterChange::binding;
        QTest::newRow("a carried-over player bound, its descriptor at the largest too")
            << LaterChange::bindingOfALargestDescriptor;
        QTest::newRow("a player revoked") << LaterChange::revocation;
        QTest::newRow("a player revoked, only its descriptor at the largest")
            << LaterChange::revocationOfALargestDescriptor;
        QTest::newRow("a player removed") << LaterChange::removal;
    }
    void noChangeIsWrittenAtTheLargestGeneration()
    {
        QFETCH(LaterChange, later);
        test::InstalledLogger log;
        HostRig rig;
        const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
        const QString a = QStringLiteral("device-a");
        const QString b = QStringLiteral("device-b");
        // In the binding rows device-a was carried over from an earlier version: no binding yet.
        const bool carriedOver = later == LaterChange::binding || later == LaterChange::bindingOfALargestDescriptor;
        const bool largestDescriptor = later == LaterChange::bindingOfALargestDescriptor
                                       || later == LaterChange::revocationOfALargestDescriptor;
        // In revocationOfALargestDescriptor the manifest is at 7 and could go on to 8, so the
        // refusal can come only from the descriptor. In bindingOfALargestDescriptor both are at
        // the largest number; in the other rows device-a's descriptor is at 1 and the manifest
        // alone stands in the way.
        const std::int64_t aGeneration = largestDescriptor ? largest : 1;
        const std::int64_t manifestGeneration = later == LaterChange::revocationOfALargestDescriptor ? 7 : largest;
        // Linux names no default output then, so the start does not bind it either.
        if (carriedOver)
            rig.inventory.outputs.front().isSystemDefault = false;
        // This first process is only there to get the bindings stored. The manifest is then
        // written straight to its file, since no run of commits could count that far, and a second
        // process reads it.
        rig.startProcess();
        if (!carriedOver)
            rig.bind(a, QStringLiteral("pulse/alsa_output.desk"));
        rig.bind(b, QStringLiteral("pulse/alsa_output.patio"));
        const QString hostId = rig.hostId();
        rig.writeManifest(manifestGeneration,
                          {HostRig::descriptor(hostId, a, aGeneration, !carriedOver), HostRig::descriptor(hostId, b)});
        HostCoordinator &host = rig.startProcess();
        const HostAuthorization account = rig.signIn();
        // Shows that the second process really loaded the written manifest. Otherwise the refusals
        // below could have another cause.
        QCOMPARE(host.controller()->manifest().generation(), manifestGeneration);
        const auto descriptorsOf = [&host] {
            std::vector<DeviceRuntimeDescriptor> descriptors;
            for (const HostRosterEntry &entry : host.controller()->roster())
                descriptors.push_back(entry.descriptor);
            return descriptors;
        };
        const std::vector<DeviceRuntimeDescriptor> descriptors = descriptorsOf();
        // Taken after the second start and the sign-in, and it holds the contents of the rig's
        // whole folder, so a file rewritten under the same name would show too.
        const std::map<QString, QByteArray> before = HostRig::filesWithContents(rig.dir.path());

        QString outcome;
        switch (later) {
        case LaterChange::selection:
            outcome = failureOf(host.selectDeviceView(b));
            break;
        case LaterChange::binding:
        case LaterChange::bindingOfALargestDescriptor:
            // What every first binding of a player commits once its route is saved.
            outcome = failureOf(host.commitOutputBindingReference(a));
            break;
        case LaterChange::revocation:
        case LaterChange::revocationOfALargestDescriptor: {
            // The service refused device-a's credential; its runtime stops and the host stores
            // the revocation by itself, with nobody to answer but the log.
            rig.roster()->controller().entry(a)->runtime()->markRevoked();
            // Looks for the one message that names device-a and returns its error. An empty result
            // means the host has not given up yet and keeps the loop going.
            const auto logged = [&log, &a]() -> std::optional<QString> {
                for (const LogRecord &record : log.sink.records)
                    if (record.message == u"Could not persist revoked Device " + a)
                        return record.error;
                return std::nullopt;
            };
            for (int tenths = 0; tenths < 50 && !logged(); ++tenths) {
                rig.time.advance(std::chrono::milliseconds(100));
                test::drainEvents();
            }
            // If the record never appears, the placeholder makes the comparison below fail with a
            // readable text.
            outcome = logged().value_or(QStringLiteral("<not logged>"));
            break;
        }
        case LaterChange::removal:
            outcome = test::failureOf(host.remove(account.authorizationId, a));
            break;
        }

        QCOMPARE(outcome, kRecoveryRequired);
        QCOMPARE(HostRig::filesWithContents(rig.dir.path()), before);
        QCOMPARE(host.controller()->manifest().generation(), manifestGeneration);
        // A removal that got as far as marking the device before it was refused would leave its id
        // here.
        QCOMPARE(host.controller()->manifest().pendingRemovalDeviceId(), std::nullopt);
        QCOMPARE(descriptorsOf(), descriptors);
        QVERIFY(log.sink.hasTag(QStringLiteral("playback_host.manifest")));
    }

    void bindingReferenceWithoutDescriptorNeedsRecovery()
    {
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        // Nothing was committed, so there is no controller and no descriptor for device-a. The
        // call has to fail with an ordinary refusal instead of reaching into a missing roster.
        QCOMPARE(failureOf(coordinator.commitOutputBindingReference(QStringLiteral("device-a"))), kRecoveryRequired);
    }

    // Qt Test calls this once after the last case, so events still queued are delivered before the
    // test object goes away.
    void cleanupTestCase() { test::drainEvents(); }
};

QAVI_TEST_GUILESS_MAIN(TestHostCoordinator)
#include "tst_host_coordinator.moc"
