/*
 * Drives the playback host controller through manifest changes, starts, retries and shutdowns of
 * its devices. The runtimes come from a scripted factory, whose scripts can fail a named step or
 * hold it at a gate, so a test can stop an operation halfway, issue another one and then let both
 * finish. Results are read from three places: the roster entry, the journal of steps in each
 * script, and the factory's record of what it was asked for and what it built. A script must be
 * prepared before the start that will consume it.
 */
#include "features/playback_host/host_records_fixtures.h"
#include "features/playback_host/runtime/playback_host_controller.h"
#include "features/playback_host/runtime/scripted_device_runtime.h"

#include "core/utils/argument_error.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::test;

namespace {

using EntryProbe = TaskProbe<std::shared_ptr<const DeviceRuntimeRosterEntry>>;

// The names are looked up by the index of the state, so their order must follow the order of the
// alternatives. A new alternative needs a name at the same position, or the lookup names the wrong
// state or reads past the array.
QString stateName(const DeviceRuntimeState &state)
{
    static const char *names[] = {"idle", "starting", "ready", "failed", "stopping", "stopped"};
    return QString::fromLatin1(names[state.index()]);
}

// A runtime factory over scripted runtimes: it keeps every runtime it built, and the test decides
// how each of the next ones behaves.
class ScriptedFactory {
public:
    explicit ScriptedFactory(Scheduler &scheduler) : m_scheduler(scheduler) {}

    // The returned function holds a pointer to this object, so the factory has to outlive the
    // controller. The tests declare it first, which makes it be destroyed last.
    DeviceRuntimeFactory factory()
    {
        return [this](DeviceRuntimeDescriptor descriptor, HostServices services) -> Task<std::shared_ptr<DeviceRuntime>> {
            return build(std::move(descriptor), std::move(services));
        };
    }

    // The script of the next runtime built (a fresh one when none was prepared).
    ScriptPtr next = std::make_shared<RuntimeScript>();
    // Set: the factory itself fails with this text.
    QString buildFailure;
    // Set: the factory waits for this gate before building.
    std::shared_ptr<Promise<void>> buildGate;

    // Runs on every runtime built, before the controller sees it.
    std::function<void(DeviceRuntime &)> onBuilt;
    // Holds one element for each runtime made, in build order, so built[1] is the runtime of the
    // second successful build.
    std::vector<ScriptedRuntime> built;
    // Holds one element for each request, including those that fail or are still waiting, so it
    // can be longer than the list of built runtimes.
    std::vector<HostServices> servicesSeen;

private:
    // Runs in a fixed order: note the request, wait at the gate, fail if told to, then build. A
    // request is therefore counted even when no runtime comes of it, and a script is used up only
    // by a build that gets that far.
    Task<std::shared_ptr<DeviceRuntime>> build(DeviceRuntimeDescriptor descriptor, HostServices services)
    {
        servicesSeen.push_back(services);
        // The local copy keeps the promise alive while the coroutine is suspended, even if the
        // test clears the member in the meantime.
        if (auto gate = buildGate)
            co_await gate->future();
        if (!buildFailure.isEmpty())
            throw StateError(buildFailure);
        // Takes the prepared script and leaves a fresh one, so failures and gates set for one
        // runtime do not carry over to the next.
        auto script = std::exchange(next, std::make_shared<RuntimeScript>());
        // The number passed on is one more than the runtimes built so far: 1 for the first and 2
        // for its replacement.
        built.push_back(scriptedRuntime(m_scheduler, script, descriptor.deviceId(), qint64(built.size() + 1),
                                        std::move(services)));
        // Copied first: the returned expression would be moved from.
        std::shared_ptr<DeviceRuntime> runtime = built.back().runtime;
        if (onBuilt)
            onBuilt(*runtime);
        co_return runtime;
    }

    Scheduler &m_scheduler;
};

// The generations can be set one by one, so twoDevices(1, 2) leaves dev-a as it was and changes
// only dev-b.
std::vector<DeviceRuntimeDescriptor> twoDevices(std::int64_t generationA = 1, std::int64_t generationB = 1)
{
    return {sampleDescriptor(QStringLiteral("dev-a"), generationA), sampleDescriptor(QStringLiteral("dev-b"), generationB)};
}

// Keeps the order of the roster, so the comparisons check positions as well as membership.
QStringList rosterIds(const PlaybackHostController &controller)
{
    QStringList ids;
    for (const auto &entry : controller.roster())
        ids.push_back(entry->deviceId());
    return ids;
}

// Rebuilds the usual manifest with another host ID and copies the remaining fields, so that a
// refusal can only be due to the host.
HostManifest manifestWithHost(std::int64_t generation, const std::vector<DeviceRuntimeDescriptor> &descriptors,
                              const QString &hostId)
{
    const auto base = manifestOf(generation, descriptors);
    return HostManifest(1, generation, hostId, base.customerContext(), base.usageMode(), base.selectedDeviceId(),
                        base.descriptorReferences(), base.setupOperationReferences(), base.bindingReferences());
}

} // namespace

class TestPlaybackHostController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void builtFromTheManifest()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        // The descriptors are passed in reverse on purpose: the roster has to follow the order of
        // the manifest's references, not the order of this list.
        PlaybackHostController controller(manifestOf(1, descriptors), {descriptors[1], descriptors[0]}, {},
                                          factory.factory());
        QCOMPARE(rosterIds(controller), (QStringList{"dev-a", "dev-b"}));
        QCOMPARE(controller.selectedDeviceId(), std::optional<QString>(u"dev-a"_qs));
        QCOMPARE(controller.usageMode(), UsageMode::multi);
        QCOMPARE(stateName(controller.roster().front()->state()), u"idle"_qs);
        // Constructing the controller builds no runtime; that waits for a start.
        QVERIFY(factory.built.empty());
    }

    void refusedManifests_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failure");
        const QString notLater = QStringLiteral("Host manifest is not a later generation for this Host");
        const QString mismatch = QStringLiteral("Invalid argument (descriptors): Descriptors must exactly match the "
                                                "Host manifest roster");
        QTest::newRow("same generation") << "same generation" << notLater;
        QTest::newRow("older generation") << "older generation" << notLater;
        QTest::newRow("another host") << "another host" << notLater;
        QTest::newRow("another customer") << "another customer" << notLater;
        QTest::newRow("reference without descriptor") << "missing descriptor" << mismatch;
        QTest::newRow("descriptor without reference") << "extra descriptor" << mismatch;
        QTest::newRow("descriptor of another host")
            << "descriptor host" << "Invalid argument (descriptors): Descriptor dev-b belongs to another Host";
        QTest::newRow("descriptor of another customer")
            << "descriptor customer" << "Invalid argument (descriptors): Descriptor dev-b belongs to another customer";
    }
    void refusedManifests()
    {
        QFETCH(QString, change);
        QFETCH(QString, failure);
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        // The adopted manifest has generation 2, which leaves room for an older one (1), an equal
        // one (2) and a later one (3).
        const auto adopted = manifestOf(2, descriptors);
        PlaybackHostController controller(adopted, descriptors, {}, factory.factory());

        // This pair would be accepted as it stands: generation 3 follows 2, and dev-b moves to
        // generation 2 while nothing runs. Each branch below spoils one thing, so the expected
        // message belongs to that change alone.
        auto next = twoDevices(1, 2);
        auto manifest = manifestOf(3, next);
        if (change == u"same generation") {
            manifest = manifestOf(2, next);
        } else if (change == u"older generation") {
            manifest = manifestOf(1, next);
        } else if (change == u"another host") {
            manifest = manifestWithHost(3, next, QStringLiteral("host-2"));
        } else if (change == u"another customer") {
            manifest = manifestOf(3, next, VerifiedCustomerContext(u"cust-2"_qs, u"Other"_qs, 1767225600000));
        } else if (change == u"missing descriptor") {
            // The manifest was made before this line, so it still refers to dev-b while the list
            // now holds only dev-a. The next branch makes the opposite mismatch, with dev-c in the
            // list but not in the manifest.
            next.pop_back();
        } else if (change == u"extra descriptor") {
            next.push_back(sampleDescriptor(QStringLiteral("dev-c")));
        } else if (change == u"descriptor host") {
            const auto b = next[1];
            // The manifest keeps host-1's references and the device ID stays dev-b, so the roster
            // still matches and the check of the descriptor's own host is the one that refuses.
            next[1] = DeviceRuntimeDescriptor(1, 2, u"host-2"_qs, b.deviceId(), b.zoneId(), b.deviceName(), b.zoneName(),
                                              b.branchId(), b.branchName(), b.platform(), b.customerContext(),
                                              b.namespaceReferences(), b.outputBindingReference(), b.status());
        } else if (change == u"descriptor customer") {
            next[1] = sampleDescriptor(QStringLiteral("dev-b"), 2, std::nullopt,
                                       VerifiedCustomerContext(u"cust-2"_qs, u"Other"_qs, 1767225600000));
        }
        QCOMPARE(failureText([&] { controller.applyCommittedManifest(next, manifest); }), failure);
        // A refusal must change nothing. Had the update been applied in part, dev-b would show
        // generation 2 on the next line instead of 1.
        QCOMPARE(controller.manifest(), adopted);
        QCOMPARE(controller.roster().back()->descriptor().generation(), std::int64_t(1));
    }

    void descriptorWithoutCustomerPasses()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        // dev-b comes without a customer context. The customer check refuses a descriptor that
        // names a different customer, as in the table above, but one that names none is let
        // through.
        const std::vector<DeviceRuntimeDescriptor> next{
            descriptors[0], sampleDescriptor(QStringLiteral("dev-b"), 2, std::nullopt, std::nullopt,
                                             DeviceRuntimeStatus::legacyIdentityUnverified)};
        controller.applyCommittedManifest(next, manifestOf(2, next));
        QCOMPARE(controller.roster().back()->descriptor().status(), DeviceRuntimeStatus::legacyIdentityUnverified);
    }

    void unchangedDescriptorKeepsEntryAndRuntime()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        QVERIFY(EntryProbe(controller.startDevice(u"dev-a"_qs)).succeeded());
        // Kept as a pointer so that the comparison after the update tests for the same entry
        // object, not just for equal content.
        const auto before = controller.entry(u"dev-a"_qs);

        // dev-a is passed on unchanged, dev-b is left out and dev-c is new, so one update covers
        // keeping, removing and adding an entry.
        const auto next = std::vector<DeviceRuntimeDescriptor>{descriptors[0], sampleDescriptor(u"dev-c"_qs)};
        controller.applyCommittedManifest(next, manifestOf(2, next));
        QCOMPARE(controller.entry(u"dev-a"_qs), before);
        // The runtime must survive as well: an update that does not touch a device must not
        // interrupt what is running on it.
        QCOMPARE(controller.entry(u"dev-a"_qs)->runtime(), factory.built.front().runtime);
        QCOMPARE(stateName(before->state()), u"ready"_qs);
        QCOMPARE(rosterIds(controller), (QStringList{"dev-a", "dev-c"}));
        QCOMPARE(controller.manifest().generation(), std::int64_t(2));
    }

    void replacedEntriesKeepTheirPlace()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        const auto before = controller.entry(u"dev-a"_qs);
        // The new order is c, b, a, with dev-a at a new generation. IDs already in the roster hold
        // their places and new ones go to the end, so the result is a, b, c.
        const std::vector<DeviceRuntimeDescriptor> next{sampleDescriptor(u"dev-c"_qs), descriptors[1],
                                                        sampleDescriptor(u"dev-a"_qs, 2)};
        controller.applyCommittedManifest(next, manifestOf(2, next));
        QCOMPARE(rosterIds(controller), (QStringList{"dev-a", "dev-b", "dev-c"}));
        // The changed generation gives dev-a a new entry object, so a pointer taken before the
        // update no longer stands for the device.
        QVERIFY(controller.entry(u"dev-a"_qs) != before);
        QCOMPARE(controller.entry(u"dev-a"_qs)->descriptor().generation(), std::int64_t(2));
        // The selection follows the new manifest, not the first place in the roster, which still
        // belongs to dev-a.
        QCOMPARE(controller.selectedDeviceId(), std::optional<QString>(u"dev-c"_qs));
    }

    void changedGenerationOfAFailedRuntimeWaitsForItsShutdown()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        factory.next->failures.insert(QStringLiteral("eagerStart"), QStringLiteral("no station"));
        // The task succeeds even though the runtime's start failed; the failure shows in the state
        // of the entry, so callers have to look there.
        QVERIFY(EntryProbe(controller.startDevice(u"dev-b"_qs)).succeeded());
        QCOMPARE(stateName(controller.entry(u"dev-b"_qs)->state()), u"failed"_qs);

        const auto next = twoDevices(1, 2);
        // A failed runtime is still attached to its entry and may hold resources, so it counts as
        // running here. The refusal also leaves the manifest at generation 1.
        QCOMPARE(failureText([&] { controller.applyCommittedManifest(next, manifestOf(2, next)); }),
                 u"A running Device descriptor cannot be replaced in place"_qs);
        QCOMPARE(controller.manifest().generation(), std::int64_t(1));

        QVERIFY(TaskProbe<>(controller.shutdownDevice(u"dev-b"_qs)).succeeded());
        QCOMPARE(stateName(controller.entry(u"dev-b"_qs)->state()), u"stopped"_qs);
        // The same descriptors and the same generation 2 are accepted now, because the runtime has
        // stopped and the first attempt adopted nothing.
        controller.applyCommittedManifest(next, manifestOf(2, next));
        // Looked up again because the replacement is a new entry: it has no runtime and starts out
        // idle, and does not take over the stopped state.
        const auto replaced = controller.entry(u"dev-b"_qs);
        QCOMPARE(replaced->descriptor().generation(), std::int64_t(2));
        QVERIFY(!replaced->runtime());
        QCOMPARE(stateName(replaced->state()), u"idle"_qs);
    }

    void startDeviceOnAFailedEntryBuildsNothing_data()
    {
        QTest::addColumn<bool>("factoryFails");
        QTest::newRow("runtime failed its start") << false;
        QTest::newRow("runtime could not be built") << true;
    }
    void startDeviceOnAFailedEntryBuildsNothing()
    {
        QFETCH(bool, factoryFails);
        InstalledLogger logger;
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        // The two cases fail at different depths: either the factory throws and there is no
        // runtime, or a runtime is built and its own start step fails.
        if (factoryFails)
            factory.buildFailure = QStringLiteral("no credential");
        else
            factory.next->failures.insert(QStringLiteral("eagerStart"), QStringLiteral("no station"));
        QVERIFY(EntryProbe(controller.startDevice(u"dev-a"_qs)).succeeded());
        const auto entry = controller.entry(u"dev-a"_qs);
        QCOMPARE(stateName(entry->state()), u"failed"_qs);
        // The entry records a failure of its own only when the factory threw. Otherwise the failed
        // state comes from the runtime, the entry's failure stays empty, and the controller logs
        // nothing under its tag.
        QCOMPARE(entry->failure().has_value(), factoryFails);
        QCOMPARE(logger.sink.hasTag(u"playback_host.runtime"_qs), factoryFails);
        if (factoryFails) {
            QCOMPARE(logger.sink.records.back().message, u"Device dev-a could not be built or started"_qs);
            QCOMPARE(logger.sink.records.back().level, LogLevel::error);
        }
        const auto calls = factory.servicesSeen.size();

        // With the cause removed, another build would now succeed. An unchanged request count and
        // a state that is still failed therefore prove that startDevice did not try; leaving the
        // failed state takes a retry or a shutdown first.
        factory.buildFailure.clear();
        EntryProbe again(controller.startDevice(u"dev-a"_qs));
        QVERIFY(again.succeeded());
        QCOMPARE(*again.value(), entry);
        QCOMPARE(factory.servicesSeen.size(), calls);
        QCOMPARE(stateName(entry->state()), u"failed"_qs);
    }

    void concurrentStartsBuildOneRuntime()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        // Holding the start step keeps the first call in flight long enough for the second one to
        // meet it.
        factory.next->gate(QStringLiteral("eagerStart"));
        // The script must be copied before the start, because building swaps a fresh one into the
        // factory and the gate would then be out of reach.
        auto script = factory.next;

        EntryProbe first(controller.startDevice(u"dev-a"_qs));
        EntryProbe second(controller.startDevice(u"dev-a"_qs));
        QVERIFY(controller.entry(u"dev-a"_qs)->isStartInFlight());
        // Neither call may finish early: the second shares the running attempt, so opening the one
        // gate completes both, with one runtime and the same entry.
        QVERIFY(!first.done() && !second.done());
        script->open(QStringLiteral("eagerStart"));
        QVERIFY(first.succeeded() && second.succeeded());
        QCOMPARE(factory.built.size(), size_t(1));
        QCOMPARE(*first.value(), *second.value());
        QCOMPARE(stateName((*first.value())->state()), u"ready"_qs);
        QVERIFY(!controller.entry(u"dev-a"_qs)->isStartInFlight());
        QCOMPARE(factory.servicesSeen.front().startReason, DeviceRuntimeStartReason::coldStart);
    }

    // A listener of the runtime that asks for the start again while the start runs joins it.
    void startRequestedFromARuntimeListenerJoins()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        std::vector<EntryProbe> joined;
        // The listener is attached before the controller gets the runtime, so it also hears the
        // first change made by the start and calls back into the controller from inside that
        // start.
        factory.onBuilt = [&](DeviceRuntime &runtime) {
            QObject::connect(&runtime.state(), &ValueNotifierBase::changed, [&controller, &joined] {
                joined.push_back(EntryProbe(controller.startDevice(u"dev-a"_qs)));
            });
        };
        QVERIFY(EntryProbe(controller.startDevice(u"dev-a"_qs)).succeeded());
        QCOMPARE(factory.built.size(), size_t(1));
        // One request is made for each of the two state changes of a clean start. Had a request
        // begun a build of its own, the count of built runtimes above would be higher than one.
        QCOMPARE(joined.size(), size_t(2));
        QVERIFY(joined[0].succeeded() && joined[1].succeeded());
        QCOMPARE(stateName(controller.entry(u"dev-a"_qs)->state()), u"ready"_qs);
    }

    // Four requests overlap but yield two runtimes. The first retry waits for the running start,
    // then shuts that runtime down and builds another; the second retry and the later start join
    // the first retry.
    void retryDuringAStartWaitsThenReplacesTheRuntime()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        factory.next->gate(QStringLiteral("eagerStart"));
        auto firstScript = factory.next;

        EntryProbe start(controller.startDevice(u"dev-a"_qs));
        EntryProbe retry(controller.retryRuntime(u"dev-a"_qs, DeviceRuntimeStartReason::outputRecovery));
        EntryProbe joined(controller.retryRuntime(u"dev-a"_qs, DeviceRuntimeStartReason::coldStart));
        EntryProbe startJoinsRetry(controller.startDevice(u"dev-a"_qs));
        QCOMPARE(factory.built.size(), size_t(1));
        // closeAdmissions belongs to the shutdown steps. Its absence shows that the retry does not
        // tear down a runtime whose start is still running.
        QVERIFY(!firstScript->journal.contains(u"closeAdmissions"_qs));

        firstScript->open(QStringLiteral("eagerStart"));
        QVERIFY(start.succeeded());
        QVERIFY(retry.succeeded() && joined.succeeded() && startJoinsRetry.succeeded());
        QCOMPARE(factory.built.size(), size_t(2));
        QCOMPARE(stateName(factory.built[0].runtime->currentState()), u"stopped"_qs);
        // The exact journal proves the order: the start ran to its end, and then a complete
        // shutdown followed, with no steps mixed or repeated.
        QCOMPARE(firstScript->journal, started() + fullShutdownJournal());
        const auto entry = controller.entry(u"dev-a"_qs);
        QCOMPARE(entry->runtime(), factory.built[1].runtime);
        QCOMPARE(stateName(entry->state()), u"ready"_qs);
        // The second build carries the reason of the retry that opened the attempt. The coldStart
        // given by the retry that joined has no effect.
        QCOMPARE(factory.servicesSeen[1].startReason, DeviceRuntimeStartReason::outputRecovery);
        QVERIFY(!entry->isStartInFlight() && !entry->isRetryInFlight());
    }

    void retryWhoseShutdownFailsStartsNothing()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        // This step runs during shutdown, so the start below still succeeds and the failure
        // appears only when the retry stops the old runtime.
        factory.next->failures.insert(QStringLiteral("gatewayClose"), QStringLiteral("socket stuck"));
        QVERIFY(EntryProbe(controller.startDevice(u"dev-a"_qs)).succeeded());

        // The retry task itself succeeds although its shutdown failed. The error is kept on the
        // entry, and no second runtime is built, so the new one cannot run beside one that did not
        // close properly.
        QVERIFY(EntryProbe(controller.retryRuntime(u"dev-a"_qs, DeviceRuntimeStartReason::coldStart)).succeeded());
        const auto entry = controller.entry(u"dev-a"_qs);
        QCOMPARE(factory.built.size(), size_t(1));
        QVERIFY(!entry->runtime());
        QCOMPARE(describeException(entry->failure()->error), u"DeviceRuntimeShutdownException(1 failures)"_qs);

        // The old runtime was detached: the next retry shuts nothing down and starts afresh.
        QVERIFY(EntryProbe(controller.retryRuntime(u"dev-a"_qs, DeviceRuntimeStartReason::coldStart)).succeeded());
        QCOMPARE(factory.built.size(), size_t(2));
        QCOMPARE(stateName(entry->state()), u"ready"_qs);
        // A successful start clears the failure left by the attempt before it.
        QVERIFY(!entry->failure());
    }

    void aShutdownDuringAnAttemptLeavesNothingRunning_data()
    {
        QTest::addColumn<bool>("whileBuilding");
        QTest::newRow("a retry stopping the old runtime") << false;
        QTest::newRow("a start building its runtime") << true;
    }
    // Covers the two moments at which a shutdown can overtake an attempt: while a retry is still
    // stopping the old runtime, and while a start is waiting for the factory. In both cases the
    // attempt has to end without a started runtime.
    void aShutdownDuringAnAttemptLeavesNothingRunning()
    {
        QFETCH(bool, whileBuilding);
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        QVERIFY(EntryProbe(controller.startDevice(u"dev-a"_qs)).succeeded());
        // Kept so that the runtime started on purpose can be told apart from whatever the
        // overtaken attempt makes.
        const ScriptPtr first = factory.built.front().script;
        std::optional<EntryProbe> attempt;
        if (whileBuilding) {
            // The old runtime stopped; a new start waits for its runtime to be built.
            QVERIFY(TaskProbe<>(controller.shutdownDevice(u"dev-a"_qs)).succeeded());
            // Set only after the first runtime was built, so it holds back the second build alone.
            factory.buildGate = std::make_shared<Promise<void>>();
            attempt.emplace(controller.startDevice(u"dev-a"_qs));
        } else {
            // The gate is put on the script of the runtime already running, so the retry stops
            // partway through shutting that runtime down.
            first->gate(QStringLiteral("persistRetryIntent"));
            attempt.emplace(controller.retryRuntime(u"dev-a"_qs, DeviceRuntimeStartReason::outputRecovery));
        }
        QVERIFY(!attempt->done());

        TaskProbe<> shutdown(controller.shutdownDevice(u"dev-a"_qs));
        // The shutdown must wait for the attempt. If it reported success now, a runtime could
        // still appear after the caller was told that the device had stopped.
        QVERIFY(!shutdown.done());
        // Taking the gate out of the factory before opening it lets the retry at the end of the
        // test build without waiting.
        if (whileBuilding)
            std::exchange(factory.buildGate, nullptr)->setValue();
        else
            first->open(QStringLiteral("persistRetryIntent"));
        QVERIFY(shutdown.succeeded());
        QVERIFY(attempt->succeeded());

        // Whatever runtime the attempt made never started and was shut down with the device.
        for (const ScriptedRuntime &runtime : factory.built) {
            QCOMPARE(stateName(runtime.runtime->currentState()), u"stopped"_qs);
            // Only the first runtime may have a start step in its journal, since it was started
            // before the attempt began.
            QVERIFY(!runtime.script->journal.contains(QStringLiteral("eagerStart")) || runtime.script == first);
        }
        const auto entry = controller.entry(u"dev-a"_qs);
        QVERIFY(!entry->runtime() || stateName(entry->runtime()->currentState()) == u"stopped"_qs);
        // The attempt's task succeeds, so this failure on the entry is how its caller learns that
        // the start was cut short.
        QCOMPARE(describeException(entry->failure()->error),
                 u"Device runtime dev-a was shut down before it started"_qs);
        QVERIFY(!entry->isStartInFlight() && !entry->isRetryInFlight());

        // A later start is a start again.
        QVERIFY(EntryProbe(controller.retryRuntime(u"dev-a"_qs, DeviceRuntimeStartReason::coldStart)).succeeded());
        QCOMPARE(stateName(entry->state()), u"ready"_qs);
    }

    void shutdownFailureReachesTheCaller()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        // With no runtime attached there is nothing to stop, and the shutdown simply succeeds.
        QVERIFY(TaskProbe<>(controller.shutdownDevice(u"dev-a"_qs)).succeeded());
        factory.next->failures.insert(QStringLiteral("releaseAll"), QStringLiteral("lease stuck"));
        QVERIFY(EntryProbe(controller.startDevice(u"dev-a"_qs)).succeeded());
        TaskProbe<> shutdown(controller.shutdownDevice(u"dev-a"_qs));
        // Unlike a retry, which keeps a shutdown failure on the entry, a direct shutdown hands the
        // error to its caller.
        QCOMPARE(shutdown.errorText(), u"DeviceRuntimeShutdownException(1 failures)"_qs);
        // The runtime stays attached and stopped after the failed shutdown, whereas a retry whose
        // shutdown fails detaches it.
        QCOMPARE(controller.entry(u"dev-a"_qs)->runtime(), factory.built.front().runtime);
        QCOMPARE(stateName(controller.entry(u"dev-a"_qs)->state()), u"stopped"_qs);
    }

    void unknownDevice()
    {
        ManualTime time;
        ScriptedFactory factory(time);
        const auto descriptors = twoDevices();
        PlaybackHostController controller(manifestOf(1, descriptors), descriptors, {}, factory.factory());
        const QString notConfigured = QStringLiteral("Invalid argument (deviceId): Not configured");
        QCOMPARE(EntryProbe(controller.startDevice(u"dev-x"_qs)).errorText(), notConfigured);
        QCOMPARE(TaskProbe<>(controller.shutdownDevice(u"dev-x"_qs)).errorText(), notConfigured);
        // retryRuntime throws from the call itself, so the error arrives although the returned
        // task is dropped. The two calls above report theirs through the task.
        QCOMPARE(failureText<ArgumentError>(
                     [&] { (void)controller.retryRuntime(u"dev-x"_qs, DeviceRuntimeStartReason::coldStart); }),
                 notConfigured);
    }

private:
    // The journal of a start without failures. A longer expected journal is made by appending the
    // shutdown steps to it.
    static QStringList started() { return {QStringLiteral("eagerProvider"), QStringLiteral("eagerStart")}; }
};

QAVI_TEST_GUILESS_MAIN(TestPlaybackHostController)
#include "tst_playback_host_controller.moc"
