/*
 * Checks how a single paired device decides the provenance of log records and which host records
 * may ship with it. A stored pairing is read at start-up and stamped with a pairing time if it has
 * none; this seed and the controller's asynchronous state together give the current device, from
 * which the device provenance and the owned-host binding are derived. The tests move from the
 * plain functions to the overrides object that watches the controller, then to a reporting service
 * and forwarding built from those overrides. Time is manual and storage is in memory, so stamps
 * compare exactly.
 */
#include "core/storage/paired_device_store.h"
#include "features/reporting/data/reporting_service.h"
#include "features/reporting/data/single_device_logging.h"
#include "features/reporting/data/telemetry_forwarding.h"
#include "features/reporting/reporting_test_support.h"
#include "support/fake_api_transport.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace qavi;

namespace {

// The seed's pairing time in the table test; the hours given in its rows count from here.
const UtcTime kPairedAt = UtcTime(std::chrono::seconds(1767225600));

// Without a second argument the record has no pairing time, which is the state that reading the
// seed has to complete.
PairedDeviceInfo device(const QString &id, std::optional<UtcTime> pairedAt = std::nullopt)
{
    PairedDeviceInfo info;
    info.deviceId = id;
    info.zoneId = QStringLiteral("zone-1");
    info.name = QStringLiteral("Bar");
    info.pairedAt = pairedAt;
    return info;
}

using ControllerState = AsyncValue<std::optional<PairedDeviceInfo>>;

} // namespace

class TestSingleDeviceLogging : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theSeedIsStampedAndWrittenBack()
    {
        test::ManualTime time;
        test::InMemorySecureStore secure;
        SecurePairedDeviceStore store(secure);
        test::await(store.write(device(QStringLiteral("d1"))));
        const auto seed = test::await(readSeedPairedDevice(store, time));
        QVERIFY(seed);
        QVERIFY(seed->pairedAt == time.utcNow());
        QCOMPARE(seed->deviceId, QStringLiteral("d1"));
        // The stamp must reach the store as well as the returned value, or the next start would
        // find no time and stamp a later one.
        QCOMPARE(test::await(store.read()), seed);

        // Stamped once: a later start keeps the first time.
        time.advance(std::chrono::hours(5));
        // Counted after the first stamp, so an equal count below shows that reading a stamped
        // record writes nothing.
        const int writes = secure.writes;
        QCOMPARE(test::await(readSeedPairedDevice(store, time)), seed);
        QCOMPARE(secure.writes, writes);
    }

    void theSeedSurvivesAFailingKeychain()
    {
        test::ManualTime time;
        test::InMemorySecureStore secure;
        SecurePairedDeviceStore store(secure);
        // An empty store gives no seed: there is no record to stamp.
        QVERIFY(!test::await(readSeedPairedDevice(store, time)));

        test::await(store.write(device(QStringLiteral("d1"))));
        // Set only once the record is stored, so the read succeeds and just the write-back of the
        // stamp fails.
        secure.failWrites = true;
        const auto seed = test::await(readSeedPairedDevice(store, time));
        // The seed still carries the stamp in memory, so this run has a pairing time although
        // nothing was saved.
        QVERIFY(seed->pairedAt == time.utcNow());
        secure.failWrites = false;
        // The stored record stays unstamped, so a later start would stamp it with its own time.
        QVERIFY(!test::await(store.read())->pairedAt);

        // A failing read ends like an empty store, with no seed and no exception reaching the
        // caller.
        secure.failReads = true;
        QVERIFY(!test::await(readSeedPairedDevice(store, time)));
    }

    void theLoggingDeviceFollowsTheControllerAndTheSeed_data()
    {
        // controller: "loading", "error", "none", or "<device id>[@<hours after the seed's time>]".
        QTest::addColumn<QString>("controller");
        QTest::addColumn<bool>("withSeed");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<int>("ownedSinceHours"); // -1: no binding

        QTest::newRow("loading: the seed") << "loading" << true << "d1" << 0;
        QTest::newRow("failed: the seed") << "error" << true << "d1" << 0;
        QTest::newRow("same device without a time: the seed's time") << "d1" << true << "d1" << 0;
        QTest::newRow("a device with its own time") << "d2@2" << true << "d2" << 2;
        // The seed's time belongs to d1. Lending it to d2 would claim host records from before d2
        // was paired, so d2 gets its provenance but no binding.
        QTest::newRow("another device without a time: no binding") << "d2" << true << "d2" << -1;
        QTest::newRow("unpaired") << "none" << true << "unpaired" << -1;
        QTest::newRow("no seed, loading") << "loading" << false << "unpaired" << -1;
        // An empty string matches none of the keywords, so it becomes a loaded device with an
        // empty id, which must count as unpaired.
        QTest::newRow("empty device id") << "" << false << "unpaired" << -1;
    }

    void theLoggingDeviceFollowsTheControllerAndTheSeed()
    {
        QFETCH(QString, controller);
        QFETCH(bool, withSeed);
        QFETCH(QString, deviceId);
        QFETCH(int, ownedSinceHours);
        ControllerState state = ControllerState::loading();
        if (controller == u"error")
            state = ControllerState::error(QStringLiteral("locked"));
        else if (controller == u"none")
            state = ControllerState::data(std::nullopt);
        else if (controller != u"loading") {
            // "d2@2" splits into two parts and gives d2 a time of kPairedAt plus 2 hours; "d1"
            // gives one part and leaves the time unset.
            const auto parts = controller.split(u'@');
            std::optional<UtcTime> pairedAt;
            if (parts.size() == 2)
                pairedAt = kPairedAt + std::chrono::hours(parts[1].toInt());
            state = ControllerState::data(device(parts[0], pairedAt));
        }
        const auto seed = withSeed ? std::optional<PairedDeviceInfo>(device(QStringLiteral("d1"), kPairedAt))
                                   : std::nullopt;
        const auto current = loggingPairedDevice(state, seed);
        QCOMPARE(singleDeviceTelemetryProvenance(current),
                 LogProvenance::device(QStringLiteral("legacy-singleton"), deviceId));
        const auto binding = singleDeviceOwnedHost(current);
        // The row value -1 expects no binding, while 0 and 2 expect one that starts that many
        // hours after kPairedAt.
        QCOMPARE(binding.has_value(), ownedSinceHours >= 0);
        if (binding) {
            QCOMPARE(binding->provenance(), singleDeviceProcessProvenance());
            QVERIFY(binding->ownedSince() == kPairedAt + std::chrono::hours(ownedSinceHours));
        }
    }

    void theOverridesChangeWithPairingAndUnpairing()
    {
        test::ManualTime time;
        test::InMemorySecureStore secure;
        SecurePairedDeviceStore store(secure);
        test::await(store.write(device(QStringLiteral("d1"))));
        const auto seed = test::await(readSeedPairedDevice(store, time));
        // The controller reads what start-up wrote back (or, had the write failed, the unstamped record).
        secure.items.clear();
        // Stored again without a time, so the controller loads an unstamped d1 while the seed
        // holds the stamped one.
        test::await(store.write(device(QStringLiteral("d1"))));
        PairedDeviceController controller(store, time);
        SingleDeviceLoggingOverrides overrides(controller, seed);
        QSignalSpy changes(&overrides, &SingleDeviceLoggingOverrides::changed);
        // Seed and stored record name the same device, so these answers hold whether or not the
        // controller has finished loading.
        QCOMPARE(overrides.deviceProvenance(), singleDeviceLogProvenance(QStringLiteral("d1")));
        QVERIFY(overrides.ownedHost() == OwnedHostBinding(singleDeviceProcessProvenance(), seed->pairedAt.value()));
        // Loaded: the same device without a time keeps the seed's time; nothing changed.
        QTRY_VERIFY(controller.state().hasData());
        QCOMPARE(changes.count(), 0);

        // Saved without a time, d2 takes neither the seed's time nor the clock's. Provenance and
        // binding change together under a single signal.
        test::await(controller.save(device(QStringLiteral("d2"))));
        QCOMPARE(changes.count(), 1);
        QCOMPARE(overrides.deviceProvenance(), singleDeviceLogProvenance(QStringLiteral("d2")));
        QVERIFY(!overrides.ownedHost());

        test::await(controller.clear());
        QCOMPARE(changes.count(), 2);
        QCOMPARE(overrides.deviceProvenance(), singleDeviceLogProvenance(QStringLiteral("unpaired")));
    }

    void hostRecordsFromBeforeThePairingTimeNeverShip()
    {
        test::ManualTime time;
        test::RecordingSink recording;
        AppLogger logger(singleDeviceProcessProvenance(), {&recording}, &time);
        // The installed logger is process-wide and this one lives on the stack, so the previous
        // one is put back at the end.
        AppLogger *previous = AppLogger::installed();
        AppLogger::install(&logger);

        // A record of the previous run's start-up, before this start stamped the pairing.
        logger.warn(QStringLiteral("app.startup"), QStringLiteral("before stamping"));
        // Puts the first record one second before the stamp that the seed is about to receive.
        time.advance(std::chrono::seconds(1));
        test::InMemorySecureStore secure;
        SecurePairedDeviceStore store(secure);
        test::await(store.write(device(QStringLiteral("d1"))));
        const auto seed = test::await(readSeedPairedDevice(store, time));
        // Logged at the very instant of the stamp, so it also shows that the binding's start is
        // inclusive.
        logger.info(QStringLiteral("app.lifecycle"), QStringLiteral("after stamping"));
        time.advance(std::chrono::seconds(1));

        PairedDeviceController controller(store, time);
        SingleDeviceLoggingOverrides overrides(controller, seed);
        QTemporaryDir dir;
        test::FakeApiTransport transport(QUrl(QStringLiteral("http://127.0.0.1:9")));
        test::FakeTelemetryConsent consent(true);
        ReportingService::Options options;
        options.transport = &transport;
        options.folder = dir.filePath(QStringLiteral("reporting"));
        options.logger = logger.scoped(overrides.deviceProvenance());
        options.ownedHost = overrides.ownedHost();
        options.clock = &time;
        options.scheduler = &time;
        auto reporting = test::await(ReportingService::build(std::move(options)));
        // Both earlier records are in the logger's backlog by now; starting the forwarding filters
        // them by the binding and ships only the second.
        auto forwarding = TelemetryLogForwarding::start(&logger, overrides.deviceProvenance(), overrides.ownedHost(),
                                                        reporting, consent);
        QVERIFY(forwarding);
        logger.warn(QStringLiteral("app.startup"), QStringLiteral("live host record"));

        std::vector<QString> messages;
        for (const auto &entry : reporting->clientLogsQueue()->pending())
            messages.push_back(QString::fromStdString(entry.payload["message"].get<std::string>()));
        QCOMPARE(messages, (std::vector<QString>{QStringLiteral("after stamping"), QStringLiteral("live host record")}));
        // The file is checked too, since a record could be absent from the pending list and still
        // have been written to disk.
        QVERIFY(!test::readFile(reporting->clientLogsQueue()->filePath()).contains("before stamping"));

        // Forwarding ends before the service it reports to, and both end before the logger is
        // replaced.
        test::await(forwarding->close());
        reporting->dispose();
        AppLogger::install(previous);
    }
};

// The .moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file.
QAVI_TEST_GUILESS_MAIN(TestSingleDeviceLogging)
#include "tst_single_device_logging.moc"
