// The setup flow over the real host, wired as the program wires it: the controller and its page over
// the presentation adapter, the coordinator with the manifest rebuild of the host's own files, the
// account sessions, the keyring of the private D-Bus session and the fake service on 127.0.0.1.
// What the flow does when the host holds an unfinished setup shows only here: the coordinator
// publishes the recovery while it refuses a setup, and the flow must follow it.

#include "core/i18n/locale_controller.h"
#include "core/storage/preferences_store.h"
#include "features/playback_host/coordinator/host_manifest_loader.h"
#include "features/playback_host/presentation/host_setup_controller.h"
#include "features/playback_host/presentation/providers/host_presentation_adapter.h"
#include "features/playback_host/presentation/screens/host_setup_screen.h"
#include "features/playback_host/presentation/widgets/host_setup_panels.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"
#include "features/playback_host/routing/output_routing_listen_test.h"
#include "features/playback_host/routing/sound_server_endpoint_source.h"
#include "features/player/data/audio/audio_route.h"
#include "support/monitor_recorder.h"
#include "support/screenshots.h"
#include "support/test_main.h"

#include "../coordinator/host_coordinator_rig.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace qavi;
using namespace qavi::test;

Q_DECLARE_METATYPE(qavi::HostSetupPurpose)
Q_DECLARE_METATYPE(qavi::AppLanguage)

namespace {

const QString kInterrupted = QStringLiteral("Quầy bar");
const QString kOther = QStringLiteral("Quầy sân");
const QString kStartupTag = QStringLiteral("playback_host.startup");

// One host process and one setup flow on its page.
struct HostFlow {
    explicit HostFlow(AppLanguage language = AppLanguage::en)
        : preferences(folder.filePath(QStringLiteral("preferences.ini"))), locale(&preferences)
    {
        await(locale.setLanguage(language));
        // The program's rebuild: the newest readable manifest of this host's own files.
        rig.rebuildManifest = [this]() -> Task<std::optional<HostManifestRebuild>> {
            co_return co_await rebuildHostManifest(rig.process->manifests);
        };
        start();
    }
    ~HostFlow() { close(); }

    // A new host process over the same files and keyring; the account stays signed in.
    void start()
    {
        close();
        adapter.reset();
        adapter = std::make_unique<HostPresentationAdapter>(rig.startProcess(), rig.sessions);
    }

    // The setup page of a new flow.
    void open(HostSetupPurpose purpose)
    {
        close();
        controller = std::make_shared<HostSetupController>(*adapter, purpose, rig.time);
        HostScreenContext context{adapter.get(), &locale, [this](const QString &l) { moves << QString(u"go " + l); },
                                  [this](const QString &l) { moves << QString(u"push " + l); }};
        screen = std::make_unique<HostSetupScreen>(context, controller);
        screen->resize(1100, 860);
        screen->show();
        settle();
    }
    void close()
    {
        screen.reset();
        controller.reset();
        settle();
    }
    static void settle()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    const HostSetupState &state() const { return controller->state(); }
    QString step() const { return hostSetupStepName(state().step); }
    QString issue() const { return state().issue ? hostSetupIssueName(*state().issue) : QString(); }
    QString banner() const
    {
        return screen->issueBanner() ? screen->issueBanner()->textLabel()->text() : QString();
    }
    QString recoveryText() const
    {
        QWidget *panel = screen->panel();
        auto *text = panel ? panel->findChild<QLabel *>(QStringLiteral("HostRecoveryText")) : nullptr;
        return text ? text->text() : QString();
    }
    QString primary() const { return screen->primaryButton() ? screen->primaryButton()->accessibleName() : QString(); }
    QString secondary() const
    {
        return screen->secondaryButton() ? screen->secondaryButton()->accessibleName() : QString();
    }
    // The text of a tinted box of the recovery panel, by its object name.
    QString recoveryBox(const QString &objectName) const
    {
        QWidget *panel = screen->panel();
        auto *box = panel ? panel->findChild<HostTintedBox *>(objectName) : nullptr;
        return box ? box->textLabel()->text() : QString();
    }

    // The host's players: one set up by the account through the host itself.
    void setUpPlayer(const QString &name)
    {
        const HostAuthorization authorization = rig.signIn();
        const QList<HostAudioEndpoint> endpoints = await(adapter->listEndpoints());
        HostSetupCommitRequest request;
        request.authorizationId = authorization.authorizationId;
        request.usageMode = UsageMode::multi;
        request.location = authorization.locations.front();
        request.deviceName = name;
        request.selectionToken = endpoints.front().selectionToken;
        await(adapter->commitSetup(request));
    }

    // From the flow's location step: the name, the first free output, the review.
    void toReview(const QString &name)
    {
        QCOMPARE(step(), QStringLiteral("location"));
        await(controller->continueLocation(name));
        QCOMPARE(step(), QStringLiteral("output"));
        for (const HostAudioEndpoint &output : state().endpoints) {
            if (output.availableTo(std::nullopt)) {
                controller->selectEndpoint(output.selectionToken);
                break;
            }
        }
        controller->reviewSetup();
        QCOMPARE(step(), QStringLiteral("review"));
    }
    // From the review: "Finish setup".
    void finish()
    {
        await(controller->commitSetup());
        settle();
    }

    // Opens the flow of the purpose, signs in when it asks for it, and sets up `name` with the
    // acknowledgement of its player lost on the way: the service made the player, the setup stops.
    // Returns the id of the player the service made.
    QString interruptedSetup(HostSetupPurpose purpose, const QString &name)
    {
        open(purpose);
        if (step() == u"welcome") {
            controller->beginMultiDeviceAuthentication();
            await(controller->authenticate(rig.accountService.email, rig.accountService.password));
        }
        toReview(name);
        rig.fake.failNext(FakeProvisioningService::kAcknowledgePath, FakeProvisioningService::Failure::before);
        finish();
        if (issue() != u"networkUnavailable" || step() != u"review")
            qFatal("the interrupted setup did not stop on its review: %s %s", qPrintable(step()), qPrintable(issue()));
        return madeFor(name);
    }

    // The id of the player the service made under that name.
    QString madeFor(const QString &name) const
    {
        for (const auto &[id, operation] : rig.fake.operations)
            if (operation.deviceName == name && !operation.deviceId.isEmpty())
                return operation.deviceId;
        qFatal("the service made no player %s", qPrintable(name));
    }

    // Back from the review to the location step.
    void backToLocation()
    {
        controller->back();
        controller->back();
        QCOMPARE(step(), QStringLiteral("location"));
    }

    std::optional<HostSetupLeftover> leftover() const
    {
        const auto *recovery = std::get_if<HostSurfaceRecoveryRequired>(&state().surface);
        return recovery ? recovery->leftover : std::nullopt;
    }

    QTemporaryDir folder;
    PreferencesStore preferences;
    LocaleController locale;
    HostRig rig;
    std::unique_ptr<HostPresentationAdapter> adapter;
    std::shared_ptr<HostSetupController> controller;
    std::unique_ptr<HostSetupScreen> screen;
    QStringList moves;
};

// The first record of the tag whose message starts with `text`, or none.
std::optional<LogRecord> recordOf(const RecordingSink &sink, const QString &tag, const QString &text)
{
    for (const LogRecord &record : sink.records)
        if (record.tag == tag && record.message.startsWith(text))
            return record;
    return std::nullopt;
}

// How the recovery of an unfinished setup meets the service.
enum class RecoveryFault { bare401, bare403, connectUnauthenticated, network, revoked };

// Makes the acknowledgement of the recovery's next try fail as `fault` would, with no effect at the
// service; revoked: the player is removed at the service, as the dashboard does.
void injectRecoveryFault(HostFlow &flow, RecoveryFault fault, const QString &made)
{
    const QString acknowledgement = FakeProvisioningService::kAcknowledgePath;
    switch (fault) {
    case RecoveryFault::bare401:
        flow.rig.fake.refuseNext(acknowledgement, FakeReply::http(401, "Unauthorized"));
        return;
    case RecoveryFault::bare403:
        flow.rig.fake.refuseNext(acknowledgement, FakeReply::http(403, "Forbidden"));
        return;
    case RecoveryFault::connectUnauthenticated:
        flow.rig.fake.refuseNext(acknowledgement,
                                 FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("device credential required")));
        return;
    case RecoveryFault::network:
        flow.rig.fake.failNext(acknowledgement, FakeProvisioningService::Failure::before);
        return;
    case RecoveryFault::revoked:
        if (!flow.rig.fake.removeDevice(made))
            qFatal("the service made no player %s", qPrintable(made));
        return;
    }
}

// The players the service made, and how many of them are acknowledged.
std::pair<int, int> playersAtService(const HostFlow &flow)
{
    int made = 0;
    int acknowledged = 0;
    for (const auto &[id, operation] : flow.rig.fake.operations) {
        if (operation.deviceId.isEmpty())
            continue;
        ++made;
        if (operation.state == FakeProvisioningService::acknowledged)
            ++acknowledged;
    }
    return {made, acknowledged};
}

// The listen test as the program makes it: the real player on the sound server's real output,
// held in the host's own routing store.
HostListenTest realListenTest(HostFlow &flow)
{
    return [&flow](HostEndpointOption option, std::optional<QString> forDeviceId) -> Task<> {
        OutputRoutingStore &routing = flow.rig.process->routing;
        AudioEndpointInventory inventory(routing, std::make_unique<SoundServerEndpointSource>());
        co_await inventory.refresh();
        const std::optional<AudioEndpointOption> listened = inventory.optionForSelectionToken(option.endpointId);
        if (!listened)
            throw StateError(QStringLiteral("the sound server has no output ") + option.endpointId);
        std::optional<PlaybackHostDeviceId> forDevice;
        if (forDeviceId)
            forDevice = PlaybackHostDeviceId::parse(*forDeviceId);
        OutputRoutingListenTestService service(routing, inventory);
        co_await service.listen(*listened, std::move(forDevice));
    };
}

} // namespace

Q_DECLARE_METATYPE(RecoveryFault)

class TestHostSetupFlowOverHost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A setup stopped after the service made its player; the same flow then sets up another name,
    // which the host refuses while that setup is unfinished. The flow is on the recovery page at
    // once, with no issue beside it. Recovery finishes the interrupted player while it stands;
    // once its player was removed at the service, the failure offers the set-aside alone, and the
    // flow then goes on with the other name: the first setup of a new computer as well as a player
    // added to a host that has players.
    void anotherNameRefusedForAnUnfinishedSetupGoesToItsRecovery_data()
    {
        QTest::addColumn<HostSetupPurpose>("purpose");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("first setup, its player stands") << HostSetupPurpose::initial << false << AppLanguage::en;
        QTest::newRow("first setup, its player removed") << HostSetupPurpose::initial << true << AppLanguage::vi;
        QTest::newRow("adding, its player stands") << HostSetupPurpose::addDevice << false << AppLanguage::vi;
        QTest::newRow("adding, its player removed") << HostSetupPurpose::addDevice << true << AppLanguage::en;
    }
    void anotherNameRefusedForAnUnfinishedSetupGoesToItsRecovery()
    {
        QFETCH(HostSetupPurpose, purpose);
        QFETCH(bool, removed);
        QFETCH(AppLanguage, language);
        const QString code = languageCode(language);
        const bool adding = purpose == HostSetupPurpose::addDevice;
        HostFlow flow(language);
        if (adding)
            flow.setUpPlayer(QStringLiteral("Bar"));
        const int players = adding ? 1 : 0;
        const QString made = flow.interruptedSetup(purpose, kInterrupted);
        if (removed)
            QVERIFY(flow.rig.fake.removeDevice(made));

        flow.backToLocation();
        flow.toReview(kOther);
        flow.finish();
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.state().surface, HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}));
        QCOMPARE(flow.banner(), QString());
        QCOMPARE(flow.recoveryText(),
                 flow.locale.localizations().pick(
                     u"An earlier setup on this computer was not finished. It must be finished before \u201CQuầy "
                     u"sân\u201D can be set up. The app continues the unfinished setup. It does not create a new "
                     u"player.",
                     u"Một lần thiết lập trước đó trên máy này chưa xong. Cần hoàn tất lần đó trước khi thiết lập "
                     u"\u201CQuầy sân\u201D. Ứng dụng sẽ tiếp tục lần thiết lập còn dở. Không tạo bộ phát mới."));
        QCOMPARE(flow.primary(), flow.locale.localizations().pick(u"Recover registration", u"Khôi phục đăng ký"));
        QVERIFY(!saveScreenshot(*flow.screen, u"host-setup-refused-for-unfinished-" + code).isNull());

        await(flow.controller->recover());
        flow.settle();
        if (!removed) {
            // The interrupted player is finished, its output offered to confirm; no other player
            // is made.
            QCOMPARE(flow.issue(), QString());
            QCOMPARE(flow.step(), QStringLiteral("output"));
            QVERIFY(flow.state().completion);
            QCOMPARE(flow.state().completion->deviceId, made);
            QCOMPARE(flow.rig.fake.devicesMade, players + 1);
            QVERIFY(flow.rig.coordinator().rosterEntry(made)->runtime);
            QCOMPARE(int(flow.adapter->snapshot().devices().size()), players + 1);
            return;
        }

        // The recovery failed: the page says why and offers the set-aside, with nothing beside.
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.banner(), QString());
        const std::optional<HostSetupLeftover> leftover = flow.leftover();
        QVERIFY(leftover && leftover->registered);
        QCOMPARE(leftover->registered->deviceId, made);
        QVERIFY(leftover->registered->removedAtService);
        QVERIFY2(flow.recoveryText().startsWith(flow.locale.localizations().pick(
                     u"The service no longer has the player \u201CQuầy bar\u201D",
                     u"Dịch vụ không còn bộ phát \u201CQuầy bar\u201D")),
                 qPrintable(flow.recoveryText()));
        QCOMPARE(flow.primary(),
                 flow.locale.localizations().pick(u"Set aside unfinished setup", u"Gác lại thiết lập còn dở"));
        QVERIFY(!saveScreenshot(*flow.screen, u"host-setup-recovery-failed-" + code).isNull());

        // Set aside, the flow goes on with the other name, signed in as before.
        QCOMPARE(await(flow.controller->setAsideUnfinishedSetup()), HostSetupCancelExit::stay);
        flow.settle();
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.step(), QStringLiteral("location"));
        QCOMPARE(flow.state().purpose, purpose);
        QCOMPARE(flow.state().deviceName, kOther);
        QVERIFY(flow.state().authorization);
        QVERIFY(flow.moves.isEmpty());
        flow.toReview(flow.state().deviceName);
        flow.finish();
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.step(), QStringLiteral("complete"));
        QCOMPARE(flow.state().completion->deviceName, kOther);
        QVERIFY(flow.state().completion->deviceId != made);
        QVERIFY(flow.rig.coordinator().rosterEntry(flow.state().completion->deviceId)->runtime);
        QCOMPARE(int(flow.adapter->snapshot().devices().size()), players + 1);
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(flow.adapter->snapshot().surface()));
    }

    // The same name set up again, whose own registration now fails as needing recovery (the
    // service answers the operation's recovery with a receipt it calls acknowledged): the flow is
    // on the recovery page at once, and the recovery, once the service answers as it should,
    // finishes that same player.
    void theSameNameFailingAsNeedingRecoveryGoesToItsRecovery_data()
    {
        QTest::addColumn<HostSetupPurpose>("purpose");
        QTest::newRow("first setup") << HostSetupPurpose::initial;
        QTest::newRow("adding") << HostSetupPurpose::addDevice;
    }
    void theSameNameFailingAsNeedingRecoveryGoesToItsRecovery()
    {
        QFETCH(HostSetupPurpose, purpose);
        HostFlow flow;
        if (purpose == HostSetupPurpose::addDevice)
            flow.setUpPlayer(QStringLiteral("Bar"));
        flow.open(purpose);
        if (flow.step() == u"welcome") {
            flow.controller->beginMultiDeviceAuthentication();
            await(flow.controller->authenticate(flow.rig.accountService.email, flow.rig.accountService.password));
        }
        flow.toReview(kInterrupted);
        // The registration's answer is lost: the service made the player, the host knows no id.
        flow.rig.fake.failNext(FakeProvisioningService::kRegisterPath, FakeProvisioningService::Failure::after);
        flow.finish();
        QCOMPARE(flow.issue(), QStringLiteral("networkUnavailable"));
        QCOMPARE(flow.step(), QStringLiteral("review"));
        const QString made = flow.madeFor(kInterrupted);

        flow.rig.fake.receiptInState = FakeProvisioningService::acknowledged;
        flow.finish();
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.banner(), QString());
        QCOMPARE(flow.state().surface, HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}));

        flow.rig.fake.receiptInState = 0;
        await(flow.controller->recover());
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.step(), QStringLiteral("output"));
        QCOMPARE(flow.state().completion->deviceId, made);
        QCOMPARE(flow.rig.fake.devicesMade, purpose == HostSetupPurpose::addDevice ? 2 : 1);
    }

    // The recovery of an interrupted setup whose player was removed at the service fails for that
    // reason, in the session that was interrupted as after a restart, on a computer with no player
    // yet too (where there is no manifest for the program's rebuild to bring back).
    void aFailedRecoveryGivesTheSameCauseAfterARestart_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("players");
        QTest::newRow("same session, new computer") << false << false;
        QTest::newRow("after a restart, new computer") << true << false;
        QTest::newRow("same session, players set up") << false << true;
        QTest::newRow("after a restart, players set up") << true << true;
    }
    void aFailedRecoveryGivesTheSameCauseAfterARestart()
    {
        QFETCH(bool, restart);
        QFETCH(bool, players);
        InstalledLogger log;
        HostFlow flow;
        if (players)
            flow.setUpPlayer(QStringLiteral("Bar"));
        const HostSetupPurpose purpose = players ? HostSetupPurpose::addDevice : HostSetupPurpose::initial;
        QVERIFY(flow.rig.fake.removeDevice(flow.interruptedSetup(purpose, kInterrupted)));
        if (restart) {
            flow.start();
            flow.open(HostSetupPurpose::initial);
        } else {
            flow.backToLocation();
            flow.toReview(kOther);
            flow.finish();
        }
        QCOMPARE(flow.step(), QStringLiteral("recovery"));

        await(flow.controller->recover());
        const std::optional<LogRecord> failed =
            recordOf(log.sink, kStartupTag, QStringLiteral("recovery did not finish: recoveryRequired"));
        QVERIFY(failed && failed->error);
        QVERIFY2(failed->error->startsWith(u"The service no longer knows the player of this setup"),
                 qPrintable(*failed->error));
        QVERIFY(flow.leftover() && flow.leftover()->registered);
        QVERIFY(flow.leftover()->registered->removedAtService);
        QCOMPARE(flow.issue(), QString());
    }

    // The recovery of an unfinished setup (the player the service made, its acknowledgement lost)
    // meets a refusal the service does not back with its word that the player is gone (a bare 401
    // or 403 from something in front of it, a Connect unauthenticated) or a network fault, once or
    // three times in a row. After each failure the page offers "Recover registration" again as its
    // primary, says why in words that fit, keeps the set-aside beside it with the warning that the
    // player would stay at the service, and shows no banner; the next try finishes that same
    // player, acknowledged, and the service never holds a second one. Only once the service says
    // the player is gone (its recovery reads revoked) is the set-aside the primary, and the flow
    // then makes a new player.
    void aFailedRecoveryKeepsItsRetryUnlessThePlayerIsGone_data()
    {
        QTest::addColumn<RecoveryFault>("fault");
        QTest::addColumn<int>("times");
        QTest::addColumn<AppLanguage>("language");
        const std::pair<RecoveryFault, const char *> faults[] = {
            {RecoveryFault::bare401, "a bare HTTP 401"},
            {RecoveryFault::bare403, "a bare HTTP 403"},
            {RecoveryFault::connectUnauthenticated, "Connect unauthenticated"},
            {RecoveryFault::network, "a network fault"}};
        // Each fault once in each language, its single failure in both across the faults.
        bool vietnamese = false;
        for (const auto &[fault, name] : faults) {
            for (const int times : {1, 3}) {
                QTest::addRow("%s, %d time(s)", name, times)
                    << fault << times << (vietnamese ? AppLanguage::vi : AppLanguage::en);
                vietnamese = !vietnamese;
            }
            vietnamese = !vietnamese;
        }
        QTest::newRow("the recovery reads revoked") << RecoveryFault::revoked << 1 << AppLanguage::vi;
    }
    void aFailedRecoveryKeepsItsRetryUnlessThePlayerIsGone()
    {
        QFETCH(RecoveryFault, fault);
        QFETCH(int, times);
        QFETCH(AppLanguage, language);
        HostFlow flow(language);
        const AppLocalizations l10n = flow.locale.localizations();
        const QString recover = l10n.pick(u"Recover registration", u"Khôi phục đăng ký");
        const QString setAside = l10n.pick(u"Set aside unfinished setup", u"Gác lại thiết lập còn dở");
        const QString made = flow.interruptedSetup(HostSetupPurpose::initial, kInterrupted);
        flow.backToLocation();
        flow.toReview(kOther);
        flow.finish();
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        QCOMPARE(flow.primary(), recover);

        if (fault == RecoveryFault::revoked) {
            injectRecoveryFault(flow, fault, made);
            await(flow.controller->recover());
            flow.settle();
            QCOMPARE(flow.step(), QStringLiteral("recovery"));
            QVERIFY(flow.leftover() && flow.leftover()->registered);
            QCOMPARE(flow.leftover()->retry, std::nullopt);
            QCOMPARE(flow.primary(), setAside);
            QCOMPARE(flow.secondary(), QString());
            QCOMPARE(flow.banner(), QString());
            QCOMPARE(await(flow.controller->setAsideUnfinishedSetup()), HostSetupCancelExit::stay);
            flow.settle();
            flow.toReview(flow.state().deviceName);
            flow.finish();
            QCOMPARE(flow.step(), QStringLiteral("complete"));
            QCOMPARE(flow.state().completion->deviceName, kOther);
            QVERIFY(flow.state().completion->deviceId != made);
            QCOMPARE(flow.rig.fake.devicesMade, 2);
            QVERIFY(flow.rig.coordinator().rosterEntry(flow.state().completion->deviceId)->runtime);
            return;
        }

        const HostRecoveryRetry cause =
            fault == RecoveryFault::network ? HostRecoveryRetry::unreachable : HostRecoveryRetry::refused;
        const QString why = fault == RecoveryFault::network
                                ? l10n.pick(u"The service could not be reached.", u"Không kết nối được với dịch vụ.")
                                : l10n.pick(u"The service turned this try down, but did not say that the player was "
                                            u"removed.",
                                            u"Dịch vụ đã từ chối lần thử này nhưng không cho biết bộ phát đã bị xoá.");
        const QString stays = l10n.pick(u"If you set this setup aside instead, the player \u201CQuầy bar\u201D that "
                                        u"the service already created",
                                        u"Nếu gác lại thiết lập này, bộ phát \u201CQuầy bar\u201D mà dịch vụ đã tạo");
        const QString remove = l10n.pick(u"remove it in the QAVI dashboard", u"xoá bộ phát này trên bảng điều khiển QAVI");
        for (int attempt = 1; attempt <= times; ++attempt) {
            injectRecoveryFault(flow, fault, made);
            await(flow.controller->recover());
            flow.settle();
            const QByteArray at = "after failure " + QByteArray::number(attempt);
            QVERIFY2(flow.step() == u"recovery", at.constData());
            QVERIFY2(flow.leftover() && flow.leftover()->retry == cause, at.constData());
            QVERIFY2(flow.primary() == recover, qPrintable(flow.primary()));
            QVERIFY(flow.screen->primaryButton()->isEnabled());
            QVERIFY2(flow.secondary() == setAside, qPrintable(flow.secondary()));
            QVERIFY(flow.screen->secondaryButton()->isEnabled());
            QVERIFY2(flow.issue().isEmpty() && flow.banner().isEmpty(), qPrintable(flow.banner()));
            QVERIFY2(flow.recoveryBox(QStringLiteral("HostRecoveryFailure")).startsWith(why),
                     qPrintable(flow.recoveryBox(QStringLiteral("HostRecoveryFailure"))));
            const QString warning = flow.recoveryBox(QStringLiteral("HostRecoverySetAsideWarning"));
            QVERIFY2(warning.startsWith(stays) && warning.contains(remove), qPrintable(warning));
            // The page speaks of the unfinished setup that may still be finished, not of one that
            // cannot be.
            QVERIFY2(flow.recoveryText().endsWith(l10n.pick(
                         u"The app continues the unfinished setup. It does not create a new player.",
                         u"Ứng dụng sẽ tiếp tục lần thiết lập còn dở. Không tạo bộ phát mới.")),
                     qPrintable(flow.recoveryText()));
            QVERIFY2(playersAtService(flow) == std::make_pair(1, 0), at.constData());
            if (attempt == 1 && times == 1) {
                const QString name = fault == RecoveryFault::network ? QStringLiteral("network")
                                                                       : QStringLiteral("refused");
                QVERIFY(!saveScreenshot(*flow.screen, u"host-setup-recovery-retry-" + name + u'-'
                                                          + languageCode(language))
                             .isNull());
            }
        }

        await(flow.controller->recover());
        flow.settle();
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.step(), QStringLiteral("output"));
        QCOMPARE(flow.state().completion->deviceId, made);
        QCOMPARE(playersAtService(flow), std::make_pair(1, 1));
        QCOMPARE(flow.rig.fake.devicesMade, 1);
        QVERIFY(flow.rig.coordinator().rosterEntry(made)->runtime);
        QVERIFY(std::holds_alternative<HostSurfaceRunning>(flow.adapter->snapshot().surface()));
        QCOMPARE(int(flow.adapter->snapshot().devices().size()), 1);

        // Staff confirm the output it plays on, and the flow is done with that one player.
        std::optional<QString> own;
        for (const HostAudioEndpoint &output : flow.state().endpoints)
            if (output.ownerDeviceId == made)
                own = output.selectionToken;
        QVERIFY(own);
        flow.controller->selectEndpoint(*own);
        flow.controller->reviewSetup();
        flow.finish();
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.step(), QStringLiteral("complete"));
        QCOMPARE(flow.rig.fake.devicesMade, 1);
        QVERIFY(flow.rig.coordinator().rosterEntry(made)->runtime);
    }

    // Recovery finishes a setup interrupted after the service made its player and opens the output
    // step, which offers the player's own output beside the free ones. The listen test on that
    // output plays there, as it does in a fresh setup, and nowhere else.
    void theListenTestAfterARecoveryPlaysOnThePlayersOwnOutput()
    {
        if (!MonitorRecorder::testSinkAvailable())
            QSKIP("No test sound server: run through scripts/with-test-services");
        OwnNullSink bar(QStringLiteral("qavi_setup_flow_bar"));
        OwnNullSink patio(QStringLiteral("qavi_setup_flow_patio"));
        QVERIFY(bar.isLoaded());
        QVERIFY(patio.isLoaded());
        HostFlow flow;
        flow.rig.inventory.outputs = {{pulseEndpointIdOfSink(bar.name()), QStringLiteral("Loa quầy"), true},
                                      {pulseEndpointIdOfSink(patio.name()), QStringLiteral("Loa sân"), false}};
        flow.rig.listenTest = realListenTest(flow);
        flow.start();
        const QString made = flow.interruptedSetup(HostSetupPurpose::initial, kInterrupted);

        // The program is started again and staff follow "Recover registration".
        flow.start();
        flow.open(HostSetupPurpose::initial);
        QCOMPARE(flow.step(), QStringLiteral("recovery"));
        await(flow.controller->recover());
        flow.settle();
        QCOMPARE(flow.issue(), QString());
        QCOMPARE(flow.step(), QStringLiteral("output"));
        QCOMPARE(flow.state().completion->deviceId, made);
        const OutputRouteState route = *flow.rig.process->routing.stateFor(PlaybackHostDeviceId::parse(made));
        QCOMPARE(route.binding.endpointId.text(), pulseEndpointIdOfSink(bar.name()));

        std::optional<HostAudioEndpoint> own;
        for (const HostAudioEndpoint &output : flow.state().endpoints)
            if (output.label == u"Loa quầy")
                own = output;
        QVERIFY(own && own->availableTo(made));
        flow.controller->selectEndpoint(own->selectionToken);
        QCOMPARE(flow.state().selectedEndpointId, std::optional(own->selectionToken));

        MonitorRecorder onBar(bar.monitor());
        MonitorRecorder onPatio(patio.monitor());
        QVERIFY(onBar.start());
        QVERIFY(onPatio.start());
        await(flow.controller->runListenTest());
        QTest::qWait(300);
        const std::vector<float> heardOnBar = onBar.stop();
        const std::vector<float> heardOnPatio = onPatio.stop();
        QCOMPARE(flow.issue(), QString());
        QVERIFY(flow.state().listenTestPassed);
        const qsizetype start = signal::onset(heardOnBar, 0.02);
        QVERIFY2(start >= 0, "nothing was heard on the player's own output");
        const auto rms = signal::windowRms(std::vector<float>(heardOnBar.begin() + start, heardOnBar.end()),
                                           std::chrono::milliseconds(50));
        const auto loud = std::count_if(rms.begin(), rms.end(), [](double r) { return r > 0.01; });
        QVERIFY2(loud * 50 >= 1600, qPrintable(QString::number(loud * 50)));
        const auto patioRms = signal::windowRms(heardOnPatio, std::chrono::milliseconds(50));
        QVERIFY(std::all_of(patioRms.begin(), patioRms.end(), [](double r) { return r < 0.001; }));
        // The test's hold is gone and the route is untouched.
        QCOMPARE(flow.rig.process->routing.stateFor(PlaybackHostDeviceId::parse(made))->generation, route.generation);
        flow.rig.process->routing.releaseDiagnostic(
            flow.rig.process->routing.reserveDiagnostic(route.binding.endpointId, route.binding.deviceId));
    }

    void cleanupTestCase() { drainEvents(); }
};

QAVI_TEST_THEMED_MAIN(TestHostSetupFlowOverHost)
#include "tst_host_setup_flow_over_host.moc"
