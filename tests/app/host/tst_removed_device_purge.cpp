/*
 * Checks that purging one removed player clears what it left on disk and in the preferences while
 * a second player's state stays as it was. Both tests follow the same path: two device scopes over
 * one shared process and cache write their state, the first is shut down and destroyed, the purge
 * runs for its id, and the preference keys naming each id are compared with what was there before.
 * The second scope stays alive across the purge, so its state is checked while still in use. The
 * purge must come after the first scope has ended, since a live scope could write its keys again.
 */
#include "runtime_scope_rig.h"

#include "app/host/host_device_preference_keys.h"
#include "app/host/track_cache_retention_ledger.h"
#include "app/scope/device_player.h"
#include "app/scope/device_programme.h"
#include "features/playback_host/application/local_removed_device_state_purge.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/schedule/data/scheduled_channels_prefetcher.h"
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
    // Matches the id anywhere in a key, so the ids used here must not contain one another: "dev-a"
    // and "dev-b" are distinct, while "dev-a" would also match a key of "dev-ab". The result is
    // sorted so that two lists taken at different times compare equal whatever order the store
    // returns.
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
        // The retention owner is the device id itself, so "dev-a" retains "track-of-dev-a". After
        // the purge the cache must list "dev-b" as its sole owner.
        for (const QString &owner : {QStringLiteral("dev-a"), QStringLiteral("dev-b")})
            await(host.cache->setRetention(owner, {u"track-of-" + owner}));
        await(a->shutdown());
        a.reset();
        // Without keys to begin with, the empty list expected after the purge would prove nothing.
        QVERIFY(!keysNaming(preferences, QStringLiteral("dev-a")).isEmpty());
        const QStringList keysOfB = keysNaming(preferences, QStringLiteral("dev-b"));
        QVERIFY(!keysOfB.isEmpty());

        // The purge receives the ledger's address, so the ledger is declared first and is
        // destroyed after it.
        TrackCacheRetentionLedger ledger(host.cache);
        LocalRemovedDeviceStatePurge purge(
            LocalRemovedDeviceStatePurge::overPreferences(appSupport, preferences, hostDevicePreferenceKeys, &ledger));
        await(purge.purge(QStringLiteral("dev-a")));

        QCOMPARE(keysNaming(preferences, QStringLiteral("dev-a")), QStringList());
        QVERIFY(!QFileInfo::exists(deviceRuntimeStorageFolder(appSupport, QStringLiteral("dev-a"))));
        QCOMPARE(host.cache->retentionOwners(), QStringList{QStringLiteral("dev-b")});
        QCOMPARE(keysNaming(preferences, QStringLiteral("dev-b")), keysOfB);
        // The subfolder created above is still there, so the purge took only the folder of the
        // removed id; the shared cache directory must also survive.
        QVERIFY(QFileInfo(deviceRuntimeStorageFolder(appSupport, QStringLiteral("dev-b")) + u"/reporting").isDir());
        QVERIFY(QFileInfo(host.cache->directory()).isDir());
        await(b->shutdown());
    }

    void theScheduledChannelsRecordOfARemovedPlayerGoes()
    {
        RuntimeHost host;
        // Each player's scheduled channel, as the service gives it to that player.
        host.service.setResponder(kGetChannel, [](const RecordedRequest &request) {
            qavi::music::v1::GetChannelRequest asked;
            asked.ParseFromString(request.message().toStdString());
            qavi::music::v1::GetChannelResponse answer;
            answer.mutable_channel()->set_id(asked.channel_id());
            answer.mutable_channel()->set_name("Lobby");
            auto *track = answer.add_tracks();
            // Derives the track id from the channel asked for, "ch-a" giving "ch-a-1", so the two
            // players' records hold different tracks.
            track->set_id(asked.channel_id() + "-1");
            track->set_title("Song");
            track->set_duration_ms(180000);
            return FakeReply::message(answer);
        });
        PreferencesStore &preferences = host.process->preferences();
        const QString appSupport = host.process->paths().appSupport;
        std::unique_ptr<DeviceScope> a = host.runtime(QStringLiteral("dev-a"), QStringLiteral("qdv_a"));
        std::unique_ptr<DeviceScope> b = host.runtime(QStringLiteral("dev-b"), QStringLiteral("qdv_b"));
        // Each player's prefetcher writes its record the way an applied schedule has it do.
        await(a->programme().scheduledChannels().refresh({QStringLiteral("ch-a")}));
        await(b->programme().scheduledChannels().refresh({QStringLiteral("ch-b")}));
        await(preferences.saved());
        // Copied while the scope still exists, because the prefetcher that supplies the key goes
        // with it at the reset below.
        const QString recordOfA = a->programme().scheduledChannels().storageKey();
        QVERIFY(a->programme().scheduledChannels().cachedContext(QStringLiteral("ch-a")));
        QVERIFY(keysNaming(preferences, QStringLiteral("dev-a")).contains(recordOfA));
        const QStringList keysOfB = keysNaming(preferences, QStringLiteral("dev-b"));
        QVERIFY(keysOfB.contains(b->programme().scheduledChannels().storageKey()));
        await(a->shutdown());
        a.reset();

        TrackCacheRetentionLedger ledger(host.cache);
        LocalRemovedDeviceStatePurge purge(
            LocalRemovedDeviceStatePurge::overPreferences(appSupport, preferences, hostDevicePreferenceKeys, &ledger));
        await(purge.purge(QStringLiteral("dev-a")));

        QCOMPARE(keysNaming(preferences, QStringLiteral("dev-a")), QStringList());
        QCOMPARE(keysNaming(preferences, QStringLiteral("dev-b")), keysOfB);
        // Asks the living prefetcher as well as the store: the other player can still use its
        // channel after the purge.
        QVERIFY(b->programme().scheduledChannels().cachedContext(QStringLiteral("ch-b")));
        await(b->shutdown());
    }
};

QAVI_TEST_GUILESS_MAIN(TestRemovedDevicePurge)
#include "tst_removed_device_purge.moc"
