// Launch at login: the controller over the real platform channel writing the XDG autostart entry
// in a temporary config folder, and over a scripted gateway for the generations.
#include "core/async/promise.h"
#include "core/platform/os_autostart_channel_handler.h"
#include "features/settings/data/os_autostart_controller.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// The real channel handler on a folder of the test's own.
struct ChannelRig {
    // A call travels from the controller through the gateway and the registry to the handler,
    // which works on a real file. The folder lambda reads `config`, so `config` is declared before
    // the handler. The handler is registered only in the body, after the controller exists, so
    // nothing may call the channel while the members are being built; tests start with load().
    ChannelRig()
        : handler([this] { return folder(); }, QStringLiteral("/usr/bin/qavi-bgm"), [] { return true; }),
          gateway(registry), controller(&gateway, log.logger.scoped(singleDeviceProcessProvenance()))
    {
        registry.setHandler(channels::kOsAutostart.toString(),
                            [this](MethodCall call) { return handler.handle(std::move(call)); });
    }
    QString folder() const { return config.filePath(QStringLiteral("autostart")); }
    // The presence of this one file is what "enabled" means on disk, so the tests check it next to
    // the status the controller shows.
    QString entry() const { return folder() + u"/qavi-bgm.desktop"; }
    // A plain file where the folder belongs: nothing can be written there (also as root).
    void blockFolder()
    {
        // The folder has to go first, since a path that is a directory cannot be opened as a file
        // for writing.
        QDir(folder()).removeRecursively();
        QFile blocker(folder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    // Only for use after a load: the optional is dereferenced without a check.
    OsAutostartStatus status() const { return controller.view().value().value->status; }

    InstalledLogger log;
    QTemporaryDir config;
    MethodChannelRegistry registry;
    OsAutostartChannelHandler handler;
    MethodChannelOsAutostartGateway gateway;
    OsAutostartController controller;
};

// Answers from its fields, so a test decides when a status read ends and whether it fails. A held
// read comes before a failing one.
class ScriptedGateway final : public OsAutostartGateway {
public:
    std::shared_ptr<Promise<OsAutostartStatus>> heldStatus;
    OsAutostartStatus current = OsAutostartStatus::disabled;
    bool failReads = false;

    Task<OsAutostartCapability> capability() override { co_return OsAutostartCapability{}; }
    Task<OsAutostartStatus> status() override
    {
        // Taking the promise out of the member holds back one read only; the reads after it answer
        // at once. A test must keep its own pointer to be able to fulfil it.
        if (auto held = std::exchange(heldStatus, nullptr)) {
            auto future = held->future();
            co_return co_await future;
        }
        if (failReads)
            throw std::runtime_error("channel gone");
        co_return OsAutostartStatus(current);
    }
    Task<> setEnabled(bool enabled) override
    {
        // Switching on leads to requiresApproval and not to enabled. That lets a test tell a
        // status confirmed by the gateway from the value the controller assumed beforehand.
        current = enabled ? OsAutostartStatus::requiresApproval : OsAutostartStatus::disabled;
        co_return;
    }
    Task<bool> openSystemLoginItems() override { co_return true; }
};

} // namespace

class TestOsAutostartController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theEntryComesAndGoes();
    void aRefusedWriteRollsBack();
    void anUnwritableFolderIsUnavailable();
    void withoutAGatewayNothingIsOffered();
    void aStaleRefreshIsDropped();
    void anUnreadableStatusKeepsTheOptimisticValue();
};

void TestOsAutostartController::theEntryComesAndGoes()
{
    ChannelRig rig;
    test::await(rig.controller.load());
    QCOMPARE(rig.controller.view().value().value,
             std::optional(OsAutostartState{OsAutostartCapability{}, OsAutostartStatus::disabled}));
    test::await(rig.controller.setEnabled(true));
    QVERIFY(QFile::exists(rig.entry()));
    QCOMPARE(rig.status(), OsAutostartStatus::enabled);
    test::await(rig.controller.setEnabled(false));
    QVERIFY(!QFile::exists(rig.entry()));
    QCOMPARE(rig.status(), OsAutostartStatus::disabled);
}

void TestOsAutostartController::aRefusedWriteRollsBack()
{
    ChannelRig rig;
    test::await(rig.controller.load());
    // Blocked after the load, so the controller still believes the folder usable and really tries
    // the write. Blocked before the load, as in the next test, the switch is never tried.
    rig.blockFolder();
    // The probe keeps the exception for the checks below. It has failed already when the
    // constructor returns, because the whole way to the file runs without waiting.
    TaskProbe<> change(rig.controller.setEnabled(true));
    QVERIFY(change.failed());
    try {
        std::rethrow_exception(change.error());
    } catch (const OsAutostartFailure &failure) {
        QVERIFY(failure.attempted());
        QVERIFY(failure.cause().startsWith(u"sm_app_service"));
    }
    QCOMPARE(rig.status(), OsAutostartStatus::disabled);
    // The blocking file is still in place, so the failed write did not replace it with a folder.
    QVERIFY(!QFileInfo(rig.folder()).isDir());
}

void TestOsAutostartController::anUnwritableFolderIsUnavailable()
{
    ChannelRig rig;
    rig.blockFolder();
    test::await(rig.controller.load());
    QCOMPARE(rig.controller.view().value().value->capability.reason,
             std::optional(OsAutostartUnavailableReason::autostartFolderUnwritable));
    test::await(rig.controller.setEnabled(true));   // nothing to act on
    // Unlike a refused write, switching on where autostart is unavailable ends without an
    // exception and leaves the status alone.
    QCOMPARE(rig.status(), OsAutostartStatus::disabled);
}

void TestOsAutostartController::withoutAGatewayNothingIsOffered()
{
    InstalledLogger log;
    // A null gateway is a valid state: the load still yields a value, which carries the reason,
    // and opening the login items answers false.
    OsAutostartController controller(nullptr, log.logger.scoped(singleDeviceProcessProvenance()));
    test::await(controller.load());
    QCOMPARE(controller.view().value().value->capability.reason,
             std::optional(OsAutostartUnavailableReason::mobileHost));
    QVERIFY(!test::await(controller.openSystemLoginItems()));
}

void TestOsAutostartController::aStaleRefreshIsDropped()
{
    InstalledLogger log;
    ScriptedGateway gateway;
    OsAutostartController controller(&gateway, log.logger.scoped(singleDeviceProcessProvenance()));
    test::await(controller.load());
    // Set only after the load, so that the refresh is the read that takes it.
    gateway.heldStatus = std::make_shared<Promise<OsAutostartStatus>>();
    auto held = gateway.heldStatus;
    TaskProbe<> refresh(controller.refresh());
    // Runs to its end while the refresh is suspended. Its own status read is not held and brings
    // requiresApproval.
    test::await(controller.setEnabled(true));
    QCOMPARE(controller.view().value().value->status, OsAutostartStatus::requiresApproval);
    held->setValue(OsAutostartStatus::disabled);   // the older answer arrives last
    // The overtaken refresh ends normally; its answer is dropped without an error.
    QVERIFY(refresh.succeeded());
    QCOMPARE(controller.view().value().value->status, OsAutostartStatus::requiresApproval);
}

void TestOsAutostartController::anUnreadableStatusKeepsTheOptimisticValue()
{
    InstalledLogger log;
    ScriptedGateway gateway;
    OsAutostartController controller(&gateway, log.logger.scoped(singleDeviceProcessProvenance()));
    test::await(controller.load());
    // Fails only the status read that follows the change; setEnabled of the gateway still
    // succeeds.
    gateway.failReads = true;
    test::await(controller.setEnabled(true));
    // The gateway would have said requiresApproval, so enabled can only be the value assumed
    // before the read.
    QCOMPARE(controller.view().value().value->status, OsAutostartStatus::enabled);
    bool logged = false;
    for (const auto &record : log.sink.records)
        logged |= record.tag == u"settings.autostart"
            && record.message == u"could not read the OS autostart status (confirm)";
    QVERIFY(logged);
}

QAVI_TEST_GUILESS_MAIN(TestOsAutostartController)
#include "tst_os_autostart_controller.moc"
