#include "runtime_scope_rig.h"

#include "app/host/host_device_preference_keys.h"
#include "app/host/track_cache_retention_ledger.h"
#include "app/scope/device_player.h"
#include "features/playback_host/application/local_removed_device_state_purge.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/player/data/volume/volume_controller.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "support/test_main.h"

#include <QFileInfo>
#include <QTest>

using namespace qavi;
using namespace qavi::test;

namespace {

// Every stored preference key that names the device.
QStringList keysNaming(PreferencesStore &preferences, const QString &deviceId)
{
    QStringList found;
    for (const QString &key : preferences.keys())
        if (key.contains(deviceId))
            found << key;
    found.sort();
    return found;
}

} // namespace

// The purge of a removed player over what real device scopes of the host store: whatever key a
// player's services wrote is one the purge knows, and another player's state is left alone.
class TestRemovedDevicePurge : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void nothingOfARemovedPlayerIsLeftAndAllOfAnother()
    {
        RuntimeHost host;
        PreferencesStore &preferences = host.process->preferences();
        const QString appSupport = host.process->paths().appSupport;
        std::unique_ptr<DeviceScope> a = host.runtime(QStringLiteral("dev-a"), QStringLiteral("qdv_a"));
        std::unique_ptr<DeviceScope> b = host.runtime(QStringLiteral("dev-b"), QStringLiteral("qdv_b"));
        for (DeviceScope *scope : {a.get(), b.get()}) {
            scope->player().volume().setPercent(40);
            await(scope->telemetryConsent().setConsent(TelemetryConsent::granted));
            // What a running player keeps in its own folder.
            QDir().mkpath(scope->runtime().storageDirectory(appSupport, QStringLiteral("reporting")));
        }
        for (const QString &owner : {QStringLiteral("dev-a"), QStringLiteral("dev-b")})
            await(host.cache->setRetention(owner, {u"track-of-" + owner}));
        await(a->shutdown());
        a.reset();
        QVERIFY(!keysNaming(preferences, QStringLiteral("dev-a")).isEmpty());
        const QStringList keysOfB = keysNaming(preferences, QStringLiteral("dev-b"));
        QVERIFY(!keysOfB.isEmpty());

        TrackCacheRetentionLedger ledger(host.cache);
        LocalRemovedDeviceStatePurge purge(
            LocalRemovedDeviceStatePurge::overPreferences(appSupport, preferences, hostDevicePreferenceKeys, &ledger));
        await(purge.purge(QStringLiteral("dev-a")));

        QCOMPARE(keysNaming(preferences, QStringLiteral("dev-a")), QStringList());
        QVERIFY(!QFileInfo::exists(deviceRuntimeStorageFolder(appSupport, QStringLiteral("dev-a"))));
        QCOMPARE(host.cache->retentionOwners(), QStringList{QStringLiteral("dev-b")});
        QCOMPARE(keysNaming(preferences, QStringLiteral("dev-b")), keysOfB);
        QVERIFY(QFileInfo(deviceRuntimeStorageFolder(appSupport, QStringLiteral("dev-b")) + u"/reporting").isDir());
        QVERIFY(QFileInfo(host.cache->directory()).isDir());
        await(b->shutdown());
    }
};

QAVI_TEST_GUILESS_MAIN(TestRemovedDevicePurge)
#include "tst_removed_device_purge.moc"
