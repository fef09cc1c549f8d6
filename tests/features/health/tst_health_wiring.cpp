/*
 * Runs the health diagnostics wiring against a queue the test can read, first with no coordinator
 * built and then with one. Before build(), listener calls for consent, support session and pairing
 * take entries out of the queue directly, once the ready future has resolved. After build(), the
 * coordinator owns the timers and the admission gate, and unpairing closes that gate too. Queue
 * and wiring share one entry list, so results are read from queue->entries(), with QTRY macros
 * where the work finishes later on the event loop.
 */
#include "core/storage/preferences_store.h"
#include "features/health/data/health_wiring.h"
#include "features/health/health_fakes.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;

class TestHealthWiring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Queues one entry per consent basis, so the shrinking count shows which listener removed
    // what: 3 to 2 when standing consent is withdrawn, 2 to 1 when the support session ends, 1 to
    // 0 on unpairing.
    void listenersActBeforeTheCoordinatorExists()
    {
        QTemporaryDir dir;
        ManualTime time;
        ClockHealthClock clock(time);
        const QString path = healthDiagnosticQueuePath(dir.path());
        QCOMPARE(path, dir.path() + QStringLiteral("/reporting/health_diagnostic_queue.json"));
        auto queue = std::make_shared<HealthDiagnosticQueue>(clock, std::make_unique<IoHealthDiagnosticQueueStorage>(path));
        auto support = sampleEntry(QStringLiteral("support"), HealthDiagnosticTrigger::temporarySupport,
                                   HealthConsentBasis::temporarySupportSession);
        support.supportSessionId = QStringLiteral("s1");
        auto oneShot = sampleEntry(QStringLiteral("one"), HealthDiagnosticTrigger::userRequest, HealthConsentBasis::oneShotDiagnostics);
        for (const auto &entry : {sampleEntry(QStringLiteral("standing")), support, oneShot})
            await(queue->enqueue(entry));
        PreferencesStore preferences(dir.filePath(QStringLiteral("prefs.ini")));
        PreferencesHealthDiagnosticCounterStore counters(preferences);
        await(counters.save(QStringLiteral("device-1"), HealthDiagnosticCounters{}.recordAutomatic(time.utcNow())));
        // The counters were saved under the plain id, yet the padded one finds them, so key() must
        // ignore spaces around the device id.
        QVERIFY(preferences.contains(PreferencesHealthDiagnosticCounterStore::key(QStringLiteral(" device-1 "), "automatic_runs")));
        QCOMPARE(*preferences.string(PreferencesHealthDiagnosticCounterStore::key(QStringLiteral("device-1"), "automatic_day")),
                 QStringLiteral("2026-01-01T00:00:00.000Z"));

        // Left unresolved at first, to show that listener calls made early are held back and not
        // lost.
        Promise<void> ready;
        HealthDiagnosticsWiring wiring(queue, ready.future(), &preferences, QStringLiteral("device-1"));
        wiring.onStandingConsentChanged(true);
        wiring.onStandingConsentChanged(false);
        // The lease is the same before and after, so this is no change and the support entry must
        // survive it. If it counted as an end, the queue would drop to one entry below, not two.
        wiring.onSupportSessionChanged(HealthSupportLease{QStringLiteral("s1"), true}, HealthSupportLease{QStringLiteral("s1"), true});
        QCOMPARE(queue->entries().size(), std::size_t(3));
        ready.setValue();
        QTRY_COMPARE(queue->entries().size(), std::size_t(2));
        // The flag goes from true to false for s1, the session id the support entry carries, so
        // that entry goes.
        wiring.onSupportSessionChanged(HealthSupportLease{QStringLiteral("s1"), true}, HealthSupportLease{QStringLiteral("s1"), false});
        QTRY_COMPARE(queue->entries().size(), std::size_t(1));
        // One-shot consent rests on neither standing consent nor a support session, so this entry
        // outlasts both.
        QCOMPARE(queue->entries().front().run.runId, QStringLiteral("one"));
        // Unpairing before the coordinator was built purges the queue and the device's counters.
        wiring.onPairedDeviceChanged(QStringLiteral("device-1"), std::nullopt);
        QTRY_VERIFY(queue->entries().empty());
        // This and the counter check do not wait, so file and counters must be gone by the time
        // the entries read as empty.
        QVERIFY(!QFile::exists(path));
        QVERIFY(!preferences.contains(PreferencesHealthDiagnosticCounterStore::key(QStringLiteral("device-1"), "automatic_runs")));
    }

    void buildsAndStartsTheCoordinator()
    {
        QTemporaryDir dir;
        ManualTime time;
        ClockHealthClock clock(time);
        auto queue = std::make_shared<HealthDiagnosticQueue>(
            clock, std::make_unique<IoHealthDiagnosticQueueStorage>(healthDiagnosticQueuePath(dir.path())));
        Promise<void> ready;
        ready.setValue();
        // No preferences store is passed here; the coordinator must build and run without one.
        HealthDiagnosticsWiring wiring(queue, ready.future(), nullptr, QStringLiteral("device-1"));
        ManualGatewayFeed gateway;
        gateway.snapshot.state = GatewayConnectionState::connected;
        gateway.snapshot.periodicHealthEnabled = true;
        HealthDiagnosticsWiring::Inputs inputs;
        inputs.deviceId = QStringLiteral("device-1");
        inputs.standingConsent = [] { return true; };
        inputs.gateway = &gateway;
        inputs.probes = passingProbes();
        inputs.scheduler = &time;
        inputs.systemClock = &time;
        // Captures dir by reference. This holds because dir is declared before the wiring and so
        // outlives it.
        inputs.context.cacheRoot = [&dir] { return dir.path(); };
        auto *coordinator = await(wiring.build(std::move(inputs)));
        QVERIFY(coordinator);
        QCOMPARE(wiring.coordinator(), coordinator);
        QVERIFY(coordinator->hasStartupTimer());
        QVERIFY(coordinator->hasPeriodicTimer());
        // The start-up run fires within 30 s; without a reporting transport it stays queued.
        time.advance(std::chrono::seconds(30));
        QTRY_COMPARE(queue->entries().size(), std::size_t(1));
        QCOMPARE(queue->entries().front().run.trigger, HealthDiagnosticTrigger::startup);
        // One attempt on record shows that delivery was tried and the entry kept, not merely that
        // it was queued.
        QCOMPARE(queue->entries().front().attemptCount, 1);
        // Unpairing now goes through the coordinator.
        wiring.onPairedDeviceChanged(QStringLiteral("device-1"), std::nullopt);
        QTRY_VERIFY(queue->entries().empty());
        QVERIFY(!coordinator->isAdmissionOpen());
        // Awaited while the gateway still exists: it is declared after the wiring, so at the end
        // of the scope it is destroyed first.
        await(wiring.dispose());
    }

    // With an empty device id build() still returns a coordinator, under the kUnpaired id. Even
    // with standing consent given, it arms no start-up timer and denies a run the user asks for.
    void unpairedDeviceGetsNothing()
    {
        ManualTime time;
        ClockHealthClock clock(time);
        auto state = std::make_shared<MemoryQueueStorage::State>();
        auto queue = std::make_shared<HealthDiagnosticQueue>(clock, std::make_unique<MemoryQueueStorage>(state));
        Promise<void> ready;
        ready.setValue();
        HealthDiagnosticsWiring wiring(queue, ready.future(), nullptr, QString());
        HealthDiagnosticsWiring::Inputs inputs;
        inputs.standingConsent = [] { return true; };
        inputs.probes = passingProbes();
        inputs.scheduler = &time;
        inputs.systemClock = &time;
        auto *coordinator = await(wiring.build(std::move(inputs)));
        QCOMPARE(coordinator->deviceId(), HealthDiagnosticsCoordinator::kUnpaired);
        QCOMPARE(await(coordinator->requestUser(std::nullopt)).status, HealthRunAdmissionStatus::denied);
        QVERIFY(!coordinator->hasStartupTimer());
        await(wiring.dispose());
    }
};

QAVI_TEST_GUILESS_MAIN(TestHealthWiring)
#include "tst_health_wiring.moc"
