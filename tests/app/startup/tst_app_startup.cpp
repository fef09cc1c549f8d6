/*
 * Runs the program's whole start-up in a temporary folder on a manual clock and checks the order
 * of its steps, the first page, the shutdown and what a failing step leads to. A test builds a
 * Harness, changes its options or seeds, and only then starts it, because starting moves the
 * options into the AppStartup. The seams note their names in one list, while the log ring also
 * shows steps that have no seam here. After the run, tests go through the AppStartup to its
 * window, root, process scope and logger. The seed record reader is tested on its own, over an
 * in-memory store.
 */
#include "app/scope/device_scope.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/app_root.h"
#include "app/startup/presentation/app_startup.h"
#include "app/startup/presentation/main_window.h"
#include "core/i18n/locale_controller.h"
#include "core/logging/app_logger.h"
#include "core/platform/app_lifecycle.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "core/scope/device_token_source.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/secure_store.h"
#include "core/theme/app_theme.h"
#include "core/update/update_check.h"
#include "features/reporting/data/single_device_logging.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using qavi::test::InMemorySecureStore;

namespace {

// A start-up in a temporary folder whose seams record what ran, in order.
struct Harness {
    // The seams capture this, and the options hold the addresses of the clock and the lifecycle,
    // so a Harness has to stay where it was built.
    Harness()
    {
        // The support folder is not created here. withoutALogFolderTheRingStillStarts relies on
        // that to put a plain file at the same path first.
        options.paths = AppPaths::under(dir.path() + u"/support");
        options.installCrashHooks = false;
        options.installProcessLogger = false;
        // Clock and scheduler are one object, so a single advance() moves the time that is read
        // and the time that timers wait for together.
        options.clock = &time;
        options.scheduler = &time;
        options.lifecycle = &lifecycle;
        // A paired device's scope calls the service at once: a closed port here, never beyond
        // this machine, where a resolver that never answers would outlast the manual clock.
        options.apiBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        auto noUpdates = std::make_shared<UpdateCheckSettings>();
        noUpdates->platformKey.reset();
        options.updateCheck = noUpdates;
        auto &seams = options.seams;
        // A coroutine lambda keeps its captures in the lambda object and not in the coroutine
        // frame, so a stored seam has to outlive the task it returned.
        seams.initializeContentKeyVault = [this]() -> Task<> {
            steps << QStringLiteral("vault");
            co_return;
        };
        // The step's text depends on whether the window is visible at the moment the seam runs.
        // Comparing the list of steps therefore also proves that the window came before the media
        // session.
        seams.startMediaSession = [this]() -> Task<> {
            steps << (startup && startup->window() && startup->window()->isVisible() ? QStringLiteral("media (window shown)")
                                                                                      : QStringLiteral("media"));
            co_return;
        };
        seams.configureAudioSession = [this]() -> Task<> {
            steps << QStringLiteral("audio session");
            co_return;
        };
        // The id is taken by value so that it lives in the coroutine frame; a reference could
        // dangle once the task is suspended.
        seams.bindMediaSession = [this](QString deviceId) -> Task<> {
            steps << u"bind " + deviceId;
            co_return;
        };
        // The member is read when the seam runs, not when it is installed, so a test can still set
        // seedToken after building the Harness.
        seams.readSeedToken = [this]() -> Task<SeedToken> {
            steps << QStringLiteral("token");
            co_return SeedToken{seedToken, std::nullopt};
        };
        seams.readSeedPairedDevice = [this]() -> Task<std::optional<PairedDeviceInfo>> {
            steps << QStringLiteral("paired device");
            co_return seedPairedDevice;
        };
    }

    // Call this once, after all changes to options: they are moved away here. startup is assigned
    // before the wait because the media seam looks at it while the task is running. An exception
    // from the start-up passes through to the test.
    void run()
    {
        startup = std::make_unique<AppStartup>(std::move(options));
        test::await(startup->run());
    }

    // Flattens the records, oldest first, to "tag message", so the tag app.startup with the
    // message window shown gives "app.startup window shown". Level and error text are dropped;
    // tests that check those read the logger directly. Needs a startup, so call it after run().
    QStringList ring() const
    {
        QStringList out;
        for (const auto &record : startup->logger()->recent(singleDeviceProcessProvenance()))
            out << record.tag + u' ' + record.message;
        return out;
    }

    // Members are destroyed from the bottom up: startup goes first, while the clock, the lifecycle
    // and the values its seams use are still alive, and the temporary folder goes last.
    QTemporaryDir dir;
    test::ManualTime time;
    AppLifecycle lifecycle;
    AppStartup::Options options;
    // Left empty, the start-up finds no token and opens on the sign-in page.
    std::optional<QString> seedToken;
    std::optional<PairedDeviceInfo> seedPairedDevice;
    QStringList steps;
    std::unique_ptr<AppStartup> startup;
};

} // namespace

// The class holds no state between its slots, so each can run alone or in another order.
class TestAppStartup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startsInTheDocumentedOrder()
    {
        Harness harness;
        // The harness leaves the hooks off; this test needs them for the qCritical() check at its
        // end.
        harness.options.installCrashHooks = true;
        harness.run();
        // The media session is bound before the paired device is read, so the bound id cannot come
        // from the stored record: it is legacy-singleton here.
        QCOMPARE(harness.steps, (QStringList{"vault", "media (window shown)", "audio session", "bind legacy-singleton",
                                             "token", "paired device"}));
        // The time-zone database, the window, the process scope and the root view have no
        // recording seam, so their place in the order shows only in these records. Each message
        // follows the end of its step, as "content key vault ready" does for the vault.
        QCOMPARE(harness.ring(), (QStringList{"app.lifecycle app started", "app.startup content key vault ready",
                                              "app.startup time-zone database loaded", "app.startup window shown",
                                              "app.startup media session started",
                                              "app.startup audio session configured", "app.startup media session bound",
                                              "app.startup device token read", "app.startup paired device read",
                                              "app.startup process scope built", "app.startup root view running"}));
        // The records reached the log file too, with the file sink's next batch.
        harness.time.advance(std::chrono::seconds(1));
        QFile live(harness.dir.path() + u"/support/logs/app.log");
        QVERIFY(live.open(QIODevice::ReadOnly));
        QVERIFY(live.readAll().contains("app started"));

        auto *startup = harness.startup.get();
        QVERIFY(startup->window()->isVisible());
        QCOMPARE(startup->window()->windowTitle(), QStringLiteral("Qavi BGM"));
        QCOMPARE(startup->window()->centralWidget(), startup->root());
        // No stored token: the first page is sign-in.
        QCOMPARE(startup->root()->router().location(), QStringLiteral("/login"));
        QCOMPARE(startup->root()->routerView().currentPage()->objectName(), QStringLiteral("LoginScreen"));
        QCOMPARE(startup->process()->deviceScopes().current(), nullptr);

        // The crash hooks are in place: a critical message from the toolkit is recorded.
        qCritical("paint failed");
        QCOMPARE(harness.ring().back(), QStringLiteral("app.crash paint failed"));
    }

    void aStoredTokenOpensTheShellWithItsDeviceScope()
    {
        Harness harness;
        // Only the token is seeded, with no paired device record, which shows that the token alone
        // is enough to open a scope.
        harness.seedToken = QStringLiteral("qdv_stored");
        harness.run();
        auto *startup = harness.startup.get();
        QCOMPARE(startup->root()->router().location(), QStringLiteral("/channels"));
        QCOMPARE(startup->root()->routerView().currentPage()->objectName(), QStringLiteral("ChannelsScreen"));
        QVERIFY(startup->process()->deviceScopes().current());
    }

    void theDevicesScreensGoBeforeItsScope()
    {
        Harness harness;
        harness.seedToken = QStringLiteral("qdv_a");
        harness.run();
        auto *startup = harness.startup.get();
        auto &host = startup->process()->deviceScopes();
        // The process hands out its token source by a base type without the setter used below. The
        // cast reaches the concrete value, and the check after it stops the test if another source
        // is in use.
        auto *tokens = dynamic_cast<DeviceTokenValue *>(&startup->process()->deviceTokens());
        QVERIFY(tokens);
        // A QPointer becomes null when its widget is destroyed, which is how the handler below can
        // tell whether the page is gone.
        QPointer<QWidget> page = startup->root()->routerView().currentPage();
        QVERIFY(page);
        // A list instead of a flag also counts the signals: it stays empty while the scope is
        // kept, and exactly one true means one end with the page already gone.
        QList<bool> pageGoneAtEnd;
        connect(&host, &DeviceScopeHost::aboutToEnd, this, [&] { pageGoneAtEnd << page.isNull(); });

        // Another token for the same pairing: the scope and its screens stay.
        DeviceScope *scope = host.current();
        tokens->set(DeviceTokenState::ready(QStringLiteral("qdv_b")));
        // The host reacts to a new token asynchronously, so the checks have to wait until it has
        // settled.
        test::await(host.whenSettled());
        QVERIFY(pageGoneAtEnd.isEmpty());
        QCOMPARE(host.current(), scope);
        QCOMPARE(host.current()->deviceToken(), QStringLiteral("qdv_b"));
        // Comparing with the pointer taken before the change proves that the page was kept, not
        // rebuilt as another ChannelsScreen.
        QCOMPARE(startup->root()->routerView().currentPage(), page.data());
        QCOMPARE(page->objectName(), QStringLiteral("ChannelsScreen"));

        // Signed out: the screens go, then the scope.
        tokens->set(DeviceTokenState::ready(std::nullopt));
        test::await(host.whenSettled());
        QCOMPARE(pageGoneAtEnd, QList<bool>{true});
        QCOMPARE(host.current(), nullptr);
        QCOMPARE(startup->root()->routerView().currentPage()->objectName(), QStringLiteral("LoginScreen"));
    }

    void missingSessionServicesAreErrorsRightAfterLogging()
    {
        Harness harness;
        // The returned text comes back unchanged as the message of an error record, placed ahead
        // of the vault's record.
        harness.options.checkSessionServices = [] { return QStringList{QStringLiteral("No Secret Service here")}; };
        harness.run();
        // ring() would lose the level, so the records are read directly.
        const auto records = harness.startup->logger()->recent(singleDeviceProcessProvenance());
        QCOMPARE(records.at(0).message, QStringLiteral("app started"));
        QCOMPARE(records.at(1).tag, QStringLiteral("app.startup"));
        QCOMPARE(records.at(1).message, QStringLiteral("No Secret Service here"));
        QCOMPARE(records.at(1).level, LogLevel::error);
        // Once, and start-up went on to the first page.
        QCOMPARE(harness.ring().count(QStringLiteral("app.startup No Secret Service here")), 1);
        QVERIFY(harness.startup->root());
    }

    void quitGoesThroughTheOrderedShutdown()
    {
        Harness harness;
        harness.seedToken = QStringLiteral("qdv_a");
        int quitRequests = 0;
        // The request is only counted, so neither the action nor the closed window ends the test
        // program.
        harness.options.quitRequested = [&quitRequests] { ++quitRequests; };
        harness.run();
        auto *window = harness.startup->window();

        // Ctrl+Q and closing the window both ask the program; the window stays until it quits.
        auto *quit = window->findChild<QAction *>(QStringLiteral("QuitAction"));
        QVERIFY(quit);
        QCOMPARE(quit->shortcut(), QKeySequence(QKeySequence::Quit));
        quit->trigger();
        QCOMPARE(quitRequests, 1);
        // The request count goes from 1 to 2 while the window stays visible: closing only asks,
        // and the close itself is refused.
        window->close();
        QCOMPARE(quitRequests, 2);
        QVERIFY(window->isVisible());

        // The shutdown ends the device scope with its own shutdown, and no scope comes back.
        auto &host = harness.startup->process()->deviceScopes();
        // Without a scope at this point, the null check after the shutdown would prove nothing.
        QVERIFY(host.current());
        test::await(harness.startup->shutdown());
        QCOMPARE(host.current(), nullptr);
        auto *tokens = dynamic_cast<DeviceTokenValue *>(&harness.startup->process()->deviceTokens());
        QVERIFY(tokens);
        // Before the shutdown, a ready token would open a scope. Here the host must settle and
        // still hold none.
        tokens->set(DeviceTokenState::ready(QStringLiteral("qdv_b")));
        test::await(host.whenSettled());
        QCOMPARE(host.current(), nullptr);
        QVERIFY(harness.ring().contains(QStringLiteral("app.lifecycle app stopping")));
    }

    void theTitleIsTheSameInBothLanguages()
    {
        Harness harness;
        harness.run();
        auto &locale = harness.startup->process()->localeController();
        for (const auto language : kSupportedLanguages) {
            // Waiting for the switch lets the texts change before the title is read, so a
            // translated title would be caught.
            qavi::test::await(locale.setLanguage(language));
            QCOMPARE(harness.startup->window()->windowTitle(), QStringLiteral("Qavi BGM"));
        }
    }

    void withoutALogFolderTheRingStillStarts()
    {
        Harness harness;
        // A plain file where the support folder belongs means that no log folder can be created
        // below it. This works whatever rights the test's user has, unlike taking write permission
        // from a folder.
        QFile blocker(harness.dir.path() + u"/support");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        harness.run();
        const auto ring = harness.ring();
        // This record comes even before "app started", because the log is set up first.
        QCOMPARE(ring.at(0), QStringLiteral("app.logging on-disk logging is unavailable"));
        QCOMPARE(ring.at(1), QStringLiteral("app.lifecycle app started"));
        QCOMPARE(harness.startup->process()->logFileSink(), nullptr);
        QVERIFY(harness.startup->root());
    }

    void aFailingVaultIsOnlyAWarning()
    {
        Harness harness;
        // The co_return is never reached, but it makes the lambda a coroutine. The exception is
        // then raised inside the task and meets the start-up where it awaits the step, not where
        // it calls the seam.
        harness.options.seams.initializeContentKeyVault = []() -> Task<> {
            throw std::runtime_error("keyring locked");
            co_return;
        };
        harness.run();
        const auto records = harness.startup->logger()->recent(singleDeviceProcessProvenance());
        QCOMPARE(records.at(0).message, QStringLiteral("app started"));
        QCOMPARE(records.at(1).level, LogLevel::warn);
        QCOMPARE(records.at(1).tag, QStringLiteral("app.startup"));
        QCOMPARE(records.at(1).message, QStringLiteral("content key vault initialization is unavailable"));
        // The exception's text is kept apart from the fixed message, in the record's error field.
        QCOMPARE(records.at(1).error, std::optional<QString>(QStringLiteral("keyring locked")));
        QVERIFY(harness.startup->window()->isVisible());
        QVERIFY(harness.startup->root());
    }

    // The two reads fail with different types: the token read forgives a SecureStoreError, and the
    // paired device read forgives even a plain runtime_error. aFaultReadingTheTokenEndsStartUp
    // shows the limit for the token.
    void unreadableCredentialsCountAsNone()
    {
        Harness harness;
        harness.options.seams.readSeedToken = []() -> Task<SeedToken> {
            throw SecureStoreError(QStringLiteral("no secret service"));
            co_return SeedToken{};
        };
        harness.options.seams.readSeedPairedDevice = []() -> Task<std::optional<PairedDeviceInfo>> {
            throw std::runtime_error("no secret service");
            co_return std::nullopt;
        };
        harness.run();
        QCOMPARE(harness.startup->root()->router().location(), QStringLiteral("/login"));
        QCOMPARE(harness.startup->process()->currentPairedDevice(), std::nullopt);
    }

    // Only the keychain's own failure counts as "no token"; a fault while reading ends start-up.
    void aFaultReadingTheTokenEndsStartUp()
    {
        Harness harness;
        harness.options.seams.readSeedToken = []() -> Task<SeedToken> {
            throw std::logic_error("broken invariant");
            co_return SeedToken{};
        };
        // Built outside the throwing check, so that only the awaited run() can satisfy it.
        harness.startup = std::make_unique<AppStartup>(std::move(harness.options));
        QVERIFY_THROWS_EXCEPTION(std::logic_error, test::await(harness.startup->run()));
        // The token is read before the process scope is built, so a fault there leaves neither a
        // scope nor a root.
        QCOMPARE(harness.startup->process(), nullptr);
        QCOMPARE(harness.startup->root(), nullptr);
    }

    // The record read at start-up names the device until the controller has loaded its own.
    void theSeedRecordIsPassedOn()
    {
        Harness harness;
        harness.seedToken = QStringLiteral("qdv_token");
        PairedDeviceInfo record;
        record.deviceId = QStringLiteral("dev-7");
        record.zoneName = QStringLiteral("Sảnh chính");
        // With the time already set, the record needs no completing and can be compared whole at
        // the end.
        record.pairedAt = harness.time.utcNow();
        harness.seedPairedDevice = record;
        // The keychain cannot be read again yet: the controller has no value of its own.
        InMemorySecureStore secure;
        secure.failReads = true;
        SecurePairedDeviceStore store(secure);
        // This seam replaces the process's own controller with one over the store whose reads
        // fail, so the seed is the only source for the record.
        harness.options.seams.makePairedDeviceController = [&] {
            return std::make_unique<PairedDeviceController>(store, harness.time);
        };
        harness.run();
        QCOMPARE(harness.startup->process()->currentPairedDevice(), std::optional<PairedDeviceInfo>(record));
    }

    // A stored record without paired-at time is completed with now and written back; a record
    // that cannot be read is none.
    void readingTheSeedRecord()
    {
        test::ManualTime time;
        InMemorySecureStore secure;
        SecurePairedDeviceStore store(secure);
        // An empty store gives no record, without an error.
        QCOMPARE(test::await(readSeedPairedDevice(store, time)), std::nullopt);
        PairedDeviceInfo record;
        record.deviceId = QStringLiteral("dev-1");
        test::await(store.write(record));
        const auto read = test::await(readSeedPairedDevice(store, time));
        QVERIFY(read);
        // The manual clock stands still unless advanced, so "now" is the same value in the reader
        // and in this check.
        QCOMPARE(read->pairedAt, std::optional<UtcTime>(time.utcNow()));
        // Reading through the store, and not through readSeedPairedDevice, shows that the
        // completed time was written back and not just returned.
        QCOMPARE(test::await(store.read())->pairedAt, std::optional<UtcTime>(time.utcNow()));
        // Goes around the store's write(), which takes only a record, and replaces the good entry
        // with text that does not parse.
        secure.items.insert(SecurePairedDeviceStore::kItemKey, QStringLiteral("{not json"));
        QCOMPARE(test::await(readSeedPairedDevice(store, time)), std::nullopt);
    }

    void aFailingMediaSessionEndsStartUp()
    {
        Harness harness;
        harness.options.seams.startMediaSession = []() -> Task<> {
            throw std::runtime_error("no session bus");
            co_return;
        };
        harness.startup = std::make_unique<AppStartup>(std::move(harness.options));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::await(harness.startup->run()));
        const auto records = harness.startup->logger()->recent(singleDeviceProcessProvenance());
        // The harness asks for no crash hooks, so this record has to be written without them.
        QCOMPARE(records.back().level, LogLevel::error);
        QCOMPARE(records.back().tag, QStringLiteral("app.crash"));
        QCOMPARE(records.back().error, std::optional<QString>(QStringLiteral("no session bus")));
        // The steps after it did not run.
        QVERIFY(harness.steps.isEmpty() || !harness.steps.contains(QStringLiteral("token")));
        // Root and process scope are both built after the media session starts, so neither exists
        // when that step throws.
        QCOMPARE(harness.startup->root(), nullptr);
        QCOMPARE(harness.startup->process(), nullptr);
    }
};

QAVI_TEST_THEMED_MAIN(TestAppStartup)

#include "tst_app_startup.moc"
