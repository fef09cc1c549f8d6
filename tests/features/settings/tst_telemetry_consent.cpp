/*
 * Checks how a telemetry consent choice is kept per device, from the text in the settings file
 * through the repository to the controller that publishes it. The first tests cover names, keys
 * and stored values; the later ones drive a TelemetryConsentController over a store. Where the
 * order of events matters, ControlledRepository holds writes open, start() launches a choice
 * without waiting for it, and record() collects what was published. Tests that need a store make
 * one in their own temporary folder, so no stored value passes from one test to the next.
 */
#include "core/async/promise.h"
#include "core/storage/atomic_file.h"
#include "core/storage/paired_device_info.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/preferences_store.h"
#include "core/utils/argument_error.h"
#include "features/settings/data/settings_repository.h"
#include "features/settings/domain/device_settings.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <memory>

using namespace qavi;

// Lets the enum travel through a test data column (addColumn and QFETCH in readTable). The macro
// has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(qavi::TelemetryConsent)

namespace {

const QString kDevice = QStringLiteral("dev-1");

// Covers just the case with a known id. Tests that need "no device" call
// singleDeviceLogProvenance(std::nullopt) themselves.
LogProvenance device(const QString &id)
{
    return singleDeviceLogProvenance(id);
}

// A repository whose writes wait until the test settles them (true: stored, false: the store's
// failure flag, or an error), so writes can overlap.
class ControlledRepository final : public SettingsRepository {
public:
    // One write that waits for its answer. The promise is shared between this entry and the
    // suspended write, so either may go first.
    struct Pending {
        TelemetryConsent consent;
        std::shared_ptr<Promise<bool>> answer;
    };

    // Reads go straight to the real code, so a rollback sees what the store really holds.
    TelemetryConsent readTelemetryConsent(const PreferencesStore &preferences, const QString &deviceId) const override
    {
        return SettingsRepositoryImpl::instance().readTelemetryConsent(preferences, deviceId);
    }
    // Queues an entry, waits for its answer, and then acts on it: false ends the write with the
    // store untouched, true goes on to the real write, and an error leaves the coroutine as an
    // exception.
    Task<bool> writeTelemetryConsent(PreferencesStore &preferences, TelemetryConsent consent,
                                     const QString &deviceId) const override
    {
        // Copied before the first suspension: a reference parameter of a coroutine may point to a
        // string that is gone by the time the write resumes.
        const QString id = deviceId;
        auto answer = std::make_shared<Promise<bool>>();
        // Queued before the wait, so a test finds the entry as soon as the call returns. Entries
        // stand in the order of the calls.
        pending.push_back({consent, answer});
        const Future<bool> settled = answer->future();
        // After setError() this line throws, so the error reaches the caller in place of a flag.
        const bool stored = co_await settled;
        if (!stored)
            co_return false;
        // The real write finishes in its own time. That is why tests poll with QTRY_VERIFY after
        // an answer of true, but can check at once after false.
        auto write = SettingsRepositoryImpl::instance().writeTelemetryConsent(preferences, consent, id);
        co_return co_await std::move(write);
    }
    DeviceSettings fromIdentity(const PairedDeviceInfo &info) const override
    {
        return SettingsRepositoryImpl::instance().fromIdentity(info);
    }

    // Mutable because the write method is const. Entries stay after they are settled, so an index
    // counts all writes since the repository was made: pending[2] is the third write, not the
    // third one still open.
    mutable std::deque<Pending> pending;
};

// Starts a choice and keeps what became of it.
struct Choice {
    // Set on success and on failure alike. An empty failure text means success only once this is
    // true, because an unfinished choice has an empty text too.
    bool done = false;
    QString failure;
};

// The outcome is taken by value, so the coroutine keeps its own share of it while suspended. The
// controller is a reference and must outlive the choice.
Task<> choose(TelemetryConsentController &controller, TelemetryConsent consent, std::shared_ptr<Choice> outcome)
{
    // start() drops the task, so an exception that left this coroutine would have no one to
    // receive it. It is turned into text here instead.
    try {
        auto task = controller.setConsent(consent);
        co_await std::move(task);
    } catch (const std::exception &error) {
        outcome->failure = QString::fromUtf8(error.what());
    }
    // Set last, so a test that sees it true can rely on the failure text being final.
    outcome->done = true;
}

// Returns while the choice may still be waiting. The tests count on the coroutine running at once
// up to its first wait: right after this call the controller already shows the new value.
std::shared_ptr<Choice> start(TelemetryConsentController &controller, TelemetryConsent consent)
{
    auto outcome = std::make_shared<Choice>();
    choose(controller, consent, outcome);
    return outcome;
}

// Every value the controller published, in order.
std::shared_ptr<std::vector<TelemetryConsent>> record(TelemetryConsentController &controller)
{
    // Shared by the test and the connection below, so the list stays valid whichever ends first.
    auto seen = std::make_shared<std::vector<TelemetryConsent>>();
    // Reads the state at the moment of the signal. The starting value is not in the list: unset,
    // then granted, then denied gives {granted, denied}. With the controller as context object,
    // the connection ends when the controller does.
    QObject::connect(&controller.consent(), &ValueNotifierBase::changed, &controller,
                     [seen, &controller] { seen->push_back(controller.state()); });
    return seen;
}

// Reads the file as plain text, not through QSettings, so that the escapes in the keys stay
// visible. If the file cannot be opened the result is empty, and the contains() checks of the
// caller then fail.
QString rawIniText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

class TestTelemetryConsent : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void texts()
    {
        QCOMPARE(telemetryConsentName(TelemetryConsent::granted), QStringLiteral("TelemetryConsent.granted"));
        // Unset has no text of its own. It is stored as the absence of the key, as writes() shows.
        QCOMPARE(telemetryConsentStoredText(TelemetryConsent::unset), std::nullopt);
        QCOMPARE(TelemetryConsentFailure(TelemetryConsent::denied).toString(),
                 QStringLiteral("TelemetryConsentFailure(attempted: TelemetryConsent.denied, cause: null)"));
        QCOMPARE(TelemetryConsentFailure(TelemetryConsent::granted,
                                         std::make_exception_ptr(std::runtime_error("disk full")))
                     .toString(),
                 QStringLiteral("TelemetryConsentFailure(attempted: TelemetryConsent.granted, cause: disk full)"));
        QVERIFY(telemetryAutoShip(TelemetryConsent::granted));
        QVERIFY(!telemetryAutoShip(TelemetryConsent::denied));
        // Only an explicit yes ships logs by itself; a missing answer counts like a no.
        QVERIFY(!telemetryAutoShip(TelemetryConsent::unset));
    }

    // Three outcomes: a device with an id gives the id, a device without one gives nothing, and a
    // host provenance is an error rather than "no device".
    void deviceIdOfProvenance()
    {
        QCOMPARE(telemetryConsentDeviceId(device(kDevice)), std::optional<QString>(kDevice));
        QCOMPARE(telemetryConsentDeviceId(singleDeviceLogProvenance(std::nullopt)), std::nullopt);
        QCOMPARE(test::failureText([] { telemetryConsentDeviceId(singleDeviceProcessProvenance()); }),
                 QStringLiteral("Telemetry consent requires Device provenance, not Host provenance."));
    }

    // The key is the plain "telemetry_consent.<id>" unless the id holds a character that would
    // make a group, which the store escapes.
    void storageKeys()
    {
        QCOMPARE(telemetryConsentStorageKey(QStringLiteral("abc")), QStringLiteral("telemetry_consent.abc"));
        QCOMPARE(test::failureText([] { telemetryConsentStorageKey(QString()); }),
                 QStringLiteral("Invalid argument (deviceId): must not be empty"));

        QTemporaryDir dir;
        const QString file = dir.path() + u"/preferences.ini";
        {
            // The store lives in this inner block, so the file is read back after the store is
            // gone.
            PreferencesStore store(file);
            const auto &repository = SettingsRepositoryImpl::instance();
            QVERIFY(test::await(repository.writeTelemetryConsent(store, TelemetryConsent::granted, QStringLiteral("abc"))));
            QVERIFY(test::await(repository.writeTelemetryConsent(store, TelemetryConsent::denied, QStringLiteral("a/b\\c"))));
            QCOMPARE(repository.readTelemetryConsent(store, QStringLiteral("a/b\\c")), TelemetryConsent::denied);
        }
        const QString text = rawIniText(file);
        QVERIFY2(text.contains(u"telemetry_consent.abc=granted"), qPrintable(text));
        // Two escapes lie on top of each other. For the id a/b\c the store turns the slash into
        // %2F and the backslash into %5C; the ini format of QSettings then writes each percent
        // sign as %25, which gives a%252Fb%255Cc.
        QVERIFY2(text.contains(u"telemetry_consent.a%252Fb%255Cc=denied"), qPrintable(text));
        QSettings raw(file, QSettings::IniFormat);
        // QSettings treats a slash in a key as a group separator, so an unescaped id would show up
        // here as a group.
        QCOMPARE(raw.childGroups(), QStringList());
    }

    // Each row's entry, if it has one, is written under the key of kDevice, while the deviceId
    // column says whose consent is read. The text column counts only for kind 1.
    void readTable_data()
    {
        QTest::addColumn<int>("stored");   // 0 nothing, 1 text, 2 number, 3 another type
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<TelemetryConsent>("consent");
        QTest::newRow("no entry") << 0 << QString() << kDevice << TelemetryConsent::unset;
        QTest::newRow("granted") << 1 << "granted" << kDevice << TelemetryConsent::granted;
        QTest::newRow("denied") << 1 << "denied" << kDevice << TelemetryConsent::denied;
        QTest::newRow("other text") << 1 << "maybe" << kDevice << TelemetryConsent::unset;
        // The match is exact: "Granted" is not "granted" and reads as no answer.
        QTest::newRow("other letter case") << 1 << "Granted" << kDevice << TelemetryConsent::unset;
        QTest::newRow("empty text") << 1 << "" << kDevice << TelemetryConsent::unset;
        QTest::newRow("number") << 2 << QString() << kDevice << TelemetryConsent::unset;
        QTest::newRow("another type") << 3 << QString() << kDevice << TelemetryConsent::unset;
        // Reading with an empty id gives unset, although building a key or writing with one is an
        // error.
        QTest::newRow("empty device id") << 1 << "granted" << QString() << TelemetryConsent::unset;
        QTest::newRow("another device's entry") << 1 << "granted" << "dev-2" << TelemetryConsent::unset;
    }

    void readTable()
    {
        QFETCH(int, stored);
        QFETCH(QString, text);
        QFETCH(QString, deviceId);
        QFETCH(TelemetryConsent, consent);
        QTemporaryDir dir;
        const QString file = dir.path() + u"/preferences.ini";
        const QString key = telemetryConsentStorageKey(kDevice);
        // The writer ends with this block, so the store opened below has to load the value from
        // the file.
        if (stored == 1 || stored == 2) {
            PreferencesStore writer(file);
            if (stored == 1)
                writer.setString(key, text);
            else
                writer.setInt64(key, 1);
        } else if (stored == 3) {
            // Goes around the store to plant a type that is neither text nor number. QSettings
            // writes its changes out when it is destroyed at the end of this branch, before the
            // store below opens the file.
            QSettings raw(file, QSettings::IniFormat);
            raw.setValue(key, QPoint(1, 2));
        }
        PreferencesStore store(file);
        QCOMPARE(SettingsRepositoryImpl::instance().readTelemetryConsent(store, deviceId), consent);
        // A fresh controller starts from the same value.
        TelemetryConsentController controller(SettingsRepositoryImpl::instance(), &store,
                                              singleDeviceLogProvenance(deviceId.isEmpty() ? std::nullopt
                                                                                           : std::optional(deviceId)));
        // In the row with the empty id the controller was given no device at all, and has to
        // report unset as well.
        QCOMPARE(controller.state(), consent);
    }

    void writes()
    {
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/preferences.ini");
        const auto &repository = SettingsRepositoryImpl::instance();
        const QString key = telemetryConsentStorageKey(kDevice);
        QVERIFY(test::await(repository.writeTelemetryConsent(store, TelemetryConsent::granted, kDevice)));
        QCOMPARE(store.string(key), std::optional<QString>(QStringLiteral("granted")));
        // Writing unset removes the entry instead of storing a text for it.
        QVERIFY(test::await(repository.writeTelemetryConsent(store, TelemetryConsent::unset, kDevice)));
        QVERIFY(!store.contains(key));
        // An empty device id never reaches the store.
        QCOMPARE(test::failureOf(repository.writeTelemetryConsent(store, TelemetryConsent::denied, QString())),
                 QStringLiteral("Invalid argument (deviceId): must not be empty"));
        // Holds for two reasons: the unset write above took away the one entry there was, and the
        // rejected write added none.
        QVERIFY(store.keys().isEmpty());

        // A store that cannot save reports it with its flag.
        QVERIFY(!replaceFileAtomically(dir.path() + u"/blocked", "x"));   // the folder of the file is a file
        PreferencesStore blocked(dir.path() + u"/blocked/preferences.ini");
        // A failed save comes back as false, while the empty id above came back as an exception.
        // Callers have to handle both.
        QVERIFY(!test::await(repository.writeTelemetryConsent(blocked, TelemetryConsent::granted, kDevice)));
        // The value that could not be saved must not linger in memory, because the controller
        // rolls back to what this read returns.
        QCOMPARE(repository.readTelemetryConsent(blocked, kDevice), TelemetryConsent::unset);
    }

    void controllerPublishesAndStores()
    {
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/preferences.ini");
        TelemetryConsentController controller(SettingsRepositoryImpl::instance(), &store, device(kDevice));
        const auto seen = record(controller);
        QCOMPARE(controller.state(), TelemetryConsent::unset);
        // All conditions for asking are met here: a store, a device, and no answer yet.
        QVERIFY(controller.promptWanted().value());

        test::await(controller.setConsent(TelemetryConsent::granted));
        // One entry, not two: the value is published when chosen, and the finished write does not
        // publish it again.
        QCOMPARE(*seen, std::vector<TelemetryConsent>{TelemetryConsent::granted});
        QVERIFY(controller.autoShip());
        QVERIFY(!controller.promptWanted().value());
        QCOMPARE(store.string(telemetryConsentStorageKey(kDevice)), std::optional<QString>(QStringLiteral("granted")));

        // Another device forgets the published value; coming back reads the stored one.
        controller.setDeviceProvenance(device(QStringLiteral("dev-2")));
        // Nothing is stored for dev-2, so the answer of dev-1 must not show through.
        QCOMPARE(controller.state(), TelemetryConsent::unset);
        QVERIFY(controller.promptWanted().value());
        controller.setDeviceProvenance(singleDeviceLogProvenance(std::nullopt));
        QCOMPARE(controller.state(), TelemetryConsent::unset);
        QVERIFY(!controller.promptWanted().value());   // nobody to ask for
        controller.setDeviceProvenance(device(kDevice));
        QCOMPARE(controller.state(), TelemetryConsent::granted);
        // Refused with the same message as in telemetryConsentDeviceId().
        QCOMPARE(test::failureText([&] { controller.setDeviceProvenance(singleDeviceProcessProvenance()); }),
                 QStringLiteral("Telemetry consent requires Device provenance, not Host provenance."));
    }

    void promptWaitsForStoreAndDevice()
    {
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/preferences.ini");
        // A null store stands for preferences that are still loading.
        TelemetryConsentController controller(SettingsRepositoryImpl::instance(), nullptr, device(kDevice));
        // Unset is not enough to ask. Until the store is there, an earlier answer could still turn
        // up in it.
        QVERIFY(!controller.promptWanted().value());
        // A choice made while the store loads waits for it.
        const auto pending = start(controller, TelemetryConsent::denied);
        QVERIFY(!pending->done);
        // The choice is published at once; only the write waits for the store.
        QCOMPARE(controller.state(), TelemetryConsent::denied);
        // Hands over the store, which lets the waiting choice go on to its write.
        controller.setPreferences(store);
        QTRY_VERIFY(pending->done); // once the choice is on disk
        QCOMPARE(pending->failure, QString());
        QCOMPARE(store.string(telemetryConsentStorageKey(kDevice)), std::optional<QString>(QStringLiteral("denied")));
    }

    void withoutDeviceNothingChanges()
    {
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/preferences.ini");
        TelemetryConsentController controller(SettingsRepositoryImpl::instance(), &store,
                                              singleDeviceLogProvenance(std::nullopt));
        const auto seen = record(controller);
        // Without a device there is no key to write under, so the choice fails with no cause.
        // Unlike a failed write it is refused before anything is published, so the list below
        // stays empty.
        QCOMPARE(test::failureOf<TelemetryConsentFailure>(controller.setConsent(TelemetryConsent::granted)),
                 QStringLiteral("TelemetryConsentFailure(attempted: TelemetryConsent.granted, cause: null)"));
        QVERIFY(seen->empty());
        QVERIFY(store.keys().isEmpty());
    }

    // A store that reports failure: the choice shows at once, then the stored value again.
    void failedWriteRollsBack()
    {
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/preferences.ini");
        // Stored before the controller is made, which reads its starting value from the store.
        // With denied as the old value, a rollback cannot be confused with a plain reset to unset.
        store.setString(telemetryConsentStorageKey(kDevice), QStringLiteral("denied"));
        ControlledRepository repository;
        TelemetryConsentController controller(repository, &store, device(kDevice));
        QCOMPARE(controller.state(), TelemetryConsent::denied);
        const auto seen = record(controller);
        const auto choice = start(controller, TelemetryConsent::granted);
        QCOMPARE(controller.state(), TelemetryConsent::granted);
        // Settling the promise resumes the waiting coroutines inside this very call, so the next
        // line can check the result without running the event loop.
        repository.pending.front().answer->setValue(false);
        QVERIFY(choice->done);
        QCOMPARE(choice->failure, QStringLiteral("TelemetryConsentFailure(attempted: TelemetryConsent.granted, cause: null)"));
        // The rollback is published like any other change, so listeners see both steps.
        QCOMPARE(*seen, (std::vector<TelemetryConsent>{TelemetryConsent::granted, TelemetryConsent::denied}));
    }

    // Two quick choices where the first write fails after the second started: the second stays.
    void supersededRollbackIsSkipped()
    {
        // The steps below build on each other. They share one repository, whose writes get the
        // indexes 0 to 4, and each step starts from the state the last one left.
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/preferences.ini");
        ControlledRepository repository;
        TelemetryConsentController controller(repository, &store, device(kDevice));
        const auto seen = record(controller);
        const auto first = start(controller, TelemetryConsent::granted);
        const auto second = start(controller, TelemetryConsent::denied);
        // The second write started although the first is still open; the controller does not queue
        // them one behind the other.
        QCOMPARE(repository.pending.size(), std::size_t(2));
        repository.pending[0].answer->setValue(false);
        QVERIFY(first->done);
        QCOMPARE(first->failure,
                 QStringLiteral("TelemetryConsentFailure(attempted: TelemetryConsent.granted, cause: null)"));
        // The first choice gets its error, but its rollback is skipped. The store is still empty
        // here, so a rollback would have shown unset.
        QCOMPARE(controller.state(), TelemetryConsent::denied);
        repository.pending[1].answer->setValue(true);
        QTRY_VERIFY(second->done); // once the choice is on disk
        QVERIFY(second->failure.isEmpty());
        QCOMPARE(controller.state(), TelemetryConsent::denied);
        // No unset between or after the two values, which confirms that the skipped rollback was
        // not published even for a moment.
        QCOMPARE(*seen, (std::vector<TelemetryConsent>{TelemetryConsent::granted, TelemetryConsent::denied}));
        QCOMPARE(store.string(telemetryConsentStorageKey(kDevice)), std::optional<QString>(QStringLiteral("denied")));

        // An error with a cause, while the latest: rolled back to the stored value.
        const auto third = start(controller, TelemetryConsent::granted);
        // An error in place of false: its text ends up as the cause in the message below.
        repository.pending[2].answer->setError(std::runtime_error("disk on fire"));
        QCOMPARE(third->failure,
                 QStringLiteral("TelemetryConsentFailure(attempted: TelemetryConsent.granted, cause: disk on fire)"));
        QCOMPARE(controller.state(), TelemetryConsent::denied);

        // A change of device also wins over the rollback of an older choice.
        const auto fourth = start(controller, TelemetryConsent::granted);
        // The fourth choice is still open for dev-1 when the device changes.
        controller.setDeviceProvenance(device(QStringLiteral("dev-2")));
        QCOMPARE(controller.state(), TelemetryConsent::unset);
        const auto fifth = start(controller, TelemetryConsent::denied);
        // Fails the write of the old device. The fifth write is still open and dev-2 has nothing
        // stored, so a rollback to the value of dev-2 would show unset instead of denied.
        repository.pending[3].answer->setValue(false);
        QVERIFY(!fourth->failure.isEmpty());
        QCOMPARE(controller.state(), TelemetryConsent::denied);
        repository.pending[4].answer->setValue(true);
        // Checked without polling: the store shows the new text as soon as the write has begun,
        // even if the choice is not done yet.
        QCOMPARE(store.string(telemetryConsentStorageKey(QStringLiteral("dev-2"))),
                 std::optional<QString>(QStringLiteral("denied")));
    }

    // The consent follows the paired device: pairing, a new record, unpairing.
    void followsThePairedDevice()
    {
        test::ManualTime time;
        test::InMemorySecureStore secure;
        SecurePairedDeviceStore records(secure);
        PairedDeviceController paired(records, time);
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/preferences.ini");
        // An answer from before the pairing, which the controller has to pick up once the device
        // appears.
        store.setString(telemetryConsentStorageKey(kDevice), QStringLiteral("granted"));
        TelemetryConsentController controller(SettingsRepositoryImpl::instance(), &store,
                                              singleDeviceLogProvenance(std::nullopt));
        // From here on the test no longer sets the device itself; each change below comes from the
        // pairing record.
        followPairedDevice(controller, paired);
        QCOMPARE(controller.deviceId(), std::nullopt);

        PairedDeviceInfo info;
        info.deviceId = kDevice;
        test::await(paired.save(info));
        QCOMPARE(controller.deviceId(), std::optional<QString>(kDevice));
        QCOMPARE(controller.state(), TelemetryConsent::granted);
        test::await(paired.clear());
        QCOMPARE(controller.deviceId(), std::nullopt);
        QCOMPARE(controller.state(), TelemetryConsent::unset);
        // Unset again, yet no prompt, because there is no device to ask for.
        QVERIFY(!controller.promptWanted().value());
    }

    void clearingOnSignOut()
    {
        test::InstalledLogger logs;
        const auto logger = logs.logger.scoped(device(kDevice));
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/preferences.ini");
        store.setString(telemetryConsentStorageKey(kDevice), QStringLiteral("granted"));
        // The entry of a second device shows that clearing one leaves the others alone. It also
        // serves for the failed write further down.
        store.setString(telemetryConsentStorageKey(QStringLiteral("dev-2")), QStringLiteral("denied"));
        TelemetryConsentController controller(SettingsRepositoryImpl::instance(), &store, device(kDevice));
        test::await(clearTelemetryConsentOfDevice(SettingsRepositoryImpl::instance(), store, kDevice, logger));
        QVERIFY(!store.contains(telemetryConsentStorageKey(kDevice)));
        QVERIFY(store.contains(telemetryConsentStorageKey(QStringLiteral("dev-2"))));
        // A successful clearing logs nothing under this tag, so the warnings counted at the end
        // come from the failures alone.
        QVERIFY(!logs.sink.hasTag(QStringLiteral("device.logout")));

        // Pairing the same device again starts unset and wants the prompt.
        controller.setDeviceProvenance(singleDeviceLogProvenance(std::nullopt));
        // The clearing worked on the store without knowing the controller, which was made while
        // granted was stored. Going through "no device" and back makes it read the store again.
        controller.setDeviceProvenance(device(kDevice));
        QCOMPARE(controller.state(), TelemetryConsent::unset);
        QVERIFY(controller.promptWanted().value());

        // Failures are a warning, never the caller's problem.
        test::await(clearTelemetryConsentOfDevice(SettingsRepositoryImpl::instance(), store, QString(), logger));
        // A store that reports the failed write.
        ControlledRepository failing;
        // Kept in a variable, not awaited at once: the write inside waits for the answer given two
        // lines below, and awaiting it first would never end.
        auto clearing = clearTelemetryConsentOfDevice(failing, store, QStringLiteral("dev-2"), logger);
        QCOMPARE(failing.pending.size(), std::size_t(1));
        failing.pending.front().answer->setValue(false);
        // Must return normally. A failed write is logged, not thrown at the code that signs the
        // device out.
        test::await(std::move(clearing));
        int warnings = 0;
        for (const auto &entry : logs.sink.records) {
            if (entry.tag == u"device.logout") {
                ++warnings;
                QCOMPARE(entry.level, LogLevel::warn);
                QCOMPARE(entry.message, QStringLiteral("telemetry consent of the signed-out device was not cleared"));
            }
        }
        // One warning for the empty device id, whose write ends in an error, and one for the write
        // that answered false.
        QCOMPARE(warnings, 2);
    }

    void deviceIdentityRecord()
    {
        PairedDeviceInfo info;
        info.deviceId = kDevice;
        info.zoneId = QStringLiteral("z1");
        info.zoneName = QStringLiteral("Sảnh chính");
        info.name = QStringLiteral("Quầy bar");
        info.platform = QStringLiteral("linux");
        info.status = QStringLiteral("active");
        const DeviceSettings settings = SettingsRepositoryImpl::instance().fromIdentity(info);
        // The order of the values is that of the fields in DeviceSettings. The sixth one is set
        // nowhere above, so this expectation depends on a value outside the test and has to change
        // with it.
        QCOMPARE(settings, (DeviceSettings{QStringLiteral("Quầy bar"), QStringLiteral("linux"), QStringLiteral("z1"),
                                           QStringLiteral("Sảnh chính"), kDevice, QStringLiteral("0.15.1"),
                                           QStringLiteral("active")}));
        QVERIFY(settings.isActive());
        info.status = QStringLiteral("revoked");
        QVERIFY(!SettingsRepositoryImpl::instance().fromIdentity(info).isActive());

        // The record's state passes through.
        using Record = AsyncValue<std::optional<PairedDeviceInfo>>;
        QVERIFY(deviceSettingsOf(Record::loading()).isLoading());
        QCOMPARE(deviceSettingsOf(Record::error(QStringLiteral("locked"))).errorMessage(), QStringLiteral("locked"));
        // "No paired device" is finished data with an empty optional inside, which is different
        // from loading and from an error.
        const auto none = deviceSettingsOf(Record::data(std::nullopt));
        QVERIFY(none.hasData() && !*none.valueOrPrevious());
        const auto some = deviceSettingsOf(Record::data(info));
        // Two levels are opened here: the star gives the optional held by the async value, the
        // arrow the settings inside it.
        QCOMPARE((*some.valueOrPrevious())->zoneName, QStringLiteral("Sảnh chính"));
    }
};

// No test here makes a widget, so the variant without a GUI is enough. The include below brings in
// the code moc generates, needed because the Q_OBJECT class is defined in a .cpp file.
QAVI_TEST_GUILESS_MAIN(TestTelemetryConsent)
#include "tst_telemetry_consent.moc"
