/*
 * Exercises adding a player from the commit call down to its traces: files on disk, keyring
 * entries, requests to a fake service and the running runtime. SetupRig starts a process and signs
 * in, then request() lists the outputs and builds a request that would succeed; a test spoils one
 * part of it or arms one failure, commits, and compares what is left. The recovery tests then call
 * recover(), mostly from a second process on the same rig, so the folder, keyring and service
 * state of the first carry over. Listing order matters throughout, because a new listing makes the
 * tokens of the one before it stale.
 */
#include "host_coordinator_rig.h"

#include "../host_test_support.h"
#include "features/playback_host/storage/host_file_io.h"
#include "support/test_main.h"

#include <QTest>

#include <limits>

using namespace qavi;
using test::FakeProvisioningService;
using test::HostRig;

namespace {

// Goes only into the draft that the recordDeleted case writes by hand.
const QString kCustomerId = QStringLiteral("2f1c6a3e-8b9d-4c1e-9a7b-6c5d4e3f2a1b");
const QString kDeviceName = QStringLiteral("Quầy bar");
// Has to be the first output in the rig's inventory: request() picks the front of the listing, and
// the tests then expect the player to be bound here.
const QString kDesk = QStringLiteral("pulse/alsa_output.desk");

// A signed-in account of the fake service's customer, and a listing of the outputs.
struct SetupRig : HostRig {
    // A process is already running when a test body begins. A test that prepares files for the
    // host to load at its start must write them and then call startProcess() again, as the largest
    // generation test does.
    SetupRig()
    {
        startProcess();
        authorization = signIn();
    }

    // Lists the outputs on each call, so the token in a request built earlier goes stale. Build
    // the request last, or replace its token after listing again.
    HostSetupCommitRequest request()
    {
        const QList<HostAudioEndpoint> endpoints = test::await(coordinator().list());
        HostSetupCommitRequest request;
        request.authorizationId = authorization.authorizationId;
        request.usageMode = UsageMode::multi;
        request.location = authorization.locations.front();
        request.deviceName = kDeviceName;
        request.selectionToken = endpoints.front().selectionToken;
        request.listenTestAcknowledged = true;
        return request;
    }

    // Takes the first entry, so it is only valid once the service holds an operation, and only
    // unambiguous while it holds exactly one. With two players, read the first id before
    // committing the second.
    const FakeProvisioningService::Operation &operation() const { return fake.operations.begin()->second; }
    QString operationId() const { return uuidText(fake.operations.begin()->first); }
    QString deviceId() const { return operation().deviceId; }
    // Looks at the disk and not at the draft store, so it also tells what a new process would
    // find.
    bool draftExists() const { return QFile::exists(hostSetupDraftPath(dir.path())); }

    HostAuthorization authorization;
};

// Gives the text of the exception the commit ended with, or "<no failure>" when it completed; the
// recordDeleted case relies on the latter.
QString failureOf(Task<HostSetupCompletion> &&task)
{
    return test::failureOf(std::move(task));
}

// The disk fills up just as the first manifest is moved into place (once).
void failTheManifestMove(const QString &tmpPath)
{
    // The hook is called for other artifact moves too. The first descriptor has to pass, since the
    // test needs it on disk without a manifest.
    if (!tmpPath.contains(u"/host-manifest."))
        return;
    // Unhooks itself before throwing, as nothing after the throw runs. The recovery's own manifest
    // move then goes through.
    host::testing::setBeforeArtifactMoveHook(nullptr);
    throw FileErrorException(FileError{28, QStringLiteral("write"), tmpPath});
}

// Each value spoils one thing in an otherwise acceptable request, so the refusal can only come
// from the check for that thing.
enum class Refusal { quota, trailingSpace, otherZone, olderToken, outputGone, unknownAccount };
// In the order of the commit's steps. Each value names the last step that took effect, and the
// test arms a failure in what follows it. The exception is recordDeleted: there the commit
// completes and the test puts the draft back.
enum class Crash { registrationAnswered, credentialStored, bindingSaved, manifestWritten, runtimeStarted, recordDeleted };

} // namespace

// Lets the enums be used as test data columns. The macro has to stand at global scope, hence after
// the unnamed namespace is closed.
Q_DECLARE_METATYPE(Refusal)
Q_DECLARE_METATYPE(Crash)

// Adding a player: the checks before anything is written, the durable order of the commit, and a
// new process finishing a commit that stopped after any of its durable steps.
class TestHostSetupCommit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The kind column holds only the word between the brackets; the test adds
    // HostPresentationFailure( and the closing bracket around it.
    void refusedBeforeAnythingIsWritten_data()
    {
        QTest::addColumn<Refusal>("refusal");
        QTest::addColumn<QString>("kind");
        QTest::newRow("registered = allowed") << Refusal::quota << "quotaExceeded";
        QTest::newRow("name with a trailing space") << Refusal::trailingSpace << "unknown";
        QTest::newRow("pairing for another zone") << Refusal::otherZone << "customerMismatch";
        QTest::newRow("token of an older listing") << Refusal::olderToken << "outputUnavailable";
        QTest::newRow("output gone since the listing") << Refusal::outputGone << "outputUnavailable";
        QTest::newRow("no such sign-in") << Refusal::unknownAccount << "authenticationDenied";
    }
    void refusedBeforeAnythingIsWritten()
    {
        QFETCH(Refusal, refusal);
        QFETCH(QString, kind);
        SetupRig rig;
        HostSetupCommitRequest request = rig.request();
        switch (refusal) {
        case Refusal::quota:
            // Equality is already a refusal: with 3 registered of 3 allowed there is no room for a
            // fourth.
            request.location.registeredCount = request.location.allowedCount = 3;
            break;
        case Refusal::trailingSpace:
            request.deviceName = kDeviceName + u' ';
            break;
        case Refusal::otherZone: {
            // The approval itself is good. Only the location in the request is changed afterwards,
            // so what is refused is the mismatch between the two.
            const auto [challenge, approved] = rig.approvedPairing(kDeviceName);
            request.authorizationId = approved.authorizationId;
            request.pairingChallengeId = challenge.challengeId;
            request.location.zoneId = request.location.locationId = QStringLiteral("zone-other");
            break;
        }
        case Refusal::olderToken:
            // The inventory does not change here; the mere act of listing again is enough to make
            // the request's token unusable.
            test::await(rig.coordinator().list());
            break;
        case Refusal::outputGone:
            // No further listing is made by the test, so the token is still of the latest one. The
            // commit has to notice by itself that the output behind it has gone.
            rig.inventory.outputs.erase(rig.inventory.outputs.begin());
            break;
        case Refusal::unknownAccount:
            request.authorizationId = QStringLiteral("account-2");
            break;
        }

        // Counted after the switch, so that requests made while preparing a case, such as the
        // pairing, are not blamed on the commit.
        const size_t calls = rig.service.requests().size();
        QCOMPARE(failureOf(rig.coordinator().commit(request)), u"HostPresentationFailure(" + kind + u')');
        QCOMPARE(rig.service.requests().size(), calls);
        QVERIFY(!rig.draftExists());
        // An empty folder is expected because no player was ever added on this rig; a leftover
        // temporary file would fail the test as well.
        QCOMPARE(test::filesBelow(rig.dir.path()), QStringList());
    }

    void theFirstPlayerGetsGenerationOne()
    {
        SetupRig rig;
        const HostSetupCommitRequest request = rig.request();
        const HostSetupCompletion done = test::await(rig.coordinator().commit(request));
        // Read at once: the zone count refresh the commit started brings the service's count later.
        const std::int64_t counted =
            rig.sessions.currentAuthorization()->location(request.location.locationId)->registeredCount;

        const QString deviceId = rig.deviceId();
        QCOMPARE(done, (HostSetupCompletion{deviceId, kDeviceName, QStringLiteral("Sảnh chính")}));
        // Files: the binding, descriptor 1 and manifest 1; the draft is gone.
        const QString segment = deviceId; // device ids of the fake service are plain file names
        // The list is exact: a missing file, an extra one or a different generation number fails
        // the comparison.
        QCOMPARE(test::filesBelow(rig.dir.path()),
                 (QStringList{u"host/manifests/devices/" + segment + u"/descriptor.1.json",
                              QStringLiteral("host/manifests/host-manifest.1.json"),
                              QStringLiteral("routing/output-routing-bindings.2.json")}));
        const HostManifest manifest = rig.manifestFile(1);
        QCOMPARE(manifest.selectedDeviceId(), deviceId);
        // The manifest goes on naming the setup operation after the operation's own record has
        // been deleted from the keyring, which is checked further down.
        QCOMPARE(manifest.setupOperationReferences(),
                 std::vector<SetupOperationReference>{SetupOperationReference(rig.operationId())});
        const DeviceRuntimeDescriptor descriptor = rig.descriptorFile(deviceId, 1);
        QCOMPARE(descriptor.outputBindingReference(), deviceId);
        QCOMPARE(descriptor.namespaceReferences().credentialKeyId, deviceId + u".credential");
        // The rig's clock moves only when a test advances it, so the time read now is still the
        // time of the commit. It is floored because the descriptor keeps whole milliseconds.
        QCOMPARE(descriptor.customerContext()->verifiedAtUnixMilliseconds(),
                 std::chrono::floor<std::chrono::milliseconds>(rig.time.utcNow()).time_since_epoch().count());
        // Bound, verified, on the chosen output.
        const auto route = rig.process->routing.stateFor(PlaybackHostDeviceId::parse(deviceId));
        QCOMPARE(route->binding.endpointId.text(), kDesk);
        QVERIFY(route->verification);
        // The service: one registration with the account's token, acknowledged with the device's own.
        QCOMPARE(rig.service.requestsTo(FakeProvisioningService::kRegisterPath).size(), size_t(1));
        QCOMPARE(rig.service.requestsTo(FakeProvisioningService::kRegisterPath).front().header("authorization"),
                 "Bearer " + rig.accountService.lastAccessToken().toUtf8());
        QCOMPARE(rig.operation().state, int(FakeProvisioningService::acknowledged));
        // The keyring: the credential stays, the operation record and its recovery key are gone.
        QCOMPARE(test::await(rig.credentials.read(deviceId))->token, rig.operation().token);
        QCOMPARE(test::await(rig.operations.read()), std::nullopt);
        QCOMPARE(test::await(rig.secure.keyring.read(
                     RecoveryKeyOwner::secretItem(RecoveryOperationId::parse(rig.operationId())))),
                 std::nullopt);
        // Started, selected in the media session, counted, shown running.
        QCOMPARE(rig.process->runtimes.built, std::vector<QString>{deviceId});
        // Comparing the whole list also shows that the player was selected exactly once.
        QCOMPARE(rig.mediaSelections, std::vector<std::optional<QString>>{deviceId});
        // The request holds the location as it was before the commit, so the one added here is the
        // host's own counting and not yet the service's answer.
        QCOMPARE(counted, request.location.registeredCount + 1);
        const HostPresentationSnapshot &snapshot = rig.coordinator().snapshot();
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(snapshot.surface()));
        QCOMPARE(snapshot.devices().size(), 1);
        QVERIFY(std::holds_alternative<DeviceRuntimeRunningView>(snapshot.devices().front().runtime));
        QCOMPARE(snapshot.devices().front().output, HostDeviceOutput::present);
    }

    void anApprovedPairingCodeAddsThePlayer()
    {
        SetupRig rig;
        const auto [challenge, approved] = rig.approvedPairing(kDeviceName);
        HostSetupCommitRequest request = rig.request();
        // Replaces the signed-in account that request() filled in; the approval's id and the
        // challenge id have to come from the same pairing.
        request.authorizationId = approved.authorizationId;
        request.pairingChallengeId = challenge.challengeId;
        const HostSetupCompletion done = test::await(rig.coordinator().commit(request));

        QCOMPARE(done, (HostSetupCompletion{rig.deviceId(), kDeviceName, QStringLiteral("Sảnh chính")}));
        // A pairing is completed through the finalize path in place of the register path, so
        // exactly one of the two may have been asked.
        QCOMPARE(rig.service.requestsTo(FakeProvisioningService::kFinalizePath).size(), size_t(1));
        QVERIFY(rig.service.requestsTo(FakeProvisioningService::kRegisterPath).empty());
        QCOMPARE(rig.operation().state, int(FakeProvisioningService::acknowledged));
        QCOMPARE(rig.manifestFile(1).selectedDeviceId(), done.deviceId);
        // No sign-in registered it, and the finished pairing is forgotten.
        QCOMPARE(rig.sessions.currentAuthorization()->location(request.location.locationId)->registeredCount,
                 request.location.registeredCount);
        QCOMPARE(rig.sessions.pairingSession(challenge.challengeId), nullptr);
    }

    void aSecondPlayerJoinsTheManifest()
    {
        SetupRig rig;
        test::await(rig.coordinator().commit(rig.request()));
        // Read before the second commit, because deviceId() takes the first operation the service
        // holds, and with two of them that need not be the first player's.
        const QString first = rig.deviceId();
        HostSetupCommitRequest second = rig.request();
        // This call lists once more after request() did, so the token set there is stale and must
        // be replaced. Index 1 is used because the first player holds output 0.
        second.selectionToken = test::await(rig.coordinator().list())[1].selectionToken;
        second.deviceName = QStringLiteral("Sân sau");
        const HostSetupCompletion done = test::await(rig.coordinator().commit(second));

        const HostManifest manifest = rig.manifestFile(2);
        QCOMPARE(manifest.descriptorReferences().size(), size_t(2));
        QCOMPARE(manifest.descriptorReferences()[0].deviceId(), first);
        // The new player's descriptor is numbered 2, like the manifest that first names it, and
        // carries the customer context already in manifest 1.
        QCOMPARE(rig.descriptorFile(done.deviceId, 2).customerContext(), rig.manifestFile(1).customerContext());
        // Adding a player does not take the selection away from the one that has it.
        QCOMPARE(manifest.selectedDeviceId(), first);
        QCOMPARE(manifest.setupOperationReferences().size(), size_t(2));
    }

    // The manifest is at the largest generation (a stray file rebuilt there): no number is left for
    // the next player, so its commit is refused, and logged, before it asks the service for
    // anything or writes anything: no registration or finished pairing, no setup draft, no output
    // binding, no descriptor, no manifest.
    void noPlayerIsAddedAtTheLargestGeneration_data()
    {
        QTest::addColumn<bool>("pairing");
        QTest::newRow("by staff sign-in") << false;
        QTest::newRow("by pairing code") << true;
    }
    void noPlayerIsAddedAtTheLargestGeneration()
    {
        QFETCH(bool, pairing);
        test::InstalledLogger log;
        SetupRig rig;
        // Adding one to this value would overflow the signed 64-bit generation, so the commit must
        // refuse before it computes a next number.
        const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
        // Written before startProcess() so that the new process loads it; the one started by
        // SetupRig began without a manifest.
        rig.writeManifest(largest, {HostRig::descriptor(rig.hostId(), QStringLiteral("device-a"))});
        HostCoordinator &host = rig.startProcess();
        HostSetupCommitRequest request = rig.request();
        if (pairing) {
            const auto [challenge, approved] = rig.approvedPairing(kDeviceName);
            request.authorizationId = approved.authorizationId;
            request.pairingChallengeId = challenge.challengeId;
        }
        // Taken after the pairing and the restart, so only what the commit does can make a
        // difference. File contents are kept along with the names, which also catches a file
        // rewritten in place.
        const std::map<QString, QByteArray> before = HostRig::filesWithContents(rig.dir.path());
        const size_t calls = rig.service.requests().size();
        // A pairing keeps the record of its operation from its start; a sign-in has none yet.
        const auto operationRecord = [&rig] {
            const std::optional<LocalProvisioningOperation> record = test::await(rig.operations.read());
            // Compared as text, so a change to any field written out counts, not just the record's
            // disappearance.
            return record ? std::optional<std::string>(record->toJson().dump()) : std::nullopt;
        };
        const std::optional<std::string> operation = operationRecord();
        // Guards the later comparison: without it, a pairing that left no record would compare
        // empty with empty and pass.
        QCOMPARE(operation.has_value(), pairing);

        QCOMPARE(failureOf(host.commit(request)), QStringLiteral("HostPresentationFailure(recoveryRequired)"));
        QCOMPARE(HostRig::filesWithContents(rig.dir.path()), before);
        QVERIFY(!rig.draftExists());
        QCOMPARE(rig.service.requests().size(), calls);
        QVERIFY(rig.service.requestsTo(FakeProvisioningService::kRegisterPath).empty());
        QVERIFY(rig.service.requestsTo(FakeProvisioningService::kFinalizePath).empty());
        QCOMPARE(rig.fake.devicesMade, 0);
        QCOMPARE(operationRecord(), operation);
        // The manifest in memory has to stay as it was too, with its single player still in the
        // roster.
        QCOMPARE(host.controller()->manifest().generation(), largest);
        QCOMPARE(host.controller()->roster().size(), size_t(1));
        QVERIFY(log.sink.hasTag(QStringLiteral("playback_host.manifest")));
    }

    void anOutputHeldByAnUnlistedDeviceIsReleased()
    {
        SetupRig rig;
        // No manifest exists yet, so nothing lists this device. It holds the very output request()
        // will choose, and the commit can only succeed by taking the binding away from it.
        rig.bind(QStringLiteral("device-gone"), kDesk);
        const HostSetupCompletion done = test::await(rig.coordinator().commit(rig.request()));
        QCOMPARE(rig.process->routing.stateFor(PlaybackHostDeviceId::parse(QStringLiteral("device-gone"))), std::nullopt);
        QCOMPARE(rig.process->routing.stateFor(PlaybackHostDeviceId::parse(done.deviceId))->binding.endpointId.text(), kDesk);
    }

    void aFailedStartLeavesTheSetupForRecovery()
    {
        SetupRig rig;
        // One start fails and later ones work, so the failure is confined to this commit.
        rig.process->runtimes.failingStarts = 1;
        QCOMPARE(failureOf(rig.coordinator().commit(rig.request())), QStringLiteral("HostPresentationFailure(unknown)"));
        // The manifest names the device; the operation record and the draft stay.
        QCOMPARE(rig.manifestFile(1).descriptorReferences().front().deviceId(), rig.deviceId());
        QVERIFY(test::await(rig.operations.read()).has_value());
        QVERIFY(rig.draftExists());
    }

    // The first player's descriptor was written but its manifest was not: recovery, later, keeps
    // that descriptor as written (with the time its customer was verified then) and writes the
    // manifest, in the same process or in a new one.
    void aFirstPlayerWhoseManifestWriteFailedIsFinished_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("same process") << false;
        QTest::newRow("new process") << true;
    }
    void aFirstPlayerWhoseManifestWriteFailedIsFinished()
    {
        QFETCH(bool, restart);
        SetupRig rig;
        // Has to be read before the commit and before the clock is advanced, as it is the time the
        // recovered manifest must still show.
        const std::int64_t verifiedAt =
            std::chrono::floor<std::chrono::milliseconds>(rig.time.utcNow()).time_since_epoch().count();
        host::testing::setBeforeArtifactMoveHook(&failTheManifestMove);
        const QString committed = failureOf(rig.coordinator().commit(rig.request()));
        // Needed even though the hook removes itself: had the commit failed before reaching the
        // manifest move, the hook would stay set for the tests that follow.
        host::testing::setBeforeArtifactMoveHook(nullptr);
        QVERIFY2(committed.startsWith(u"HostPresentationFailure("), qPrintable(committed));
        const QString deviceId = rig.deviceId();
        // Zero means that no manifest was written, so the failure struck where the test intended.
        QCOMPARE(HostGenerationFiles::highestManifestGeneration(HostGenerationFiles(rig.hostRoot()).listArtifacts()), 0);
        const QByteArray written =
            test::contentOf(HostGenerationFiles(rig.hostRoot()).descriptorFile(deviceId, 1));
        QVERIFY(!written.isEmpty());

        // Makes a renewed verification visible: a context made during recovery would carry a time
        // 420000 ms after verifiedAt, and the descriptor's bytes would differ.
        rig.time.advance(std::chrono::minutes(7));
        HostCoordinator &host = restart ? rig.startProcess() : rig.coordinator();
        if (restart)
            QVERIFY(std::holds_alternative<HostSurfaceRecoveryRequired>(host.surface()));
        const HostSetupCompletion done = test::await(host.recover());
        QCOMPARE(done.deviceId, deviceId);

        // Descriptor 1 as first written, manifest 1 over it; nothing further.
        QCOMPARE(test::contentOf(HostGenerationFiles(rig.hostRoot()).descriptorFile(deviceId, 1)), written);
        const HostManifest manifest = rig.manifestFile(1);
        QCOMPARE(manifest.descriptorReferences().size(), size_t(1));
        QCOMPARE(manifest.descriptorReferences().front().generation(), 1);
        QCOMPARE(manifest.customerContext().verifiedAtUnixMilliseconds(), verifiedAt);
        QCOMPARE(HostGenerationFiles::highestManifestGeneration(HostGenerationFiles(rig.hostRoot()).listArtifacts()), 1);
        // It runs; the setup is finished.
        const auto entry = host.rosterEntry(deviceId);
        QVERIFY(entry && entry->runtime);
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(entry->runtime->state()));
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(host.snapshot().surface()));
        QVERIFY(!rig.draftExists());
        QCOMPARE(test::await(rig.operations.read()), std::nullopt);
        // Recovery finishes with the registration of the failed commit; a second request would
        // mean asking the service for another device.
        QCOMPARE(rig.service.requestsTo(FakeProvisioningService::kRegisterPath).size(), size_t(1));
    }

    // The process stops after one durable step; a new process's recovery finishes the same device
    // with the one registration the service already made.
    void recoveryFinishesAnInterruptedCommit_data()
    {
        QTest::addColumn<Crash>("crash");
        // Holds either the word "finished", which the test sets itself, or the full text of the
        // exception that recover() ends with.
        QTest::addColumn<QString>("recovered");
        QTest::newRow("registration answered, answer lost") << Crash::registrationAnswered << "finished";
        QTest::newRow("credential stored, not acknowledged") << Crash::credentialStored << "finished";
        QTest::newRow("output binding saved") << Crash::bindingSaved << "finished";
        QTest::newRow("descriptor and manifest written") << Crash::manifestWritten << "finished";
        QTest::newRow("runtime started") << Crash::runtimeStarted << "finished";
        // With the operation record gone, a draft alone is not enough to finish from, so recovery
        // is refused although the player is complete.
        QTest::newRow("operation record deleted") << Crash::recordDeleted << "HostPresentationFailure(recoveryRequired)";
    }
    void recoveryFinishesAnInterruptedCommit()
    {
        QFETCH(Crash, crash);
        QFETCH(QString, recovered);
        SetupRig rig;
        const HostSetupCommitRequest request = rig.request();
        switch (crash) {
        case Crash::registrationAnswered:
            // The service carries out the registration and then the answer is lost: the device
            // exists there, but the host was not told.
            rig.fake.failNext(FakeProvisioningService::kRegisterPath, FakeProvisioningService::Failure::after);
            break;
        case Crash::credentialStored:
            // The acknowledgement fails before the service acts on it, so the credential is in the
            // keyring while the operation still waits to be acknowledged.
            rig.fake.failNext(FakeProvisioningService::kAcknowledgePath, FakeProvisioningService::Failure::before);
            break;
        case Crash::bindingSaved:
            // The manifest folder cannot be made: the commit stops right after the binding.
            test::writeRaw(rig.hostRoot(), "in the way");
            break;
        case Crash::manifestWritten:
            rig.process->runtimes.failingStarts = 1;
            break;
        case Crash::runtimeStarted:
            // The recovery key is removed only after the runtime has started, so failing that
            // removal ends the commit with the player already running and its record still there.
            rig.secure.failRemoveOf = QStringLiteral("qavi.playback_host.recovery.");
            break;
        case Crash::recordDeleted:
            break;
        }
        const QString committed = failureOf(rig.coordinator().commit(request));
        if (crash == Crash::recordDeleted) {
            QCOMPARE(committed, QStringLiteral("<no failure>"));
            // The process stopped before the draft was cleared.
            HostSetupDraft draft;
            // The completed commit has cleared its draft, so the same answers are written back
            // through the old process's store before the new one starts.
            draft.customerId = kCustomerId;
            draft.customerName = QStringLiteral("Quán Cà Phê Hạnh");
            draft.usageMode = request.usageMode;
            draft.location = request.location;
            draft.deviceName = request.deviceName;
            draft.endpointId = kDesk;
            draft.listenTestAcknowledged = true;
            rig.process->drafts.writeNow(draft);
        } else {
            QVERIFY2(committed.startsWith(u"HostPresentationFailure("), qPrintable(committed));
            QVERIFY(rig.draftExists());
        }
        if (crash == Crash::bindingSaved)
            QVERIFY(QFile::remove(rig.hostRoot()));

        HostCoordinator &restarted = rig.startProcess();
        QString outcome = QStringLiteral("finished");
        // Not done with failureOf, because a recovery that succeeds has a result to compare as
        // well. An exception replaces the outcome with its text, and both endings meet in one
        // comparison.
        try {
            const HostSetupCompletion done = test::await(restarted.recover());
            QCOMPARE(done, (HostSetupCompletion{rig.deviceId(), kDeviceName, QStringLiteral("Sảnh chính")}));
        } catch (const std::exception &error) {
            outcome = QString::fromUtf8(error.what());
        }
        QCOMPARE(outcome, recovered);

        const QString deviceId = rig.deviceId();
        // On disk: descriptor 1 and manifest 1 of that device, its binding; no draft once finished.
        QCOMPARE(HostGenerationFiles::highestManifestGeneration(HostGenerationFiles(rig.hostRoot()).listArtifacts()), 1);
        QCOMPARE(rig.manifestFile(1).descriptorReferences().front().deviceId(), deviceId);
        QCOMPARE(rig.process->routing.stateFor(PlaybackHostDeviceId::parse(deviceId))->binding.endpointId.text(), kDesk);
        // A refused recovery leaves the draft where it is; a finished one clears it.
        QCOMPARE(rig.draftExists(), crash == Crash::recordDeleted);
        // In the keyring: the device's credential, no operation record, no recovery secret.
        QCOMPARE(test::await(rig.credentials.read(deviceId))->token, rig.operation().token);
        QCOMPARE(test::await(rig.operations.read()), std::nullopt);
        QCOMPARE(test::await(rig.secure.keyring.read(
                     RecoveryKeyOwner::secretItem(RecoveryOperationId::parse(rig.operationId())))),
                 std::nullopt);
        // At the service: one registration, one device, acknowledged.
        QCOMPARE(rig.service.requestsTo(FakeProvisioningService::kRegisterPath).size(), size_t(1));
        QCOMPARE(rig.fake.devicesMade, 1);
        QCOMPARE(rig.operation().state, int(FakeProvisioningService::acknowledged));
        // The device runs in the new process.
        const auto entry = restarted.rosterEntry(deviceId);
        // Expected in the recordDeleted case as well: the manifest names the player, so the new
        // process runs it even though recover() was refused.
        QVERIFY(entry && entry->runtime);
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(entry->runtime->state()));
        if (crash != Crash::recordDeleted)
            QVERIFY(std::holds_alternative<HostSurfaceRunning>(restarted.snapshot().surface()));
    }

    // Runs once after the last test and lets events still queued be handled before the application
    // object goes away.
    void cleanupTestCase() { test::drainEvents(); }
};

// The test class is defined in this source file, so its moc output is included after it, at the
// very end.
QAVI_TEST_GUILESS_MAIN(TestHostSetupCommit)
#include "tst_host_setup_commit.moc"
