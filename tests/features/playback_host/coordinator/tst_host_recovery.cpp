#include "host_coordinator_rig.h"

#include "../host_test_support.h"
#include "core/platform/platform_identity.h"
#include "support/test_main.h"

#include <QTest>

#include <chrono>

using namespace qavi;
using test::HostRig;

namespace {

const QString kDesk = QStringLiteral("pulse/alsa_output.desk");
const QString kPatio = QStringLiteral("pulse/alsa_output.patio");
const QString kRecoveryRequired = QStringLiteral("HostPresentationFailure(recoveryRequired)");

QString failureOf(Task<HostSetupCompletion> &&task)
{
    return test::failureOf(std::move(task));
}

HostManifestChange change(std::vector<DeviceRuntimeDescriptor> descriptors, UsageMode mode = UsageMode::multi,
                          std::optional<QString> selected = std::nullopt)
{
    HostManifestChange change;
    change.descriptors = std::move(descriptors);
    change.usageMode = mode;
    change.selectedDeviceId = std::move(selected);
    return change;
}

std::optional<DeviceStartupSkipReason> skipOf(const HostCoordinator &coordinator, const QString &deviceId)
{
    const HostDeviceView *row = coordinator.snapshot().device(deviceId);
    if (!row)
        return std::nullopt;
    const auto *notStarted = std::get_if<DeviceRuntimeNotStartedView>(&row->runtime);
    return notStarted ? notStarted->reason : std::nullopt;
}

bool logged(const test::RecordingSink &sink, const QString &text)
{
    return std::any_of(sink.records.begin(), sink.records.end(),
                       [&](const LogRecord &record) { return record.message == text; });
}

// The first record of the tag whose message starts with `text`, or none.
std::optional<LogRecord> recordOf(const test::RecordingSink &sink, const QString &tag, const QString &text)
{
    for (const LogRecord &record : sink.records)
        if (record.tag == tag && record.message.startsWith(text))
            return record;
    return std::nullopt;
}

const QString kStartupTag = QStringLiteral("playback_host.startup");

// A draft the host can read, as a setup that stopped before its provisioning left it.
HostSetupDraft readableDraft(const HostAuthorization &authorization)
{
    HostSetupDraft draft;
    draft.customerId = test::HostRig::customer().customerId();
    draft.customerName = test::HostRig::customer().customerName();
    draft.usageMode = UsageMode::multi;
    draft.location = authorization.locations.front();
    draft.deviceName = QStringLiteral("Quầy bar");
    draft.endpointId = kDesk;
    draft.listenTestAcknowledged = true;
    return draft;
}

// What an interrupted setup left behind.
enum class Leftover { damagedDraftRegistered, damagedDraftNeverSent, recordOnly, draftOnly };

// A record written just before the registration was sent, as a process stopping then leaves it.
LocalProvisioningOperation unsentRecord(const HostAuthorization &authorization, const QString &deviceName)
{
    return LocalProvisioningOperation{RecoveryOperationId::generate(),
                                      LocalProvisioningKind::registration,
                                      LocalProvisioningPhase::prepared,
                                      QString::fromLatin1(platform::kPlatformId),
                                      QString::fromLatin1(platform::kAppVersion),
                                      authorization.locations.front().zoneId,
                                      deviceName,
                                      std::nullopt};
}

// A setup of `name` in the account's zone of that name (none: its first zone) on its first free
// output.
HostSetupCommitRequest setupRequest(HostCoordinator &coordinator, const HostAuthorization &authorization,
                                    const QString &name, const QString &zoneName = QString())
{
    const QList<HostAudioEndpoint> endpoints = test::await(coordinator.list());
    HostSetupCommitRequest request;
    request.authorizationId = authorization.authorizationId;
    request.usageMode = UsageMode::multi;
    request.location = authorization.locations.front();
    for (const HostLocationOption &location : authorization.locations)
        if (location.zoneName == zoneName)
            request.location = location;
    request.deviceName = name;
    const auto free = std::find_if(endpoints.begin(), endpoints.end(),
                                   [](const HostAudioEndpoint &endpoint) { return endpoint.availableTo(std::nullopt); });
    request.selectionToken = free == endpoints.end() ? endpoints.front().selectionToken : free->selectionToken;
    request.listenTestAcknowledged = true;
    return request;
}

// How a setup of "Quầy bar" was interrupted after its registration reached the service.
enum class Interrupted { acknowledgement, registrationAnswer };

// Sets "Quầy bar" up with its acknowledgement lost on the way: the service made the player, and its
// registration stays stored as the current record. Returns how the setup failed.
QString failASetupAfterItsRegistration(HostRig &rig, HostCoordinator &coordinator, const HostAuthorization &authorization)
{
    rig.fake.failNext(test::FakeProvisioningService::kAcknowledgePath, test::FakeProvisioningService::Failure::before);
    return failureOf(coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy bar"))));
}

// Sets up "Quầy bar" in the first zone with the service's answer lost as told, so that the service
// made the player but the setup stopped; the draft is then damaged, and a restarted host sets the
// setup aside from its page. Returns the id of the player the service made.
QString setAsideARegisteredSetup(HostRig &rig, const HostAuthorization &authorization,
                                 Interrupted interrupted = Interrupted::acknowledgement)
{
    HostCoordinator &first = rig.startProcess();
    if (interrupted == Interrupted::acknowledgement)
        rig.fake.failNext(test::FakeProvisioningService::kAcknowledgePath, test::FakeProvisioningService::Failure::before);
    else
        rig.fake.failNext(test::FakeProvisioningService::kRegisterPath, test::FakeProvisioningService::Failure::after);
    const QString failed = failureOf(first.commit(setupRequest(first, authorization, QStringLiteral("Quầy bar"))));
    if (!failed.startsWith(u"HostPresentationFailure("))
        qFatal("the interrupted setup did not fail: %s", qPrintable(failed));
    test::writeRaw(hostSetupDraftPath(rig.dir.path()), "{}");
    test::await(rig.startProcess().setAsideUnfinishedSetup());
    return rig.fake.operations.begin()->second.deviceId;
}

// How an acknowledgement is refused while its player stands at the service.
enum class Refusal { bare401, bare403, connectUnauthenticated };

test::FakeReply refusalOf(Refusal refusal)
{
    switch (refusal) {
    case Refusal::bare401:
        return test::FakeReply::http(401, "Unauthorized");
    case Refusal::bare403:
        return test::FakeReply::http(403, "Forbidden");
    case Refusal::connectUnauthenticated:
        break;
    }
    return test::FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("device credential required"));
}

// The set-aside list's text as the keyring holds it.
QString setAsideList(HostRig &rig)
{
    return test::await(rig.secure.keyring.read(rig.operations.setAsideItem())).value_or(QStringLiteral("<none>"));
}

// Damages the newest binding file so that start-up finds the routing in need of recovery.
void damageNewestBindings(HostRig &rig)
{
    test::writeRaw(rig.routingRoot() + u"/output-routing-bindings.99.json", "{damaged");
}

} // namespace

Q_DECLARE_METATYPE(Leftover)
Q_DECLARE_METATYPE(Interrupted)
Q_DECLARE_METATYPE(Refusal)

// Recovery of routing, of a lost manifest and of carried-over players, and the start of the devices
// that can play.
class TestHostRecovery : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aRoutingFaultWithARosterRestartsNothing()
    {
        HostRig rig;
        HostCoordinator &first = rig.startProcess();
        const QString hostId = rig.hostId();
        test::await(first.commitManifest(change({HostRig::descriptor(hostId, QStringLiteral("device-a")),
                                                 HostRig::descriptor(hostId, QStringLiteral("device-b"))},
                                                UsageMode::multi, QStringLiteral("device-b"))));
        rig.bind(QStringLiteral("device-a"), kDesk);
        rig.bind(QStringLiteral("device-b"), kPatio);
        damageNewestBindings(rig);

        HostCoordinator &restarted = rig.startProcess();
        QVERIFY(std::holds_alternative<HostSurfaceRecoveryRequired>(restarted.surface()));
        QCOMPARE(std::get<HostSurfaceRecoveryRequired>(restarted.surface()).reason, HostRecoveryReason::routing);
        int published = 0;
        connect(&restarted, &HostCoordinator::changes, this, [&published] { ++published; });

        const HostSetupCompletion done = test::await(restarted.recover());
        QCOMPARE(done.deviceId, QStringLiteral("device-b"));
        QCOMPARE(published, 1);
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(restarted.surface()));
        // The bindings came back from the newest readable file; no runtime was started or restarted.
        QCOMPARE(rig.process->routing.states().size(), size_t(2));
        QVERIFY(rig.process->runtimes.built.empty());
    }

    void aRoutingFaultWithoutARosterStillNeedsRecovery()
    {
        HostRig rig;
        rig.startProcess();
        rig.bind(QStringLiteral("device-a"), kDesk);
        damageNewestBindings(rig);

        HostCoordinator &restarted = rig.startProcess();
        QCOMPARE(failureOf(restarted.recover()), kRecoveryRequired);
        // Routing is restored and the fault cleared: the host is merely unconfigured now.
        QCOMPARE(rig.process->routing.states().size(), size_t(1));
        QVERIFY(std::holds_alternative<HostSurfaceUnconfigured>(restarted.surface()));
        QVERIFY(std::holds_alternative<HostSurfaceUnconfigured>(restarted.snapshot().surface()));
    }

    // Every device that cannot play is left with the reason; the others start, one after the other.
    void startsOnlyWhatCanPlay()
    {
        HostRig rig;
        rig.inventory.outputs.push_back({QStringLiteral("pulse/alsa_output.hall"), QStringLiteral("Loa sảnh"), false});
        HostCoordinator &coordinator = rig.startProcess();
        const QString hostId = rig.hostId();
        HostManifestChange all = change({HostRig::descriptor(hostId, QStringLiteral("device-ok")),
                                         HostRig::descriptor(hostId, QStringLiteral("device-moved")),
                                         HostRig::descriptor(hostId, QStringLiteral("device-absent")),
                                         HostRig::descriptor(hostId, QStringLiteral("device-unrouted")),
                                         HostRig::descriptor(hostId, QStringLiteral("device-leaving")),
                                         HostRig::descriptor(hostId, QStringLiteral("device-unbound"), 1, false)});
        all.pendingRemovalDeviceId = QStringLiteral("device-leaving");
        test::await(coordinator.commitManifest(all));
        rig.bind(QStringLiteral("device-ok"), kDesk);
        rig.bind(QStringLiteral("device-moved"), kPatio);
        rig.bind(QStringLiteral("device-absent"), QStringLiteral("pulse/alsa_output.usb"));
        rig.process->routing.reconcilePresentEndpoints({kDesk, kPatio});

        const std::map<QString, RoutingGeneration> present = rig.presentGenerations();
        // The patio output went away and came back after the generations were taken.
        rig.process->routing.reportAvailability({EndpointId::parse(kPatio), EndpointPresence::missing});
        rig.process->routing.reportAvailability({EndpointId::parse(kPatio), EndpointPresence::present});
        // No system default is free for the unbound device: the desk is held by a listed device.
        test::await(coordinator.startPresentRuntimes(present));
        coordinator.publish();

        QCOMPARE(rig.process->runtimes.built, std::vector<QString>{QStringLiteral("device-ok")});
        QCOMPARE(skipOf(coordinator, QStringLiteral("device-moved")), DeviceStartupSkipReason::generationMismatch);
        QCOMPARE(skipOf(coordinator, QStringLiteral("device-absent")), DeviceStartupSkipReason::outputAbsent);
        QCOMPARE(skipOf(coordinator, QStringLiteral("device-unrouted")), DeviceStartupSkipReason::routeMissing);
        QCOMPARE(skipOf(coordinator, QStringLiteral("device-leaving")), DeviceStartupSkipReason::pendingRemoval);
        QCOMPARE(skipOf(coordinator, QStringLiteral("device-unbound")), DeviceStartupSkipReason::noBinding);
        // The route that started was verified, and that was saved.
        QVERIFY(rig.process->routing.stateFor(PlaybackHostDeviceId::parse(QStringLiteral("device-ok")))->verification);
    }

    void aSingleModeHostStartsOnlyItsSelectedDevice()
    {
        HostRig rig;
        HostCoordinator &first = rig.startProcess();
        const QString hostId = rig.hostId();
        test::await(first.commitManifest(change({HostRig::descriptor(hostId, QStringLiteral("device-a")),
                                                 HostRig::descriptor(hostId, QStringLiteral("device-b"))},
                                                UsageMode::single, QStringLiteral("device-b"))));
        rig.bind(QStringLiteral("device-a"), kDesk);
        rig.bind(QStringLiteral("device-b"), kPatio);

        HostCoordinator &restarted = rig.startProcess();
        QCOMPARE(rig.process->runtimes.built, std::vector<QString>{QStringLiteral("device-b")});
        QCOMPARE(skipOf(restarted, QStringLiteral("device-a")), DeviceStartupSkipReason::notSelectedInSingleMode);
        QVERIFY(std::holds_alternative<DeviceRuntimeRunningView>(restarted.snapshot().device(u"device-b")->runtime));
    }

    // The host's end stops every runtime one after the other; one that fails to stop is logged and
    // the others still stop; nothing guarded runs afterwards.
    void shutdownStopsEveryRuntime()
    {
        HostRig rig;
        HostCoordinator &first = rig.startProcess();
        const QString hostId = rig.hostId();
        test::await(first.commitManifest(change({HostRig::descriptor(hostId, QStringLiteral("device-a")),
                                                 HostRig::descriptor(hostId, QStringLiteral("device-b"))})));
        rig.bind(QStringLiteral("device-a"), kDesk);
        rig.bind(QStringLiteral("device-b"), kPatio);
        HostCoordinator &restarted = rig.startProcess();
        const auto &runtimes = rig.process->runtimes.runtimes;
        QCOMPARE(runtimes.size(), std::size_t(2));
        runtimes[0].script->failures.insert(QStringLiteral("releaseAll"), QStringLiteral("the output hung"));

        test::InstalledLogger log;
        test::await(restarted.shutdown());
        QVERIFY(logged(log.sink, QStringLiteral("Could not shut down Device device-a")));
        QVERIFY(runtimes[0].script->journal.contains(QStringLiteral("releaseAll")));
        QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(runtimes[1].runtime->state().value()));
        // A second shutdown joins the first; guarded operations are refused.
        test::await(restarted.shutdown());
        QVERIFY(!test::failureOf(restarted.recover()).isEmpty());
    }

    // A device carried over from an earlier version has no output yet; it takes the system default
    // unless a device the host lists plays there.
    void aCarriedOverDeviceTakesOnlyAFreeDefault_data()
    {
        QTest::addColumn<bool>("holderListed");
        QTest::addColumn<bool>("started");
        QTest::newRow("held by a listed device") << true << false;
        QTest::newRow("held by a device no longer listed") << false << true;
    }
    void aCarriedOverDeviceTakesOnlyAFreeDefault()
    {
        QFETCH(bool, holderListed);
        QFETCH(bool, started);
        test::InstalledLogger log;
        HostRig rig;
        HostCoordinator &first = rig.startProcess();
        const QString hostId = rig.hostId();
        std::vector<DeviceRuntimeDescriptor> descriptors{HostRig::descriptor(hostId, QStringLiteral("device-old"), 1, false)};
        if (holderListed)
            descriptors.push_back(HostRig::descriptor(hostId, QStringLiteral("device-holder")));
        test::await(first.commitManifest(change(descriptors)));
        rig.bind(QStringLiteral("device-holder"), kDesk);

        HostCoordinator &restarted = rig.startProcess();
        const bool oldStarted = std::find(rig.process->runtimes.built.begin(), rig.process->runtimes.built.end(),
                                          QStringLiteral("device-old"))
            != rig.process->runtimes.built.end();
        QCOMPARE(oldStarted, started);
        const auto oldRoute = rig.process->routing.stateFor(PlaybackHostDeviceId::parse(QStringLiteral("device-old")));
        const auto holderRoute = rig.process->routing.stateFor(PlaybackHostDeviceId::parse(QStringLiteral("device-holder")));
        if (started) {
            QCOMPARE(oldRoute->binding.endpointId.text(), kDesk);
            QCOMPARE(holderRoute, std::nullopt);
            // Its descriptor now names its binding.
            QCOMPARE(restarted.rosterEntry(QStringLiteral("device-old"))->descriptor.outputBindingReference(),
                     QStringLiteral("device-old"));
            QCOMPARE(restarted.controller()->manifest().generation(), 2);
            QVERIFY(logged(log.sink, u"released the output " + kDesk
                                         + u" held by device-holder, which this Host no longer lists, for device-old"));
        } else {
            QCOMPARE(oldRoute, std::nullopt);
            QCOMPARE(holderRoute->binding.endpointId.text(), kDesk);
            QVERIFY(logged(log.sink, u"the system default output " + kDesk
                                         + u" already plays device-holder; leaving device-old unstarted"));
        }
    }

    // Signed out: every route whose removal can be saved goes, one that cannot stays; the binding
    // files go all the same and the host is unconfigured.
    void aSignedOutRebuildReleasesTheRoutes_data()
    {
        QTest::addColumn<bool>("saveable");
        QTest::newRow("removal saved") << true;
        QTest::newRow("removal cannot be saved") << false;
    }
    void aSignedOutRebuildReleasesTheRoutes()
    {
        QFETCH(bool, saveable);
        test::InstalledLogger log;
        HostRig rig;
        rig.startProcess();
        rig.bind(QStringLiteral("device-a"), kDesk);
        rig.rebuildManifest = []() -> Task<std::optional<HostManifestRebuild>> {
            co_return HostManifestRebuild{HostRebuildSignedOut{3}};
        };
        HostCoordinator &restarted = rig.startProcess();
        if (!saveable)
            test::writeRaw(rig.routingRoot() + QStringLiteral("/output-routing-bindings.%1.json")
                                                   .arg(rig.process->routing.currentGeneration().value + 1),
                           "{in the way");

        QCOMPARE(failureOf(restarted.recover()), kRecoveryRequired);
        QCOMPARE(rig.process->routing.states().size(), size_t(saveable ? 0 : 1));
        QCOMPARE(test::filesBelow(rig.routingRoot()), QStringList());
        QCOMPARE(std::get<HostStartupUnconfigured>(restarted.startupOutcome()).highestGeneration, 3);
        QCOMPARE(logged(log.sink, QStringLiteral("signed out \u2014 released the output route left by device-a")), saveable);
        QCOMPARE(logged(log.sink, QStringLiteral("signed out, but could not release the output route left by device-a")),
                 !saveable);
        // The next manifest is numbered above what the rebuild found.
        const QString hostId = rig.hostId();
        test::await(restarted.commitManifest(change({HostRig::descriptor(hostId, QStringLiteral("device-a"))})));
        QCOMPARE(restarted.controller()->manifest().generation(), 4);
    }

    void aRebuiltManifestStartsItsDevices()
    {
        HostRig rig;
        rig.startProcess();
        const QString hostId = rig.hostId();
        rig.bind(QStringLiteral("device-a"), kDesk);
        const DeviceRuntimeDescriptor a = HostRig::descriptor(hostId, QStringLiteral("device-a"));
        const HostManifest manifest(1, 5, hostId, HostRig::customer(), UsageMode::multi, QStringLiteral("device-a"),
                                    {DeviceDescriptorReference(QStringLiteral("device-a"), 1, HostManifestStore::descriptorDigest(a))},
                                    {}, {HostBindingReference(QStringLiteral("device-a"), QStringLiteral("device-a"))});
        rig.rebuildManifest = [=]() -> Task<std::optional<HostManifestRebuild>> {
            co_return HostManifestRebuild{HostRebuildRebuilt{{manifest, {a}}}};
        };
        HostCoordinator &restarted = rig.startProcess(HostStartupManifestRecovery{5});
        const HostSetupCompletion done = test::await(restarted.recover());
        QCOMPARE(done, (HostSetupCompletion{QStringLiteral("device-a"), QStringLiteral("Loa device-a"), QStringLiteral("Sảnh chính")}));
        QCOMPARE(rig.process->runtimes.built, std::vector<QString>{QStringLiteral("device-a")});
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(restarted.snapshot().surface()));
    }

    void withoutADraftThereIsNothingToRecover()
    {
        test::InstalledLogger log;
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        QCOMPARE(failureOf(coordinator.recover()), kRecoveryRequired);
        // The screen only says that it failed; the log says why.
        const std::optional<LogRecord> failed =
            recordOf(log.sink, kStartupTag, QStringLiteral("recovery did not finish: recoveryRequired"));
        QVERIFY(failed);
        QCOMPARE(failed->error, QStringLiteral("no setup draft is left to finish"));
    }

    // A draft that cannot be read (damaged, cut short) keeps its setup from being finished: the
    // recovery says so in the log, the surface offers to set it aside, and setting it aside keeps
    // the file under another name and lets the next setup start as on a new computer.
    void anUnreadableDraftIsSetAside()
    {
        test::InstalledLogger log;
        HostRig rig;
        const QString draftPath = hostSetupDraftPath(rig.dir.path());
        test::writeRaw(draftPath, "{}");
        HostCoordinator &coordinator = rig.startProcess();
        QCOMPARE(coordinator.surface(),
                 HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning,
                                                         HostSetupLeftover{HostSetupLeftover::Draft::damaged}}));

        QCOMPARE(failureOf(coordinator.recover()), kRecoveryRequired);
        const std::optional<LogRecord> failed =
            recordOf(log.sink, kStartupTag, QStringLiteral("recovery did not finish: recoveryRequired"));
        QVERIFY(failed);
        QCOMPARE(failed->error, QStringLiteral("host_setup_draft_envelope has unexpected or missing fields"));
        QVERIFY(QFile::exists(draftPath));

        test::await(coordinator.setAsideUnfinishedSetup());
        const QString kept = draftPath + u".damaged-20260101T000000Z";
        QVERIFY(!QFile::exists(draftPath));
        QCOMPARE(test::contentOf(kept), QByteArray("{}"));
        const std::optional<LogRecord> setAside =
            recordOf(log.sink, kStartupTag, QStringLiteral("set the unfinished setup aside"));
        QVERIFY(setAside);
        QVERIFY2(setAside->message.contains(kept), qPrintable(setAside->message));
        QVERIFY2(setAside->message.contains(u"host_setup_draft_envelope has unexpected or missing fields"),
                 qPrintable(setAside->message));
        QVERIFY(std::holds_alternative<HostSurfaceUnconfigured>(coordinator.snapshot().surface()));

        // The next setup is a first one; the file set aside stays.
        const HostAuthorization authorization = rig.signIn();
        const QList<HostAudioEndpoint> endpoints = test::await(coordinator.list());
        HostSetupCommitRequest request;
        request.authorizationId = authorization.authorizationId;
        request.usageMode = UsageMode::multi;
        request.location = authorization.locations.front();
        request.deviceName = QStringLiteral("Quầy bar");
        request.selectionToken = endpoints.front().selectionToken;
        request.listenTestAcknowledged = true;
        const HostSetupCompletion done = test::await(coordinator.commit(request));
        QCOMPARE(rig.process->runtimes.built, std::vector<QString>{done.deviceId});
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(coordinator.snapshot().surface()));
        QCOMPARE(test::contentOf(kept), QByteArray("{}"));
        // A new process finds nothing left to recover.
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(rig.startProcess().surface()));
    }

    // A draft and its record that both read can still finish their setup: they are not set aside
    // before a recovery has failed, and the refusal is logged.
    void aSetupRecoveryMayFinishIsNotSetAside()
    {
        test::InstalledLogger log;
        HostRig rig;
        const HostAuthorization authorization = rig.signIn();
        HostSetupDraftStore drafts(hostSetupDraftPath(rig.dir.path()), rig.time);
        drafts.writeNow(readableDraft(authorization));
        const QByteArray written = test::contentOf(drafts.path());
        const LocalProvisioningOperation record = unsentRecord(authorization, QStringLiteral("Quầy bar"));
        test::await(rig.operations.write(record));
        HostCoordinator &coordinator = rig.startProcess();
        const HostSurface recovery = HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning};
        QCOMPARE(coordinator.surface(), recovery);

        QCOMPARE(test::failureOf(coordinator.setAsideUnfinishedSetup()), kRecoveryRequired);
        const std::optional<LogRecord> refused =
            recordOf(log.sink, kStartupTag, QStringLiteral("did not set the unfinished setup aside"));
        QVERIFY(refused);
        QCOMPARE(refused->error, QStringLiteral("the unfinished setup can still be finished, so it is not set aside"));
        QCOMPARE(test::contentOf(drafts.path()), written);
        QCOMPARE(test::filesBelow(rig.dir.path() + u"/host"), QStringList{QStringLiteral("setup-draft.json")});
        QCOMPARE(test::await(rig.operations.read())->operationId, record.operationId);
        QCOMPARE(coordinator.surface(), recovery);
    }

    // Whatever an interrupted setup left that recovery cannot finish is set aside from the page: the
    // draft file beside itself, the record in the keyring's set-aside list with its recovery key.
    // A new process then asks for no recovery, and a player under another name is set up.
    void everyLeftoverIsSetAside_data()
    {
        QTest::addColumn<Leftover>("leftover");
        QTest::addColumn<int>("draft");
        QTest::addColumn<bool>("record");
        QTest::addColumn<bool>("registered");
        QTest::newRow("damaged draft, record of a registered player")
            << Leftover::damagedDraftRegistered << int(HostSetupLeftover::Draft::damaged) << true << true;
        QTest::newRow("damaged draft, record never sent")
            << Leftover::damagedDraftNeverSent << int(HostSetupLeftover::Draft::damaged) << true << false;
        QTest::newRow("record of a registered player, no draft")
            << Leftover::recordOnly << int(HostSetupLeftover::Draft::none) << true << true;
        QTest::newRow("readable draft, no record")
            << Leftover::draftOnly << int(HostSetupLeftover::Draft::readable) << false << false;
    }
    void everyLeftoverIsSetAside()
    {
        QFETCH(Leftover, leftover);
        QFETCH(int, draft);
        QFETCH(bool, record);
        QFETCH(bool, registered);
        test::InstalledLogger log;
        HostRig rig;
        const QString draftPath = hostSetupDraftPath(rig.dir.path());
        HostAuthorization authorization;
        {
            HostCoordinator &first = rig.startProcess();
            authorization = rig.signIn();
            switch (leftover) {
            case Leftover::damagedDraftRegistered:
            case Leftover::recordOnly:
                // The service made the player and its credential is stored; the process stops
                // before the service hears that it arrived.
                rig.fake.failNext(test::FakeProvisioningService::kAcknowledgePath,
                                  test::FakeProvisioningService::Failure::before);
                QVERIFY(failureOf(first.commit(setupRequest(first, authorization, QStringLiteral("Quầy bar"))))
                            .startsWith(u"HostPresentationFailure("));
                if (leftover == Leftover::recordOnly)
                    QVERIFY(QFile::remove(draftPath));
                else
                    test::writeRaw(draftPath, "{}");
                break;
            case Leftover::damagedDraftNeverSent:
                test::await(rig.operations.write(unsentRecord(authorization, QStringLiteral("Quầy bar"))));
                test::writeRaw(draftPath, "{\"cut");
                break;
            case Leftover::draftOnly:
                rig.process->drafts.writeNow(readableDraft(authorization));
                break;
            }
        }
        const std::optional<QByteArray> draftBytes =
            QFile::exists(draftPath) ? std::optional(test::contentOf(draftPath)) : std::nullopt;
        const std::optional<LocalProvisioningOperation> stored = test::await(rig.operations.read());
        QCOMPARE(stored.has_value(), record);
        const std::optional<QString> secret =
            stored ? test::await(rig.secure.keyring.read(RecoveryKeyOwner::secretItem(stored->operationId)))
                   : std::nullopt;
        // A registration the service answered holds its recovery key; one never sent may not yet.
        QVERIFY(secret.has_value() || !registered);

        // The page says what was found and names the player the service made, as it authorized it.
        HostCoordinator &restarted = rig.startProcess();
        const HostSurface found = restarted.surface();
        const auto *recovery = std::get_if<HostSurfaceRecoveryRequired>(&found);
        QVERIFY(recovery && recovery->leftover);
        QCOMPARE(int(recovery->leftover->draft), draft);
        QCOMPARE(recovery->leftover->record, record);
        QCOMPARE(recovery->leftover->registered.has_value(), registered);
        if (registered)
            QCOMPARE(*recovery->leftover->registered,
                     (HostLeftoverPlayer{rig.fake.operations.begin()->second.deviceId, QStringLiteral("Quầy bar"),
                                         QStringLiteral("Sảnh chính")}));

        test::await(restarted.setAsideUnfinishedSetup());
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(restarted.surface()));
        const std::optional<LogRecord> setAside =
            recordOf(log.sink, kStartupTag, QStringLiteral("set the unfinished setup aside"));
        QVERIFY(setAside);
        QVERIFY2(setAside->message.contains(u"the setup draft is kept as " + draftPath) == draftBytes.has_value(),
                 qPrintable(setAside->message));
        QVERIFY2(setAside->message.contains(u"is kept in the keyring under " + rig.operations.setAsideItem()) == record,
                 qPrintable(setAside->message));
        QVERIFY2(setAside->message.contains(u"The service already made the player \"Quầy bar\" in zone \"Sảnh chính\"")
                     == registered,
                 qPrintable(setAside->message));

        // A restart asks for no recovery, and a player under another name is set up and plays.
        HostCoordinator &again = rig.startProcess();
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(again.surface()));
        const HostSetupCompletion done =
            test::await(again.commit(setupRequest(again, authorization, QStringLiteral("Quầy sân"))));
        QCOMPARE(done.deviceName, QStringLiteral("Quầy sân"));
        const auto entry = again.rosterEntry(done.deviceId);
        QVERIFY(entry && entry->runtime);
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(again.snapshot().surface()));
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(rig.startProcess().surface()));

        // Everything it left is still there for support.
        const QStringList kept = QDir(rig.dir.path() + u"/host").entryList({QStringLiteral("setup-draft.json.*")});
        if (draftBytes) {
            QCOMPARE(kept.size(), 1);
            QCOMPARE(test::contentOf(rig.dir.path() + u"/host/" + kept.front()), *draftBytes);
        } else {
            QCOMPARE(kept, QStringList());
        }
        const std::vector<LocalProvisioningOperation> records = test::await(rig.operations.readSetAside());
        QCOMPARE(records.size(), size_t(record ? 1 : 0));
        if (stored) {
            QCOMPARE(records.front().operationId, stored->operationId);
            QCOMPARE(records.front().phase, stored->phase);
            QCOMPARE(records.front().deviceId, stored->deviceId);
            QCOMPARE(test::await(rig.secure.keyring.read(RecoveryKeyOwner::secretItem(stored->operationId))), secret);
        }
    }

    // A setup under the same name and zone as a registration set aside takes that registration
    // over: the player the service already made is the one added, and no second one is made.
    void theSameNameAndZoneTakeOverTheRegistrationSetAside()
    {
        HostRig rig;
        HostCoordinator &first = rig.startProcess();
        const HostAuthorization authorization = rig.signIn();
        QVERIFY(failASetupAfterItsRegistration(rig, first, authorization).startsWith(u"HostPresentationFailure("));
        test::writeRaw(hostSetupDraftPath(rig.dir.path()), "{}");
        const QString deviceId = rig.fake.operations.begin()->second.deviceId;

        HostCoordinator &restarted = rig.startProcess();
        test::await(restarted.setAsideUnfinishedSetup());
        const HostSetupCompletion done =
            test::await(restarted.commit(setupRequest(restarted, authorization, QStringLiteral("Quầy bar"))));
        QCOMPARE(done.deviceId, deviceId);
        QCOMPARE(rig.fake.devicesMade, 1);
        QCOMPARE(rig.service.requestsTo(test::FakeProvisioningService::kRegisterPath).size(), size_t(1));
        QCOMPARE(rig.fake.operations.begin()->second.state, int(test::FakeProvisioningService::acknowledged));
        // Taken back out of the list, and forgotten once finished as any finished setup is.
        QCOMPARE(test::await(rig.operations.readSetAside()).size(), size_t(0));
        QCOMPARE(test::await(rig.operations.read()), std::nullopt);
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(rig.startProcess().surface()));
    }

    // The player of a registration set aside was removed at the service (as the page advised): the
    // same name and zone set up again registers a new player that plays, and the registration set
    // aside leaves the list with its credential and recovery key, which can never be of use again.
    // Another name goes ahead, and a restart asks for nothing.
    void aRegistrationSetAsideWhosePlayerWasRemovedIsNotResumed_data()
    {
        QTest::addColumn<Interrupted>("interrupted");
        QTest::newRow("acknowledgement lost") << Interrupted::acknowledgement;
        QTest::newRow("registration's answer lost") << Interrupted::registrationAnswer;
    }
    void aRegistrationSetAsideWhosePlayerWasRemovedIsNotResumed()
    {
        QFETCH(Interrupted, interrupted);
        test::InstalledLogger log;
        HostRig rig;
        rig.startProcess();
        const HostAuthorization authorization = rig.signIn();
        const QString removed = setAsideARegisteredSetup(rig, authorization, interrupted);
        QVERIFY(!removed.isEmpty());
        const RecoveryOperationId setAside = test::await(rig.operations.readSetAside()).front().operationId;
        QVERIFY(test::await(rig.secure.keyring.read(RecoveryKeyOwner::secretItem(setAside))));
        QCOMPARE(test::await(rig.credentials.read(removed)).has_value(), interrupted == Interrupted::acknowledgement);
        QVERIFY(rig.fake.removeDevice(removed));

        HostCoordinator &coordinator = rig.startProcess();
        const HostSetupCompletion done =
            test::await(coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy bar"))));
        QVERIFY2(done.deviceId != removed, qPrintable(done.deviceId));
        QCOMPARE(rig.fake.devicesMade, 2);
        const auto entry = coordinator.rosterEntry(done.deviceId);
        QVERIFY(entry && entry->runtime);
        QVERIFY(!coordinator.rosterEntry(removed));
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(coordinator.snapshot().surface()));
        QCOMPARE(test::await(rig.operations.readSetAside()).size(), size_t(0));
        QCOMPARE(test::await(rig.credentials.read(removed)), std::nullopt);
        QCOMPARE(test::await(rig.secure.keyring.read(RecoveryKeyOwner::secretItem(setAside))), std::nullopt);
        const std::optional<LogRecord> notResumed = recordOf(log.sink, QStringLiteral("playback_host.provisioning"),
                                                             QStringLiteral("the registration set aside for \"Quầy bar\""));
        QVERIFY(notResumed);
        QVERIFY2(notResumed->message.endsWith(u"cannot be resumed; it leaves the set-aside list with its credential "
                                              u"and a new player is registered"),
                 qPrintable(notResumed->message));

        const HostSetupCompletion other =
            test::await(coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy sân"))));
        QVERIFY(coordinator.rosterEntry(other.deviceId) && coordinator.rosterEntry(other.deviceId)->runtime);
        QCOMPARE(test::await(rig.operations.read()), std::nullopt);
        HostCoordinator &again = rig.startProcess();
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(again.surface()));
        QCOMPARE(rig.process->runtimes.built, (std::vector<QString>{done.deviceId, other.deviceId}));
    }

    // A take-back that fails for a reason that may pass (the network) fails the setup and leaves
    // nothing behind: no draft, no record, the list as it was. Another name goes ahead, a restart
    // asks for nothing, and the same name and zone later take the registration over.
    void aTakeBackThatFailsLeavesNothingBehind()
    {
        HostRig rig;
        rig.startProcess();
        const HostAuthorization authorization = rig.signIn();
        const QString made = setAsideARegisteredSetup(rig, authorization, Interrupted::registrationAnswer);
        const QString list = setAsideList(rig);

        HostCoordinator &coordinator = rig.startProcess();
        rig.fake.failNext(test::FakeProvisioningService::kRecoverPath, test::FakeProvisioningService::Failure::before);
        QCOMPARE(failureOf(coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy bar")))),
                 QStringLiteral("HostPresentationFailure(networkUnavailable)"));
        QVERIFY(!QFile::exists(hostSetupDraftPath(rig.dir.path())));
        QCOMPARE(test::await(rig.operations.read()), std::nullopt);
        QCOMPARE(setAsideList(rig), list);
        QCOMPARE(rig.fake.devicesMade, 1);

        HostCoordinator &restarted = rig.startProcess();
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(restarted.surface()));
        const HostSetupCompletion other =
            test::await(restarted.commit(setupRequest(restarted, authorization, QStringLiteral("Quầy sân"))));
        QVERIFY(restarted.rosterEntry(other.deviceId)->runtime);
        const HostSetupCompletion taken =
            test::await(restarted.commit(setupRequest(restarted, authorization, QStringLiteral("Quầy bar"))));
        QCOMPARE(taken.deviceId, made);
        QCOMPARE(rig.fake.devicesMade, 2);
        QCOMPARE(test::await(rig.operations.readSetAside()).size(), size_t(0));
    }

    // A registration set aside is taken back only by a setup of its name in its own zone: the same
    // name in another zone registers a player of its own and leaves the registration set aside.
    void aRegistrationSetAsideIsTakenBackOnlyInItsZone()
    {
        HostRig rig;
        const QString otherZone = QStringLiteral("Sân thượng");
        rig.accountService.zones.push_back({QStringLiteral("7c2e3d4f-5061-4b7c-9d8e-9fa0b1c2d3e4"), otherZone,
                                            rig.accountService.branches.front().id, 5, 0});
        rig.startProcess();
        const HostAuthorization authorization = rig.signIn();
        QCOMPARE(authorization.locations.size(), qsizetype(2));
        const QString made = setAsideARegisteredSetup(rig, authorization);
        const QString list = setAsideList(rig);

        HostCoordinator &coordinator = rig.startProcess();
        const HostSetupCompletion elsewhere = test::await(
            coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy bar"), otherZone)));
        QVERIFY2(elsewhere.deviceId != made, qPrintable(elsewhere.deviceId));
        QCOMPARE(rig.fake.devicesMade, 2);
        QCOMPARE(setAsideList(rig), list);

        const HostSetupCompletion taken =
            test::await(coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy bar"))));
        QCOMPARE(taken.deviceId, made);
        QCOMPARE(rig.fake.devicesMade, 2);
    }

    // A set-aside list in the keyring that does not decode never keeps a new leftover from being set
    // aside: the list is kept as it was under a name of its own (the log names it), and a new list
    // holds the new record.
    void aSetAsideListThatDoesNotDecodeIsKeptBeside()
    {
        test::InstalledLogger log;
        HostRig rig;
        const QString damaged = QStringLiteral("[{\"setAsideAt\":");
        test::await(rig.secure.keyring.write(rig.operations.setAsideItem(), damaged));
        rig.startProcess();
        const HostAuthorization authorization = rig.signIn();
        const LocalProvisioningOperation record = unsentRecord(authorization, QStringLiteral("Quầy bar"));
        test::await(rig.operations.write(record));
        test::writeRaw(hostSetupDraftPath(rig.dir.path()), "{\"cut");

        HostCoordinator &coordinator = rig.startProcess();
        QVERIFY(std::holds_alternative<HostSurfaceRecoveryRequired>(coordinator.surface()));
        QCOMPARE(test::failureOf(coordinator.setAsideUnfinishedSetup()), QStringLiteral("<no failure>"));
        const QString keptAs = rig.operations.setAsideItem() + u".unreadable-"
            + QString::number(std::chrono::floor<std::chrono::milliseconds>(rig.time.utcNow()).time_since_epoch().count());
        QCOMPARE(test::await(rig.secure.keyring.read(keptAs)), std::optional<QString>(damaged));
        const std::vector<LocalProvisioningOperation> records = test::await(rig.operations.readSetAside());
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(records.front().operationId, record.operationId);
        const std::optional<LogRecord> setAside =
            recordOf(log.sink, kStartupTag, QStringLiteral("set the unfinished setup aside"));
        QVERIFY(setAside);
        QVERIFY2(setAside->message.contains(u"could not be read and is kept as it was under " + keptAs),
                 qPrintable(setAside->message));
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(rig.startProcess().surface()));
    }

    // A recovery of an interrupted setup that fails, whatever stopped it, offers to set the setup
    // aside. A failure that does not show the setup beyond finishing (a refusal the service did not
    // back with its word that the player is gone, among them the unimplemented of a bare 404, or
    // the network) offers it beside the recovery, with the cause; only the service's word that the
    // player is gone leaves the set-aside alone. Once set aside, the same name and zone take the
    // player over while it stands, or make a new one when it was removed.
    void aFailedRecoveryOffersTheSetAside_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("retry");
        const QString unknown = QStringLiteral("HostPresentationFailure(unknown)");
        const int refused = int(HostRecoveryRetry::refused);
        QTest::newRow("the network fails") << QStringLiteral("network")
                                           << QStringLiteral("HostPresentationFailure(networkUnavailable)")
                                           << int(HostRecoveryRetry::unreachable);
        QTest::newRow("a bare HTTP 401") << QStringLiteral("401") << unknown << refused;
        QTest::newRow("a bare HTTP 403") << QStringLiteral("403") << unknown << refused;
        QTest::newRow("a bare HTTP 404") << QStringLiteral("404")
                                         << QStringLiteral("HostPresentationFailure(unsupported)") << refused;
        QTest::newRow("Connect unauthenticated") << QStringLiteral("unauthenticated") << unknown << refused;
        QTest::newRow("Connect permission denied") << QStringLiteral("permission_denied") << unknown << refused;
        QTest::newRow("Connect not found") << QStringLiteral("not_found") << unknown << refused;
        QTest::newRow("its player was removed at the service") << QStringLiteral("removed") << kRecoveryRequired << -1;
    }
    void aFailedRecoveryOffersTheSetAside()
    {
        QFETCH(QString, fault);
        QFETCH(QString, failure);
        QFETCH(int, retry);
        const bool removed = fault == u"removed";
        HostRig rig;
        HostCoordinator &first = rig.startProcess();
        const HostAuthorization authorization = rig.signIn();
        QVERIFY(failASetupAfterItsRegistration(rig, first, authorization).startsWith(u"HostPresentationFailure("));
        const QString made = rig.fake.operations.begin()->second.deviceId;

        HostCoordinator &restarted = rig.startProcess();
        QCOMPARE(restarted.surface(), HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}));
        const QString acknowledgement = test::FakeProvisioningService::kAcknowledgePath;
        if (removed) {
            QVERIFY(rig.fake.removeDevice(made));
        } else if (fault == u"network") {
            rig.fake.failNext(acknowledgement, test::FakeProvisioningService::Failure::before);
        } else if (const std::optional<ConnectCode> code = connectCodeFromName(fault)) {
            rig.fake.refuseNext(acknowledgement, test::FakeReply::error(*code, QStringLiteral("refused")));
        } else {
            rig.fake.refuseNext(acknowledgement, test::FakeReply::http(fault.toInt(), "refused"));
        }
        QCOMPARE(failureOf(restarted.recover()), failure);
        const HostSurface offered = restarted.snapshot().surface();
        const auto *recovery = std::get_if<HostSurfaceRecoveryRequired>(&offered);
        QVERIFY(recovery && recovery->leftover);
        QCOMPARE(recovery->leftover->registered.has_value(), true);
        QCOMPARE(recovery->leftover->registered->deviceId, made);
        QCOMPARE(recovery->leftover->registered->removedAtService, removed);
        QCOMPARE(recovery->leftover->retry,
                 retry < 0 ? std::nullopt : std::optional(HostRecoveryRetry(retry)));
        QCOMPARE(rig.fake.devicesMade, 1);

        test::await(restarted.setAsideUnfinishedSetup());
        const HostSetupCompletion done =
            test::await(restarted.commit(setupRequest(restarted, authorization, QStringLiteral("Quầy bar"))));
        QCOMPARE(done.deviceId == made, !removed);
        QVERIFY(restarted.rosterEntry(done.deviceId)->runtime);
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(rig.startProcess().surface()));
    }

    // A setup that failed in this session left its registration (the service made the player, the
    // acknowledgement was lost), and the player was then removed at the service: the same name and
    // zone set up again set that registration aside with its recovery key and register a new player
    // that plays. A restart asks for nothing.
    void anUnfinishedRegistrationWhosePlayerWasRemovedIsSetAside()
    {
        test::InstalledLogger log;
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        const HostAuthorization authorization = rig.signIn();
        QCOMPARE(failASetupAfterItsRegistration(rig, coordinator, authorization),
                 QStringLiteral("HostPresentationFailure(networkUnavailable)"));
        const std::optional<LocalProvisioningOperation> unfinished = test::await(rig.operations.read());
        QVERIFY(unfinished && unfinished->deviceId);
        const QString removed = *unfinished->deviceId;
        QVERIFY(rig.fake.removeDevice(removed));

        HostSetupCompletion done;
        QCOMPARE(test::failureText([&] {
                     done = test::await(
                         coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy bar"))));
                 }),
                 QStringLiteral("<no failure>"));
        QVERIFY2(done.deviceId != removed, qPrintable(done.deviceId));
        QCOMPARE(rig.fake.devicesMade, 2);
        const auto entry = coordinator.rosterEntry(done.deviceId);
        QVERIFY(entry && entry->runtime);
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(coordinator.snapshot().surface()));
        const std::vector<LocalProvisioningOperation> setAside = test::await(rig.operations.readSetAside());
        QCOMPARE(setAside.size(), size_t(1));
        QCOMPARE(setAside.front().operationId, unfinished->operationId);
        QCOMPARE(setAside.front().deviceId, unfinished->deviceId);
        QVERIFY(test::await(rig.secure.keyring.read(RecoveryKeyOwner::secretItem(unfinished->operationId))));
        QCOMPARE(test::await(rig.operations.read()), std::nullopt);
        const std::optional<LogRecord> setAsideLine = recordOf(
            log.sink, QStringLiteral("playback_host.provisioning"), QStringLiteral("the unfinished registration for \"Quầy bar\""));
        QVERIFY(setAsideLine);
        QVERIFY2(setAsideLine->message.endsWith(u"cannot be resumed; it is set aside and a new player is registered"),
                 qPrintable(setAsideLine->message));

        HostCoordinator &restarted = rig.startProcess();
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(restarted.surface()));
        QCOMPARE(rig.process->runtimes.built, std::vector<QString>{done.deviceId});
    }

    // A setup that failed in this session left its registration, and a setup of another name is
    // refused for it: the host asks for that setup's recovery at once, as a restart would. Recovery
    // finishes it while its player stands; once it fails (the player removed), the set-aside is
    // offered. Either way the other name then goes ahead, and a restart asks for nothing.
    void anotherNameRefusedForAnUnfinishedSetupOffersItsRecovery_data()
    {
        QTest::addColumn<bool>("removed");
        QTest::newRow("its player stands") << false;
        QTest::newRow("its player was removed at the service") << true;
    }
    void anotherNameRefusedForAnUnfinishedSetupOffersItsRecovery()
    {
        QFETCH(bool, removed);
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        const HostAuthorization authorization = rig.signIn();
        QCOMPARE(failASetupAfterItsRegistration(rig, coordinator, authorization),
                 QStringLiteral("HostPresentationFailure(networkUnavailable)"));
        // A failure that may pass is only the setup's own.
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(coordinator.snapshot().surface()));
        const QString made = rig.fake.operations.begin()->second.deviceId;
        if (removed)
            QVERIFY(rig.fake.removeDevice(made));

        QCOMPARE(failureOf(coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy sân")))),
                 kRecoveryRequired);
        QCOMPARE(coordinator.snapshot().surface(),
                 HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}));
        if (removed) {
            QCOMPARE(failureOf(coordinator.recover()), kRecoveryRequired);
            const HostSurface offered = coordinator.snapshot().surface();
            const auto *recovery = std::get_if<HostSurfaceRecoveryRequired>(&offered);
            QVERIFY(recovery && recovery->leftover && recovery->leftover->registered);
            QCOMPARE(recovery->leftover->registered->deviceId, made);
            test::await(coordinator.setAsideUnfinishedSetup());
        } else {
            QCOMPARE(test::await(coordinator.recover()).deviceId, made);
        }
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(coordinator.snapshot().surface()));

        HostSetupCompletion other;
        QCOMPARE(test::failureText([&] {
                     other = test::await(
                         coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy sân"))));
                 }),
                 QStringLiteral("<no failure>"));
        QVERIFY(!other.deviceId.isEmpty() && other.deviceId != made);
        const auto entry = coordinator.rosterEntry(other.deviceId);
        QVERIFY(entry && entry->runtime);
        QCOMPARE(coordinator.rosterEntry(made).has_value(), !removed);
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(rig.startProcess().surface()));
    }

    // The acknowledgement of a new player is refused while the player stands (a proxy or gateway
    // in front of the service answering a bare 401 or 403, or a replica that has not seen the
    // credential yet), and staff repeat the same setup until it works: the service makes one
    // player, that player is the one added, and nothing is set aside. Once the player was removed
    // at the service (its recovery reads revoked), the registration is set aside and one new
    // player is made.
    void aRefusedAcknowledgementMakesNoSecondPlayer_data()
    {
        QTest::addColumn<Refusal>("refusal");
        QTest::addColumn<int>("refusals");
        QTest::addColumn<bool>("removed");
        const std::pair<Refusal, const char *> refusals[] = {{Refusal::bare401, "a bare HTTP 401"},
                                                              {Refusal::bare403, "a bare HTTP 403"},
                                                              {Refusal::connectUnauthenticated, "unauthenticated"}};
        for (const auto &[refusal, name] : refusals)
            for (const int times : {1, 2, 4})
                QTest::addRow("%s, %d times, the player stands", name, times) << refusal << times << false;
        QTest::newRow("the player removed at the service") << Refusal::connectUnauthenticated << 0 << true;
    }
    void aRefusedAcknowledgementMakesNoSecondPlayer()
    {
        QFETCH(Refusal, refusal);
        QFETCH(int, refusals);
        QFETCH(bool, removed);
        HostRig rig;
        HostCoordinator &coordinator = rig.startProcess();
        const HostAuthorization authorization = rig.signIn();
        const QString acknowledgement = test::FakeProvisioningService::kAcknowledgePath;
        if (removed)
            rig.fake.failNext(acknowledgement, test::FakeProvisioningService::Failure::before);
        else
            rig.fake.refuseNext(acknowledgement, refusalOf(refusal), refusals);

        // The player the service made at the first press, as the registration left for the next
        // one records it.
        QString first;
        QStringList failures;
        HostSetupCompletion done;
        for (int press = 0; press < 8; ++press) {
            const QString failed = test::failureText([&] {
                done = test::await(
                    coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy bar"))));
            });
            if (failed == u"<no failure>")
                break;
            failures << failed;
            const std::optional<LocalProvisioningOperation> kept = test::await(rig.operations.read());
            QVERIFY2(kept && kept->deviceId, qPrintable(failed));
            if (first.isEmpty())
                first = *kept->deviceId;
            QCOMPARE(*kept->deviceId, first);
            if (removed)
                QVERIFY(rig.fake.removeDevice(first));
        }

        if (removed) {
            QCOMPARE(failures, QStringList{QStringLiteral("HostPresentationFailure(networkUnavailable)")});
            QVERIFY2(done.deviceId != first, qPrintable(done.deviceId));
            QCOMPARE(rig.fake.devicesMade, 2);
            const std::vector<LocalProvisioningOperation> setAside = test::await(rig.operations.readSetAside());
            QCOMPARE(setAside.size(), size_t(1));
            QCOMPARE(setAside.front().deviceId, std::optional<QString>(first));
        } else {
            // Each refusal fails the press as one to try again, and keeps the registration.
            QCOMPARE(failures, QStringList(refusals, QStringLiteral("HostPresentationFailure(unknown)")));
            QCOMPARE(done.deviceId, first);
            QCOMPARE(rig.fake.devicesMade, 1);
            QCOMPARE(test::await(rig.operations.readSetAside()).size(), size_t(0));
            QCOMPARE(rig.fake.operations.begin()->second.state, int(test::FakeProvisioningService::acknowledged));
        }
        QCOMPARE(test::await(rig.operations.read()), std::nullopt);
        const auto entry = coordinator.rosterEntry(done.deviceId);
        QVERIFY(entry && entry->runtime);
        QCOMPARE(coordinator.snapshot().devices().size(), qsizetype(1));
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(rig.startProcess().surface()));
    }

    // A registration set aside is taken back by the same name and zone, and that attempt is cut
    // short by a lost answer: its acknowledgement's (the service acknowledged the player, the host
    // stored its credential) or its recovery's. After a restart the same name and zone take the
    // same player back: the service has one player, and the list lets the registration go.
    void aTakeBackCutShortKeepsWhatItLearned_data()
    {
        QTest::addColumn<QString>("lost");
        QTest::newRow("the acknowledgement's answer lost") << test::FakeProvisioningService::kAcknowledgePath;
        QTest::newRow("the recovery's answer lost") << test::FakeProvisioningService::kRecoverPath;
    }
    void aTakeBackCutShortKeepsWhatItLearned()
    {
        QFETCH(QString, lost);
        HostRig rig;
        rig.startProcess();
        const HostAuthorization authorization = rig.signIn();
        const QString made = setAsideARegisteredSetup(rig, authorization, Interrupted::registrationAnswer);
        QCOMPARE(test::await(rig.operations.readSetAside()).front().deviceId, std::nullopt);

        HostCoordinator &coordinator = rig.startProcess();
        rig.fake.failNext(lost, test::FakeProvisioningService::Failure::after);
        QCOMPARE(failureOf(coordinator.commit(setupRequest(coordinator, authorization, QStringLiteral("Quầy bar")))),
                 QStringLiteral("HostPresentationFailure(networkUnavailable)"));
        QCOMPARE(test::await(rig.operations.read()), std::nullopt);
        const std::vector<LocalProvisioningOperation> kept = test::await(rig.operations.readSetAside());
        QCOMPARE(kept.size(), size_t(1));
        if (lost == test::FakeProvisioningService::kAcknowledgePath)
            QCOMPARE(kept.front().deviceId, std::optional<QString>(made));
        QVERIFY(!coordinator.rosterEntry(made));

        HostCoordinator &restarted = rig.startProcess();
        QVERIFY(!std::holds_alternative<HostSurfaceRecoveryRequired>(restarted.surface()));
        HostSetupCompletion taken;
        QCOMPARE(test::failureText([&] {
                     taken = test::await(
                         restarted.commit(setupRequest(restarted, authorization, QStringLiteral("Quầy bar"))));
                 }),
                 QStringLiteral("<no failure>"));
        QCOMPARE(taken.deviceId, made);
        QCOMPARE(rig.fake.devicesMade, 1);
        QCOMPARE(rig.fake.operations.begin()->second.state, int(test::FakeProvisioningService::acknowledged));
        QCOMPARE(test::await(rig.operations.readSetAside()).size(), size_t(0));
        QCOMPARE(test::await(rig.operations.read()), std::nullopt);
        QVERIFY(restarted.rosterEntry(made)->runtime);
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(rig.startProcess().surface()));
    }

    void cleanupTestCase() { test::drainEvents(); }
};

QAVI_TEST_GUILESS_MAIN(TestHostRecovery)
#include "tst_host_recovery.moc"
