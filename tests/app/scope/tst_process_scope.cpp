#include "app/scope/device_scope.h"
#include "app/scope/device_scope_host.h"
#include "app/scope/pairing_records_purge.h"
#include "app/scope/process_scope.h"
#include "core/async/system_scheduler.h"
#include "core/i18n/locale_controller.h"
#include "core/logging/app_logger.h"
#include "core/logging/log_file_sink.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/connectivity_restored_epoch.h"
#include "core/network/onboarding_session.h"
#include "core/network/timed_network_access.h"
#include "core/platform/app_lifecycle.h"
#include "core/scope/device_token_source.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/preferences_store.h"
#include "core/time/minute_tick.h"
#include "features/schedule/data/own_schedule.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>
#include <utility>

#include <sys/resource.h>

using namespace qavi;
using namespace std::chrono_literals;

namespace {

// What a pairing of the single player stores, and one setting of the player that outlives it.
const QStringList kPairingRecords{QStringLiteral("qavi.player.queue"),
                                  QStringLiteral("qavi.player.playhead"),
                                  QStringLiteral("qavi.player.lastChannelId"),
                                  QStringLiteral("qavi.player.lastTrackId"),
                                  QStringLiteral("qavi_own_schedule_v1:dev-1"),
                                  QStringLiteral("qavi_own_schedule_v1:dev-0"),
                                  QStringLiteral("qavi_station_day_v2:dev-1"),
                                  QStringLiteral("qavi_schedule_channel_cache_v1")};
const QString kKept = QStringLiteral("qavi.player.volume");

QStringList storedOf(const PreferencesStore &preferences, const QStringList &keys)
{
    QStringList stored;
    for (const QString &key : keys)
        if (preferences.contains(key))
            stored << key;
    return stored;
}

void writeRecords(PreferencesStore &preferences, const QString &value)
{
    for (const QString &key : kPairingRecords)
        preferences.setString(key, value);
}

// Whether the preferences file holds `key` now: read as text, as a second store must not open the
// file while the process's own store may be saving it.
bool fileHolds(const QString &path, const char *key)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(key);
}

// The device scope's schedule has settled (nothing paired in its controllers: its own clean-up has
// run), so that what the test stores next stays as the pairing stored it.
void settleSchedule(DeviceScopeHost &host, PreferencesStore &preferences)
{
    OwnSchedule &schedule = host.current()->ownSchedule();
    QVERIFY(QTest::qWaitFor([&schedule] { return !schedule.state().isLoading(); }, 5000));
    test::await(preferences.saved());
}

} // namespace

// The single player's process started again and again over one folder, as a venue's computer
// restarts it; each scope built notes what of the pairing's records it would read.
struct RestartingProcess {
    QTemporaryDir dir;
    test::ManualTime time;
    AppLifecycle lifecycle;
    const AppPaths paths = AppPaths::under(dir.path());
    QStringList built;
    ProcessScope *current = nullptr;

    // The keyring's answer comes once the process scope stands.
    std::unique_ptr<ProcessScope> start(DeviceTokenValue &tokens)
    {
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.deviceTokens = &tokens;
        overrides.apiBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        overrides.deviceScopeFactory = [this](const QString &token) {
            // What the scope would read as it is built.
            built << token + u" with " + storedOf(current->preferences(), kPairingRecords).join(u',');
            return std::make_unique<DeviceScope>(*current, DeviceRuntimeScope::singleDevice(nullptr), token);
        };
        auto process = std::make_unique<ProcessScope>(paths, std::move(overrides));
        current = process.get();
        return process;
    }

    // Every save of the preferences fails from now on, as on a full disk: no file of the process
    // may grow (the preferences stay readable). Set between two saves: none is under way while the
    // lock is held.
    void failSaves()
    {
        QLockFile between(paths.preferencesFile() + u".lock");
        QVERIFY(between.lock());
        // A write past the limit fails with EFBIG instead of ending the process.
        m_previousSignal = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &m_previousLimit), 0);
        rlimit full = m_previousLimit;
        full.rlim_cur = 0;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &full), 0);
        m_failing = true;
    }
    // The disk has room again.
    void letSavesThrough()
    {
        if (!m_failing)
            return;
        m_failing = false;
        setrlimit(RLIMIT_FSIZE, &m_previousLimit);
        std::signal(SIGXFSZ, m_previousSignal);
    }
    ~RestartingProcess() { letSavesThrough(); }

private:
    bool m_failing = false;
    rlimit m_previousLimit{};
    void (*m_previousSignal)(int) = SIG_DFL;
};

// Pairing "a" stores its records and ends on a full disk while a sign-out holds its scope: the
// disk fills up once the mark has reached it, or already before the token goes (then the mark is
// not saved either); the scope ends, its purge is not saved. The next pairing's token "b" comes
// while the purge still fails; then the disk has room again. Nothing is checked while saves fail
// (a failure's report could not be written to a file either). The disk may stay full a while
// longer (`fullFor`, on the manual clock), each try of the purge failing as its pause runs out.
void endAPairingOnAFullDisk(RestartingProcess &runs, DeviceTokenValue &tokens, ProcessScope &process,
                            bool markSaved = true, Duration fullFor = Duration::zero())
{
    DeviceScopeHost &host = process.deviceScopes();
    PreferencesStore &preferences = process.preferences();
    tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
    settleSchedule(host, preferences);
    writeRecords(preferences, QStringLiteral("of a"));
    test::await(preferences.saved());
    DeviceScopeHost::EndHold signingOut = host.holdEnd();
    if (!markSaved)
        runs.failSaves();
    tokens.set(DeviceTokenState::ready(std::nullopt));
    const QString markSave = test::failureOf<PreferencesWriteError>(preferences.saved());
    if (markSaved)
        runs.failSaves();
    signingOut.reset();
    test::await(host.whenSettled());
    const bool ended = host.current() == nullptr;
    const bool marked = preferences.contains(QString::fromLatin1(PairingRecordsPurge::kPendingKey));
    tokens.set(DeviceTokenState::ready(QStringLiteral("b")));
    const QString purgeSave = test::failureOf<PreferencesWriteError>(preferences.saved());
    for (Duration spent = Duration::zero(); spent < fullFor; spent += 1s) {
        runs.time.advance(1s);
        // A try that came due has failed (and its next pause begun) before the clock moves on.
        (void)test::failureOf<PreferencesWriteError>(preferences.saved());
    }
    runs.letSavesThrough();
    QCOMPARE(markSave.startsWith(u"Could not save"), !markSaved);
    QVERIFY(ended);
    QCOMPARE(marked, markSaved);
    QVERIFY2(purgeSave.startsWith(u"Could not save"), qPrintable(purgeSave));
}

// What stood before a start over stored records.
enum Before { anOlderBuild, aTokenReplaced, anotherPairing, anotherPairingBuiltOnAFullDisk };

// A process over a temporary folder whose device scopes are the single player's; the test answers
// for the keyring's token.
struct SingleDeviceProcess {
    QTemporaryDir dir;
    test::ManualTime time;
    AppLifecycle lifecycle;
    DeviceTokenValue tokens{DeviceTokenState::loading()};
    std::unique_ptr<ProcessScope> process;

    explicit SingleDeviceProcess(std::function<void(const QString &)> onBuild = {})
    {
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.deviceTokens = &tokens;
        // The device's player asks the service for its first channel: never beyond this machine.
        overrides.apiBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        overrides.deviceScopeFactory = [this, onBuild = std::move(onBuild)](const QString &token) {
            if (onBuild)
                onBuild(token);
            return std::make_unique<DeviceScope>(*process, DeviceRuntimeScope::singleDevice(nullptr), token);
        };
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
    }
    DeviceScopeHost &host() { return process->deviceScopes(); }
};

class TestProcessScope : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The scope builds the service's transports over one HTTP client (15 s to connect): the
    // general one sends the staff token during a sign-in, else the device token; the device
    // scope's gateway transport sends only the device token. The router follows the token
    // controller when no token source is given.
    void theTransportsFollowTheCredentials()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        AppLifecycle lifecycle;
        test::InMemorySecureStore secure;
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = QUrl(QStringLiteral("https://api.example.test"));
        ProcessScope process(AppPaths::under(dir.path()), std::move(overrides));
        QCOMPARE(process.connectHttpClient().connectTimeout(), Duration(15s));
        QCOMPARE(process.connectTransport().baseUrl(), QUrl(QStringLiteral("https://api.example.test")));
        QCOMPARE(&process.connectTransport().network(), static_cast<QNetworkAccessManager *>(&process.connectHttpClient()));
        QCOMPARE(process.connectivityRestoredEpoch().value(), 0);
        QTRY_COMPARE(process.deviceTokens().deviceTokenState(), DeviceTokenState::ready(std::nullopt));
        QCOMPARE(process.connectTransport().credential(), std::nullopt);

        process.onboardingSession().setAccessToken(QStringLiteral("staff"));
        QCOMPARE(process.connectTransport().credential()->headerValue(), QStringLiteral("Bearer staff"));
        test::await(process.deviceTokenController().save(QStringLiteral("qdv_device")));
        QCOMPARE(process.connectTransport().credential()->headerValue(), QStringLiteral("Bearer staff"));
        process.onboardingSession().clear();
        QCOMPARE(process.connectTransport().credential()->headerValue(), QStringLiteral("Device qdv_device"));

        QCOMPARE(process.deviceTokens().deviceTokenState().token(), std::optional<QString>(QStringLiteral("qdv_device")));
        QTRY_VERIFY(process.deviceScopes().current());
        auto &gateway = process.deviceScopes().current()->gatewayTransport();
        process.onboardingSession().setAccessToken(QStringLiteral("staff"));
        QCOMPARE(gateway.credential()->headerValue(), QStringLiteral("Device qdv_device"));
        // An "unauthenticated" answer to the device token clears it (it is still the current one).
        gateway.onUnauthenticated(*gateway.credential());
        QTRY_COMPARE(process.deviceTokenController().currentToken(), std::nullopt);
        QCOMPARE(secure.items.contains(SecureDeviceTokenStore::kItemKey), false);
    }

    // Without a keychain of its own the scope starts unpaired at once, and the seed record names
    // the device until the controller has loaded.
    void theSeedRecordBeforeTheControllerLoads()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        AppLifecycle lifecycle;
        test::InMemorySecureStore secure;
        secure.failReads = true;
        PairedDeviceInfo seed;
        seed.deviceId = QStringLiteral("dev-1");
        seed.pairedAt = time.utcNow();
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.seedPairedDevice = seed;
        ProcessScope process(AppPaths::under(dir.path()), std::move(overrides));
        QCOMPARE(process.currentPairedDevice(), std::optional<PairedDeviceInfo>(seed));
        // Loaded without paired-at time: the seed's is kept for the same device.
        secure.failReads = false;
        PairedDeviceInfo stored = seed;
        stored.pairedAt.reset();
        test::await(process.pairedDevices().save(stored));
        QCOMPARE(process.currentPairedDevice(), std::optional<PairedDeviceInfo>(seed));
        stored.deviceId = QStringLiteral("dev-2");
        test::await(process.pairedDevices().save(stored));
        QCOMPARE(process.currentPairedDevice(), std::optional<PairedDeviceInfo>(stored));
    }

    void buildsInOrderAndTearsDownCleanly()
    {
        QTemporaryDir dir;
        test::ManualTime time;
        AppLifecycle lifecycle;
        {
            ProcessScope::Overrides overrides{&time, &time, &lifecycle, true};
            // The device scope below calls the service at once: never beyond this machine.
            overrides.apiBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
            ProcessScope process(AppPaths::under(dir.path() + u"/support"), std::move(overrides));
            QCOMPARE(&AppLogger::instance(), &process.logger());
            QVERIFY(process.logFileSink());
            QCOMPARE(process.localeController().language(), AppLanguage::vi);
            process.preferences().setString(LocaleController::kPreferenceKey, QStringLiteral("en"));

            Log::error(QStringLiteral("app.startup"), QStringLiteral("written at once"));
            QFile live(dir.path() + u"/support/logs/app.log");
            QVERIFY(live.open(QIODevice::ReadOnly));
            QVERIFY(live.readAll().contains("written at once"));

            QCOMPARE(time.pendingTimerCount(), 0);
            (void)process.minuteTick();
            QCOMPARE(time.pendingTimerCount(), 1);

            DeviceScope device(process, DeviceRuntimeScope::singleDevice(&process.logger()), QStringLiteral("token"));
            device.logger().info(QStringLiteral("t"), QStringLiteral("device record"));
            QCOMPARE(process.logger().recent(singleDeviceProcessProvenance()).back().message,
                     QStringLiteral("device record"));
            // Its owner stops the scope's work before destroying it, as the scope host does.
            test::await(device.shutdown());
        }
        QCOMPARE(AppLogger::installed(), nullptr);
        QCOMPARE(time.pendingTimerCount(), 0);

        // The next start reads the stored language.
        ProcessScope again(AppPaths::under(dir.path() + u"/support"), {&time, &time, &lifecycle, false});
        QCOMPARE(again.localeController().language(), AppLanguage::en);
    }

    void anUnwritableFolderDegradesToMemoryLogging()
    {
        QTemporaryDir dir;
        QFile blocker(dir.path() + u"/support");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        test::ManualTime time;
        AppLifecycle lifecycle;
        ProcessScope process(AppPaths::under(dir.path() + u"/support"), {&time, &time, &lifecycle, false});
        QCOMPARE(process.logFileSink(), nullptr);
        const auto records = process.logger().recent(singleDeviceProcessProvenance());
        QVERIFY(!records.empty());
        QCOMPARE(records.front().tag, QStringLiteral("app.logging"));
        QCOMPARE(records.front().level, LogLevel::warn);
        QCOMPARE(records.front().message, QStringLiteral("on-disk logging is unavailable"));
        QCOMPARE(records.at(1).tag, QStringLiteral("app.lifecycle"));
        QCOMPARE(records.at(1).message, QStringLiteral("app started"));
    }

    void theDeviceScopeFollowsTheToken()
    {
        QStringList events;
        SingleDeviceProcess rig([&events](const QString &token) { events << u"build " + token; });
        DeviceTokenValue &tokens = rig.tokens;
        auto &host = rig.host();
        connect(&host, &DeviceScopeHost::aboutToEnd, this,
                [&](DeviceScope *scope) { events << u"end " + scope->deviceToken(); });

        const auto settle = [&host] { test::await(host.whenSettled()); };
        QCOMPARE(host.current(), nullptr);
        tokens.set(DeviceTokenState::ready(QStringLiteral("")));
        QCOMPARE(host.current(), nullptr);
        // A first token builds the scope at once.
        tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
        QVERIFY(host.current());
        QCOMPARE(host.current()->deviceToken(), QStringLiteral("a"));
        // Loading again or failing to read keeps the paired device's scope.
        tokens.set(DeviceTokenState::failed());
        tokens.set(DeviceTokenState::loading());
        settle();
        QCOMPARE(host.current()->deviceToken(), QStringLiteral("a"));
        // Cleared and back before the next turn of the loop: the scope stays.
        tokens.set(DeviceTokenState::ready(std::nullopt));
        tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
        settle();
        QCOMPARE(host.current()->deviceToken(), QStringLiteral("a"));
        // Another token: the same scope serves it from a later turn on (it is not rebuilt).
        DeviceScope *first = host.current();
        tokens.set(DeviceTokenState::ready(QStringLiteral("b")));
        QCOMPARE(host.current()->deviceToken(), QStringLiteral("a"));
        settle();
        QCOMPARE(host.current(), first);
        QCOMPARE(host.current()->deviceToken(), QStringLiteral("b"));
        tokens.set(DeviceTokenState::ready(std::nullopt));
        settle();
        QCOMPARE(host.current(), nullptr);
        // A token after a settled absence builds a new scope.
        tokens.set(DeviceTokenState::ready(QStringLiteral("c")));
        settle();
        QVERIFY(host.current());
        QCOMPARE(host.current()->deviceToken(), QStringLiteral("c"));
        test::await(host.shutdown());
        QCOMPARE(events, (QStringList{QStringLiteral("build a"), QStringLiteral("end b"), QStringLiteral("build c"),
                                      QStringLiteral("end c")}));
    }

    // Work that needs the scope to the end (a sign-out discarding what the pairing queued) holds its
    // end back: a cleared token ends the scope only once the last hold is gone, while the process's
    // quit does not wait for holds.
    void aHeldScopeEndsOnceItsHoldsAreGone_data()
    {
        QTest::addColumn<bool>("quitWhileHeld");
        QTest::newRow("holds dropped") << false;
        QTest::newRow("the process quits") << true;
    }
    void aHeldScopeEndsOnceItsHoldsAreGone()
    {
        QFETCH(bool, quitWhileHeld);
        SingleDeviceProcess rig;
        DeviceTokenValue &tokens = rig.tokens;
        auto &host = rig.host();
        tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
        QVERIFY(host.current());
        const std::weak_ptr<const void> life = host.current()->life();
        int ended = 0;
        connect(&host, &DeviceScopeHost::aboutToEnd, this, [&ended] { ++ended; });

        DeviceScopeHost::EndHold first = host.holdEnd();
        DeviceScopeHost::EndHold second = host.holdEnd();
        tokens.set(DeviceTokenState::ready(std::nullopt));
        QTest::qWait(50);
        QVERIFY(host.current());
        QVERIFY(!life.expired());
        QCOMPARE(ended, 0);
        first.reset();
        QTest::qWait(50);
        QVERIFY(host.current());
        QCOMPARE(ended, 0);

        if (quitWhileHeld) {
            test::await(host.shutdown());
            QCOMPARE(host.current(), nullptr);
            QVERIFY(life.expired());
            second.reset();
            return;
        }
        // The token came back and went again meanwhile: still one end, after the last hold.
        tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
        tokens.set(DeviceTokenState::ready(std::nullopt));
        second.reset();
        test::await(host.whenSettled());
        QCOMPARE(host.current(), nullptr);
        QVERIFY(life.expired());
        QCOMPARE(ended, 1);
        test::await(host.shutdown());
    }

    // The pairing ends while a sign-out holds its scope, and the process is killed before the
    // scope ends: its records stay on disk with the purge marked pending, the mark naming the
    // pairing. The next start clears them before any scope is built, with or without a new token,
    // and so it does with the unnamed mark of an older build.
    void aPairingsPurgeCutShortIsFinishedAtTheNextStart_data()
    {
        QTest::addColumn<std::optional<QString>>("nextToken");
        QTest::addColumn<bool>("olderMark");
        QTest::newRow("no token at the next start") << std::optional<QString>() << false;
        QTest::newRow("a new pairing's token at the next start")
            << std::optional<QString>(QStringLiteral("b")) << false;
        QTest::newRow("an older build's mark, a new token") << std::optional<QString>(QStringLiteral("b")) << true;
    }
    void aPairingsPurgeCutShortIsFinishedAtTheNextStart()
    {
        QFETCH(std::optional<QString>, nextToken);
        QFETCH(bool, olderMark);
        QTemporaryDir dir;
        test::ManualTime time;
        AppLifecycle lifecycle;
        const AppPaths paths = AppPaths::under(dir.path());
        QStringList built;
        ProcessScope *current = nullptr;
        // The keyring's answer comes once the process scope stands.
        const auto start = [&](DeviceTokenValue &tokens) {
            ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
            overrides.deviceTokens = &tokens;
            overrides.apiBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
            overrides.deviceScopeFactory = [&built, &current](const QString &token) {
                // What the scope would read as it is built.
                built << token + u" with " + storedOf(current->preferences(), kPairingRecords).join(u',');
                return std::make_unique<DeviceScope>(*current, DeviceRuntimeScope::singleDevice(nullptr), token);
            };
            auto process = std::make_unique<ProcessScope>(paths, std::move(overrides));
            current = process.get();
            return process;
        };

        {
            DeviceTokenValue tokens(DeviceTokenState::loading());
            auto process = start(tokens);
            auto &host = process->deviceScopes();
            tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
            QVERIFY(host.current());
            test::await(host.whenSettled());
            // The scope's schedule has settled (nothing paired in its controllers: its own clean-up
            // has run), so what follows is what the pairing stored since.
            OwnSchedule &schedule = host.current()->ownSchedule();
            QVERIFY(QTest::qWaitFor([&schedule] { return !schedule.state().isLoading(); }, 5000));
            test::await(process->preferences().saved());
            PreferencesStore &preferences = process->preferences();
            for (const QString &key : kPairingRecords)
                preferences.setString(key, QStringLiteral("{}"));
            preferences.setString(kKept, QStringLiteral("0.5"));
            const DeviceScopeHost::EndHold signingOut = host.holdEnd();
            tokens.set(DeviceTokenState::ready(std::nullopt));
            // Marked in the turn the token went, with the first records the scope clears.
            QVERIFY(preferences.contains(QString::fromLatin1(PairingRecordsPurge::kPendingKey)));
            // Gone without its ordered end, as a kill leaves it (what the turn wrote is on disk).
            process.reset();
        }
        {
            PreferencesStore onDisk(paths.preferencesFile());
            QCOMPARE(storedOf(onDisk, kPairingRecords), kPairingRecords);
            const auto mark = onDisk.string(QString::fromLatin1(PairingRecordsPurge::kPendingKey));
            QVERIFY(mark && !mark->isEmpty() && *mark != u"true");
            if (olderMark) {
                onDisk.setBoolean(QString::fromLatin1(PairingRecordsPurge::kPendingKey), true);
                test::await(onDisk.saved());
            }
        }
        built.clear();

        DeviceTokenValue tokens(DeviceTokenState::loading());
        auto process = start(tokens);
        auto &host = process->deviceScopes();
        tokens.set(DeviceTokenState::ready(nextToken));
        test::await(host.whenSettled());
        test::await(process->preferences().saved());
        {
            const PreferencesStore onDisk(paths.preferencesFile());
            QCOMPARE(storedOf(onDisk, kPairingRecords), QStringList());
            QVERIFY(!onDisk.contains(QString::fromLatin1(PairingRecordsPurge::kPendingKey)));
            QCOMPARE(onDisk.string(kKept), QStringLiteral("0.5"));
        }
        if (nextToken)
            QCOMPARE(built, QStringList{*nextToken + u" with "});
        else
            QCOMPARE(built, QStringList());
        test::await(host.shutdown());
    }

    // A pairing that ends in the usual way leaves neither its records nor the mark.
    void theEndOfAPairingClearsItsRecordsAndItsMark()
    {
        SingleDeviceProcess rig;
        DeviceTokenValue &tokens = rig.tokens;
        auto &host = rig.host();
        tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
        QVERIFY(host.current());
        OwnSchedule &schedule = host.current()->ownSchedule();
        QVERIFY(QTest::qWaitFor([&schedule] { return !schedule.state().isLoading(); }, 5000));
        PreferencesStore &preferences = rig.process->preferences();
        test::await(preferences.saved());
        for (const QString &key : kPairingRecords)
            preferences.setString(key, QStringLiteral("{}"));
        preferences.setString(kKept, QStringLiteral("0.5"));
        // A token that goes and comes back while the scope stands keeps the pairing.
        tokens.set(DeviceTokenState::ready(std::nullopt));
        tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
        test::await(host.whenSettled());
        QVERIFY(host.current());
        QVERIFY(!preferences.contains(QString::fromLatin1(PairingRecordsPurge::kPendingKey)));
        QCOMPARE(storedOf(preferences, kPairingRecords), kPairingRecords);

        tokens.set(DeviceTokenState::ready(std::nullopt));
        test::await(host.whenSettled());
        QCOMPARE(host.current(), nullptr);
        test::await(preferences.saved());
        const PreferencesStore onDisk(AppPaths::under(rig.dir.path()).preferencesFile());
        QCOMPARE(storedOf(onDisk, kPairingRecords), QStringList());
        QVERIFY(!onDisk.contains(QString::fromLatin1(PairingRecordsPurge::kPendingKey)));
        QVERIFY(!onDisk.contains(QString::fromLatin1(PairingRecordsPurge::kClaimKey)));
        QCOMPARE(onDisk.string(kKept), QStringLiteral("0.5"));
        test::await(host.shutdown());
    }

    // The end of a pairing whose purge cannot be saved (a full disk), then a new pairing in the same
    // process, then a restart: the new pairing's player waits until the purge is on disk, so the
    // mark cannot sweep away the queue, schedules, station days and channel cache it stored since,
    // and it never sees the old pairing's records, which a failed save brings back.
    //
    // However long the disk was full, the purge is tried again within its longest pause once there
    // is room: the new pairing's player comes at most 61 s later.
    void aPurgeThatCouldNotBeSavedKeepsTheNextPairingsRecordsSafe_data()
    {
        QTest::addColumn<bool>("markSaved");
        QTest::addColumn<int>("fullMinutes");
        QTest::newRow("the mark saved, the purge not") << true << 0;
        QTest::newRow("neither the mark nor the purge saved") << false << 0;
        QTest::newRow("the purge not saved for ten minutes") << true << 10;
    }
    void aPurgeThatCouldNotBeSavedKeepsTheNextPairingsRecordsSafe()
    {
        QFETCH(bool, markSaved);
        QFETCH(int, fullMinutes);
        RestartingProcess runs;
        bool builtOverTheUnsavedPurge = false;
        QStringList firstProcessBuilds;
        {
            DeviceTokenValue tokens(DeviceTokenState::loading());
            auto process = runs.start(tokens);
            auto &host = process->deviceScopes();
            PreferencesStore &preferences = process->preferences();
            endAPairingOnAFullDisk(runs, tokens, *process, markSaved, std::chrono::minutes(fullMinutes));
            if (QTest::currentTestFailed())
                return;
            builtOverTheUnsavedPurge = host.current() != nullptr;
            // The purge's next try comes after a pause, never longer than the last one.
            for (Duration waited = Duration::zero(); !host.current() && waited <= DeviceScopeHost::kLastPurgeRetry;
                 waited += 1s) {
                runs.time.advance(1s);
                test::await(preferences.saved());
            }
            QVERIFY(host.current());
            test::await(host.whenSettled());
            QCOMPARE(host.current()->deviceToken(), QStringLiteral("b"));
            settleSchedule(host, preferences);
            writeRecords(preferences, QStringLiteral("of b"));
            test::await(preferences.saved());
            test::await(host.shutdown());
        }
        {
            const PreferencesStore onDisk(runs.paths.preferencesFile());
            for (const QString &key : kPairingRecords)
                QCOMPARE(onDisk.string(key), QStringLiteral("of b"));
        }
        firstProcessBuilds = std::exchange(runs.built, {});

        // An offline restart still has what the new pairing stored, and no mark is left.
        DeviceTokenValue tokens(DeviceTokenState::loading());
        auto process = runs.start(tokens);
        auto &host = process->deviceScopes();
        tokens.set(DeviceTokenState::ready(QStringLiteral("b")));
        test::await(host.whenSettled());
        QCOMPARE(runs.built, QStringList{u"b with " + kPairingRecords.join(u',')});
        QVERIFY(!process->preferences().contains(QString::fromLatin1(PairingRecordsPurge::kPendingKey)));
        test::await(host.shutdown());
        // Nothing of the new pairing ran before the old one's records were gone, nor saw one of them.
        QCOMPARE(firstProcessBuilds, (QStringList{QStringLiteral("a with "), QStringLiteral("b with ")}));
        QVERIFY(!builtOverTheUnsavedPurge);
    }

    // The process quits in order while the ended pairing's purge waits for its next try and the new
    // pairing's token for a player: it ends at once and builds nothing. With room on the disk again,
    // the quit's last try clears the old pairing's records and the mark; with the disk still full
    // they stay, and the next start clears them before it builds the new pairing's player, even
    // when the mark never reached the disk (the records name the pairing that stored them).
    void anOwedPurgeOutlivesAnOrderedQuit_data()
    {
        QTest::addColumn<bool>("markSaved");
        QTest::addColumn<bool>("roomAtTheQuit");
        QTest::newRow("the mark saved, room again at the quit") << true << true;
        QTest::newRow("nothing saved, room again at the quit") << false << true;
        QTest::newRow("the mark saved, the disk still full at the quit") << true << false;
        QTest::newRow("nothing saved, the disk still full at the quit") << false << false;
    }
    void anOwedPurgeOutlivesAnOrderedQuit()
    {
        QFETCH(bool, markSaved);
        QFETCH(bool, roomAtTheQuit);
        RestartingProcess runs;
        {
            DeviceTokenValue tokens(DeviceTokenState::loading());
            auto process = runs.start(tokens);
            auto &host = process->deviceScopes();
            endAPairingOnAFullDisk(runs, tokens, *process, markSaved);
            if (QTest::currentTestFailed())
                return;
            if (!roomAtTheQuit)
                runs.failSaves();
            const test::TaskProbe<void> quitting(host.shutdown());
            const bool quit = quitting.waitDone(std::chrono::seconds(5));
            const bool built = host.current() != nullptr;
            process.reset();
            runs.letSavesThrough();
            QVERIFY(quit);
            QVERIFY(!built);
        }
        {
            const PreferencesStore onDisk(runs.paths.preferencesFile());
            QCOMPARE(storedOf(onDisk, kPairingRecords), roomAtTheQuit ? QStringList() : kPairingRecords);
            QCOMPARE(onDisk.contains(QString::fromLatin1(PairingRecordsPurge::kPendingKey)),
                     markSaved && !roomAtTheQuit);
        }
        runs.built.clear();

        DeviceTokenValue tokens(DeviceTokenState::loading());
        auto process = runs.start(tokens);
        auto &host = process->deviceScopes();
        tokens.set(DeviceTokenState::ready(QStringLiteral("b")));
        test::await(host.whenSettled());
        test::await(process->preferences().saved());
        const QStringList left = storedOf(process->preferences(), kPairingRecords);
        test::await(host.shutdown());
        QCOMPARE(runs.built, QStringList{QStringLiteral("b with ")});
        QCOMPARE(left, QStringList());
    }

    // The process goes at once after a device scope was built, without the scope's ordered end (a
    // quit that could not wait for it). The scope's own clean-up (nothing is paired in its
    // controllers, so it clears the schedules, station days and channel cache it found) still waits
    // for the disk as the scope goes: it runs to its end as the preferences save for the last time.
    void aScopeGoneWithoutItsOrderedEndFinishesItsCleanUp()
    {
        RestartingProcess runs;
        const QStringList cleared{QStringLiteral("qavi_own_schedule_v1:dev-1"),
                                  QStringLiteral("qavi_own_schedule_v1:dev-0"),
                                  QStringLiteral("qavi_station_day_v2:dev-1"),
                                  QStringLiteral("qavi_schedule_channel_cache_v1")};
        {
            DeviceTokenValue tokens(DeviceTokenState::loading());
            auto process = runs.start(tokens);
            writeRecords(process->preferences(), QStringLiteral("stored before"));
            test::await(process->preferences().saved());
            tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
            QVERIFY(process->deviceScopes().current());
            process.reset();
        }
        QCOMPARE(runs.built, QStringList{u"a with " + kPairingRecords.join(u',')});
        const PreferencesStore onDisk(runs.paths.preferencesFile());
        QCOMPARE(storedOf(onDisk, cleared), QStringList());
    }

    // At a start, the records on disk are read only by the pairing that stored them. An older
    // build's records, which name no pairing, are the token's own, as that build took them; a
    // token that replaced another of the same pairing reads them; another pairing's token finds
    // them cleared (the old pairing was gone unmarked), also when the old pairing's player was built
    // while the disk was full and the claim reached the disk only once there was room.
    void aStartReadsOnlyTheRecordsOfItsOwnPairing_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<QString>("nextToken");
        QTest::addColumn<bool>("kept");
        QTest::newRow("an older build's records") << int(anOlderBuild) << QStringLiteral("a") << true;
        QTest::newRow("a token replaced within the pairing") << int(aTokenReplaced) << QStringLiteral("a2") << true;
        QTest::newRow("another pairing's token") << int(anotherPairing) << QStringLiteral("b") << false;
        QTest::newRow("another pairing's token, the old player built on a full disk")
            << int(anotherPairingBuiltOnAFullDisk) << QStringLiteral("b") << false;
    }
    void aStartReadsOnlyTheRecordsOfItsOwnPairing()
    {
        QFETCH(int, before);
        QFETCH(QString, nextToken);
        QFETCH(bool, kept);
        RestartingProcess runs;
        const QString claimKey = QString::fromLatin1(PairingRecordsPurge::kClaimKey);
        if (before == anOlderBuild) {
            PreferencesStore onDisk(runs.paths.preferencesFile());
            writeRecords(onDisk, QStringLiteral("of an older build"));
            test::await(onDisk.saved());
        } else {
            DeviceTokenValue tokens(DeviceTokenState::ready(std::nullopt));
            auto process = runs.start(tokens);
            auto &host = process->deviceScopes();
            PreferencesStore &preferences = process->preferences();
            test::await(host.whenSettled());
            test::await(preferences.saved());
            const bool fullDisk = before == anotherPairingBuiltOnAFullDisk;
            if (fullDisk)
                runs.failSaves();
            tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
            if (fullDisk) {
                const QString claimSave = test::failureOf<PreferencesWriteError>(preferences.saved());
                runs.letSavesThrough();
                QVERIFY2(claimSave.startsWith(u"Could not save"), qPrintable(claimSave));
            }
            settleSchedule(host, preferences);
            writeRecords(preferences, QStringLiteral("of a"));
            test::await(preferences.saved());
            if (before == aTokenReplaced) {
                tokens.set(DeviceTokenState::ready(QStringLiteral("a2")));
                test::await(host.whenSettled());
                QCOMPARE(host.current()->deviceToken(), QStringLiteral("a2"));
                test::await(preferences.saved());
            }
            // The claim reaches the disk now that there is room, after a pause when its save failed
            // again.
            test::await(preferences.saved());
            for (Duration waited = Duration::zero();
                 waited <= PairingRecordsPurge::kLastClaimRetry &&
                 !fileHolds(runs.paths.preferencesFile(), PairingRecordsPurge::kClaimKey);
                 waited += 1s) {
                runs.time.advance(1s);
                test::await(preferences.saved());
            }
            // On disk while the process lives: a kill would leave no time for a last write.
            QVERIFY(fileHolds(runs.paths.preferencesFile(), PairingRecordsPurge::kClaimKey));
            // Gone without its ordered end, as a kill leaves it.
            process.reset();
        }
        runs.built.clear();

        DeviceTokenValue tokens(DeviceTokenState::loading());
        auto process = runs.start(tokens);
        auto &host = process->deviceScopes();
        tokens.set(DeviceTokenState::ready(nextToken));
        test::await(host.whenSettled());
        test::await(host.shutdown());
        process.reset();
        QCOMPARE(runs.built, QStringList{nextToken + u" with " + (kept ? kPairingRecords.join(u',') : QString())});
        const PreferencesStore onDisk(runs.paths.preferencesFile());
        // What the player kept of records it read is its own affair; the other pairing's are gone.
        if (!kept)
            QCOMPARE(storedOf(onDisk, kPairingRecords), QStringList());
        QCOMPARE(onDisk.string(claimKey), PairingRecordsPurge::claimOf(nextToken));
    }

    // While a sign-out holds the ended pairing's scope, a token arrives. Only the pairing's own
    // token coming back keeps the scope and its records; a new pairing's token gets a scope of its
    // own, built once the old one has ended and its records are gone.
    void aTokenWhileTheEndedPairingsScopeIsHeld_data()
    {
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("newPairing");
        QTest::newRow("a new pairing's token") << QStringLiteral("b") << true;
        QTest::newRow("the pairing's own token back") << QStringLiteral("a") << false;
    }
    void aTokenWhileTheEndedPairingsScopeIsHeld()
    {
        QFETCH(QString, next);
        QFETCH(bool, newPairing);
        RestartingProcess runs;
        DeviceTokenValue tokens(DeviceTokenState::loading());
        auto process = runs.start(tokens);
        auto &host = process->deviceScopes();
        PreferencesStore &preferences = process->preferences();
        tokens.set(DeviceTokenState::ready(QStringLiteral("a")));
        settleSchedule(host, preferences);
        writeRecords(preferences, QStringLiteral("of a"));
        test::await(preferences.saved());
        const std::weak_ptr<const void> first = host.current()->life();

        DeviceScopeHost::EndHold signingOut = host.holdEnd();
        tokens.set(DeviceTokenState::ready(std::nullopt));
        test::drainEvents();
        tokens.set(DeviceTokenState::ready(next));
        test::drainEvents();
        QVERIFY(!first.expired());
        signingOut.reset();
        test::await(host.whenSettled());
        test::await(preferences.saved());

        QVERIFY(host.current());
        QCOMPARE(host.current()->deviceToken(), next);
        QVERIFY(!preferences.contains(QString::fromLatin1(PairingRecordsPurge::kPendingKey)));
        // The first scope was built before the pairing stored anything.
        const QStringList firstBuild{QStringLiteral("a with ")};
        if (newPairing) {
            QCOMPARE(storedOf(preferences, kPairingRecords), QStringList());
            QCOMPARE(runs.built, firstBuild + QStringList{QStringLiteral("b with ")});
            QVERIFY(first.expired());
        } else {
            QCOMPARE(storedOf(preferences, kPairingRecords), kPairingRecords);
            QCOMPARE(runs.built, firstBuild);
            QVERIFY(!first.expired());
        }
        test::await(host.shutdown());
    }
};

QAVI_TEST_GUILESS_MAIN(TestProcessScope)
#include "tst_process_scope.moc"
