/*
 * Pins down how the status, problem flag, toggle permission and texts of a device row follow from
 * its runtime, its output and two flags, and how a snapshot looks up and counts its devices. The
 * status table shows an order of precedence: a pending removal first, then a revoked runtime, then
 * trouble with the output, and for a present output the runtime again. One helper builds the rows
 * for both the table and the lookup test, and another supplies the pointer that a running runtime
 * carries.
 */
#include "features/playback_host/presentation/models/host_view_models.h"
#include "l10n/app_localizations.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;

// These types travel through the test table as QVariant values. DeviceRuntimeView covers several
// runtime states, so rows must be wrapped in it explicitly for the stored type to match the
// column.
Q_DECLARE_METATYPE(qavi::DeviceRuntimeView)
Q_DECLARE_METATYPE(qavi::HostDeviceOutput)
Q_DECLARE_METATYPE(qavi::HostDeviceStatus)

namespace {

// The two flags default to false, so a call that leaves them out describes a device that is
// neither playing nor waiting for removal. Names and places are the same for all rows; callers
// that need to tell two apart set deviceName afterwards.
HostDeviceView row(QString id, HostDeviceOutput output, DeviceRuntimeView runtime, bool playing = false,
                   bool pendingRemoval = false)
{
    HostDeviceView view;
    view.deviceId = std::move(id);
    view.deviceName = QStringLiteral("Bar");
    view.branchName = QStringLiteral("District 1");
    view.zoneName = QStringLiteral("Lounge");
    view.output = output;
    view.runtime = std::move(runtime);
    view.playing = playing;
    view.pendingRemoval = pendingRemoval;
    return view;
}

// The storage is static, so the address is not null and stays the same for the whole run. It
// points to an int and not to a DeviceScope, so it must never be dereferenced.
DeviceScope *fakeContainer()
{
    // Only the identity of the pointer matters to the views.
    static int storage;
    return reinterpret_cast<DeviceScope *>(&storage);
}

} // namespace

// The tests build their views by hand and need neither a running host nor an audio device.
class TestHostViewModels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Rows that combine several conditions settle which one wins; the others show one condition at
    // a time. Just ready and playing count as free of problems, and just returned, ready and
    // playing can be toggled.
    void statusOfARow_data()
    {
        using O = HostDeviceOutput;
        using S = HostDeviceStatus;
        // Four inputs come first, then the expected status with its two derived flags, then the
        // label and the reason in both languages. Rows are streamed in exactly this order.
        QTest::addColumn<DeviceRuntimeView>("runtime");
        QTest::addColumn<HostDeviceOutput>("output");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<bool>("pendingRemoval");
        QTest::addColumn<HostDeviceStatus>("status");
        QTest::addColumn<bool>("hasProblem");
        QTest::addColumn<bool>("canToggle");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("vietnamese");
        QTest::addColumn<QString>("reasonEnglish");
        QTest::addColumn<QString>("reasonVietnamese");

        const DeviceRuntimeView running = DeviceRuntimeRunningView{fakeContainer()};
        const QString notYet = QStringLiteral("Not available yet");
        const QString notYetVi = QStringLiteral("Chưa khả dụng");
        const QString revokedReason = QStringLiteral("This player has been revoked.");
        const QString revokedReasonVi = QStringLiteral("Bộ phát này đã bị thu hồi.");
        const QString pendingReason = QStringLiteral("Finish output setup before starting.");
        const QString pendingReasonVi = QStringLiteral("Hoàn tất thiết lập ngõ ra trước khi bắt đầu.");
        const QString removalReason = QStringLiteral("Wait for removal confirmation before using this player.");
        const QString removalReasonVi = QStringLiteral("Chờ xác nhận thu hồi trước khi sử dụng bộ phát này.");

        // Running, present and playing would give the playing status if the last flag were false.
        // Pending removal overrides all three and also blocks the toggle.
        QTest::newRow("pending removal wins over a playing, present row")
            << running << O::present << true << true << S::revokePending << true << false << QStringLiteral("Removal pending")
            << QStringLiteral("Đang chờ thu hồi") << removalReason << removalReasonVi;
        // Three conditions compete here: removal, revocation and an unbound output. The row fixes
        // that removal is considered before the runtime.
        QTest::newRow("pending removal wins over a revoked runtime and no output")
            << DeviceRuntimeView(DeviceRuntimeRevokedView{}) << O::unbound << false << true << S::revokePending << true
            << false << QStringLiteral("Removal pending") << QStringLiteral("Đang chờ thu hồi") << removalReason << removalReasonVi;
        // Revocation is considered before the output. Otherwise the user would be told to
        // reconnect an output for a player that cannot be used again.
        QTest::newRow("revoked runtime with a missing output")
            << DeviceRuntimeView(DeviceRuntimeRevokedView{}) << O::missing << false << false << S::revoked << true << false
            << QStringLiteral("Player revoked") << QStringLiteral("Bộ phát đã bị thu hồi") << revokedReason << revokedReasonVi;
        QTest::newRow("unbound output")
            << running << O::unbound << false << false << S::pendingOutput << true << false
            << QStringLiteral("Registered, output incomplete") << QStringLiteral("Đã đăng ký, chưa xong ngõ ra") << pendingReason << pendingReasonVi;
        // The playing flag is true here, yet the lost output decides the status, and the toggle is
        // off.
        QTest::newRow("missing output")
            << running << O::missing << true << false << S::outputMissing << true << false << QStringLiteral("Output lost")
            << QStringLiteral("Mất ngõ ra") << QStringLiteral("Reconnect or change this player's output first.")
            << QStringLiteral("Hãy kết nối lại hoặc đổi ngõ ra của bộ phát này trước.");
        // The one row that is a problem and can still be toggled: a returned output needs
        // attention, but it does not block playback.
        QTest::newRow("running and returned")
            << running << O::returned << false << false << S::outputReturned << true << true << QStringLiteral("Output returned")
            << QStringLiteral("Ngõ ra đã trở lại") << notYet << notYetVi;
        // A runtime that has stopped is shown like a revoked one although its output is present,
        // with the same label and reason. The next row expects the same while it is still
        // stopping.
        QTest::newRow("present and stopped")
            << DeviceRuntimeView(DeviceRuntimeStoppedView{}) << O::present << false << false << S::revoked << true << false
            << QStringLiteral("Player revoked") << QStringLiteral("Bộ phát đã bị thu hồi") << revokedReason << revokedReasonVi;
        QTest::newRow("present and stopping")
            << DeviceRuntimeView(DeviceRuntimeStoppingView{}) << O::present << false << false << S::revoked << true
            << false << QStringLiteral("Player revoked") << QStringLiteral("Bộ phát đã bị thu hồi") << revokedReason << revokedReasonVi;
        QTest::newRow("present and failed")
            << DeviceRuntimeView(DeviceRuntimeFailedView{}) << O::present << false << false << S::faulted << true << false
            << QStringLiteral("Player error") << QStringLiteral("Lỗi bộ phát")
            << QStringLiteral("Try again; if it keeps failing, remove this player and add it again.")
            << QStringLiteral("Thử lại; nếu vẫn lỗi, hãy xóa bộ phát này rồi thêm lại.");
        // The output is present, so the pending status comes from the runtime alone. A runtime
        // that is still starting is shown in the same way.
        QTest::newRow("present and not started")
            << DeviceRuntimeView(DeviceRuntimeNotStartedView{DeviceStartupSkipReason::notSelectedInSingleMode})
            << O::present << false << false << S::pendingOutput << true << false << QStringLiteral("Registered, output incomplete")
            << QStringLiteral("Đã đăng ký, chưa xong ngõ ra") << pendingReason << pendingReasonVi;
        QTest::newRow("present and starting")
            << DeviceRuntimeView(DeviceRuntimeStartingView{}) << O::present << false << false << S::pendingOutput << true
            << false << QStringLiteral("Registered, output incomplete") << QStringLiteral("Đã đăng ký, chưa xong ngõ ra") << pendingReason
            << pendingReasonVi;
        // With a running runtime and a present output, the playing flag alone separates this row
        // from the next one.
        QTest::newRow("present, running, idle")
            << running << O::present << false << false << S::ready << false << true << QStringLiteral("Ready") << QStringLiteral("Sẵn sàng")
            << notYet << notYetVi;
        QTest::newRow("present, running, playing")
            << running << O::present << true << false << S::playing << false << true << QStringLiteral("Playing") << QStringLiteral("Đang phát")
            << notYet << notYetVi;
    }

    // Checks the view and the text functions separately: the texts are looked up from the expected
    // status, not from view.status(), so a wrong status does not also show up as wrong texts.
    void statusOfARow()
    {
        QFETCH(DeviceRuntimeView, runtime);
        QFETCH(HostDeviceOutput, output);
        QFETCH(bool, playing);
        QFETCH(bool, pendingRemoval);
        QFETCH(HostDeviceStatus, status);
        QFETCH(bool, hasProblem);
        QFETCH(bool, canToggle);
        QFETCH(QString, english);
        QFETCH(QString, vietnamese);
        QFETCH(QString, reasonEnglish);
        QFETCH(QString, reasonVietnamese);

        // The id has no influence on the expected values, so all rows share one.
        const HostDeviceView view = row(QStringLiteral("d1"), output, runtime, playing, pendingRemoval);
        QCOMPARE(view.status(), status);
        QCOMPARE(view.hasProblem(), hasProblem);
        QCOMPARE(view.canTogglePlayback(), canToggle);
        const AppLocalizations en(AppLanguage::en);
        const AppLocalizations vi(AppLanguage::vi);
        QCOMPARE(hostDeviceStatusLabel(en, status), english);
        QCOMPARE(hostDeviceStatusLabel(vi, status), vietnamese);
        QCOMPARE(hostDeviceDisabledReason(en, status), reasonEnglish);
        QCOMPARE(hostDeviceDisabledReason(vi, status), reasonVietnamese);
    }

    // Splits the skip reasons into those that a change of output can cure and those that it
    // cannot. A reason that is added to the enum has to be put in one of the two lists by hand.
    void skipReasonsSayWhetherTheOutputIsTheCure()
    {
        using R = DeviceStartupSkipReason;
        for (R reason : {R::noBinding, R::routeMissing, R::outputAbsent, R::generationMismatch})
            QVERIFY(concernsOutput(reason));
        // A player that is not selected in single mode may have a perfectly good output, so
        // pointing the user to the output would not help.
        for (R reason : {R::pendingRemoval, R::notSelectedInSingleMode, R::startupIncomplete})
            QVERIFY(!concernsOutput(reason));
    }

    // Leaves out the trailing constructor arguments, which must then mean no quotas, not stale and
    // no selected device.
    void snapshotWithoutQuotasHasNoneAndIsNotStale()
    {
        const HostPresentationSnapshot snapshot(HostSurfaceUnconfigured{}, QStringLiteral("FRONT-PC"), std::nullopt, std::nullopt, {});
        QVERIFY(snapshot.zoneQuotas().isEmpty());
        QVERIFY(!snapshot.zoneQuotasStale());
        QVERIFY(snapshot.devices().isEmpty());
        QVERIFY(!snapshot.usageMode());
        QVERIFY(!snapshot.selectedDeviceId());
        QVERIFY(std::holds_alternative<HostSurfaceUnconfigured>(snapshot.surface()));
        // No version is passed in, so the snapshot has to fill it by itself. The test asks just
        // that it is not empty, as the value changes between builds.
        QVERIFY(!snapshot.appVersion().isEmpty());
        QCOMPARE(snapshot.problemCount(), 0);
        QCOMPARE(snapshot.playingCount(), 0);
    }

    // Uses three devices, two of them with the id "a", to cover lookup and both counters with one
    // snapshot.
    void deviceLookupAndCounters()
    {
        const DeviceRuntimeView running = DeviceRuntimeRunningView{fakeContainer()};
        HostDeviceView first = row(QStringLiteral("a"), HostDeviceOutput::present, running, true);
        first.deviceName = QStringLiteral("First");
        // Shares its id with the first row, so the lookup must stop at the earlier one. It is also
        // the sole row with a problem, as its output is missing.
        HostDeviceView second = row(QStringLiteral("a"), HostDeviceOutput::missing, running);
        second.deviceName = QStringLiteral("Second");
        const HostDeviceView third = row(QStringLiteral("b"), HostDeviceOutput::present, running, true);
        // The device list is followed by the optional arguments: the quotas, the stale flag and
        // the selected device id.
        const HostPresentationSnapshot snapshot(HostSurfaceRecoveryRequired{HostRecoveryReason::routing}, QStringLiteral("FRONT-PC"),
                                                QStringLiteral("Cafe"), UsageMode::multi, {first, second, third},
                                                {HostZoneQuota{QStringLiteral("Lounge"), QStringLiteral("District 1"), 2, 3}}, true, QStringLiteral("b"));
        QCOMPARE(snapshot.device(u"a")->deviceName, QStringLiteral("First"));
        // An unknown id gives a null pointer, so callers have to check before they use the result.
        // The next check shows that ids are compared with regard to case.
        QCOMPARE(snapshot.device(u"zz"), nullptr);
        QCOMPARE(snapshot.device(u"A"), nullptr);
        // Counters go through the whole list and do not merge equal ids. The second row alone has
        // a problem, which gives 1; the first and third are playing, which gives 2.
        QCOMPARE(snapshot.problemCount(), 1);
        QCOMPARE(snapshot.playingCount(), 2);
        QVERIFY(snapshot.zoneQuotasStale());
        QCOMPARE(snapshot.zoneQuotas().first().allowed, 3);
        // std::get throws if the surface holds another alternative, so this line checks the kind
        // of surface as well as its reason.
        QCOMPARE(std::get<HostSurfaceRecoveryRequired>(snapshot.surface()).reason, HostRecoveryReason::routing);
    }
};

// Runs without a graphical session, since the views are plain values. The generated .moc file has
// to follow the class it describes.
QAVI_TEST_GUILESS_MAIN(TestHostViewModels)
#include "tst_host_view_models.moc"
