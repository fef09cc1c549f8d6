#include "host_coordinator_rig.h"

#include "../../player/data/cache/cache_test_fixture.h"
#include "../host_test_support.h"
#include "app/host/host_device_preference_keys.h"
#include "app/host/track_cache_retention_ledger.h"
#include "core/storage/file_error.h"
#include "core/storage/preferences_store.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/playback_host/storage/host_file_io.h"
#include "features/player/data/volume/volume_controller.h"
#include "qavi/music/v1/device.pb.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using test::FakeAccountService;
using test::HostRig;

namespace {

const QString kRemoved = QStringLiteral("removed");
const QString kPendingNetwork = QStringLiteral("pendingNetwork");
const QString kLocaleKey = QStringLiteral("qavi.locale");

// A host of two players added by sign-in in the service's one zone (A on the desk output, B on the
// patio output), each with what a running player leaves on this computer: its
// folder, its preference keys and schedule audio it retains in the one track cache. The purge runs
// over the real preferences file, the real cache and the test keyring.
struct RemovalRig : HostRig {
    test::InstalledLogger log;
    test::CacheFixture cache{100 * 1000 * 1000};
    PreferencesStore preferences{cache.support + u"/preferences.ini"};
    // A key whose removal fails, as a preferences file that cannot be written at that moment.
    QString failingKey;
    TrackCacheRetentionLedger ledger{cache.cache};
    LocalRemovedDeviceStatePurge purgeService{purgeParts()};
    HostScheduleAudioRetention retentionService{ledger};
    HostAuthorization authorization;
    QString a;
    QString b;

    RemovalRig()
    {
        purge = &purgeService;
        retention = &retentionService;
        // The service counts one player of the zone besides this host's.
        accountService.zones.front().devices = 1;
        preferences.setString(kLocaleKey, QStringLiteral("vi"));
        startProcess();
        authorization = signIn();
        a = add(QStringLiteral("Quầy bar"), 0);
        b = add(QStringLiteral("Sân vườn"), 1);
        seed(a);
        seed(b);
    }
    ~RemovalRig()
    {
        settle();
        test::await(retentionService.whenIdle());
        process.reset();
    }

    LocalRemovedDeviceStatePurge::Parts purgeParts()
    {
        auto parts =
            LocalRemovedDeviceStatePurge::overPreferences(cache.support, preferences, hostDevicePreferenceKeys, &ledger);
        parts.removePreference = [this](const QString &key) {
            if (key == failingKey)
                throw PreferencesWriteError(key);
            preferences.remove(key);
        };
        return parts;
    }

    // Adds a player on an output of a fresh listing at a location of the sign-in.
    QString add(const QString &name, int output)
    {
        const QList<HostAudioEndpoint> endpoints = test::await(coordinator().list());
        HostSetupCommitRequest request;
        request.authorizationId = authorization.authorizationId;
        request.usageMode = UsageMode::multi;
        request.location = authorization.locations.front();
        request.deviceName = name;
        request.selectionToken = endpoints.at(output).selectionToken;
        request.listenTestAcknowledged = true;
        const QString id = test::await(coordinator().commit(request)).deviceId;
        settle();
        return id;
    }

    // Waits until the zone count refresh a finished operation started in the background has
    // answered: the counts are the service's again.
    void settle()
    {
        QVERIFY(QTest::qWaitFor(
            [this] {
                const auto current = sessions.currentAuthorization();
                if (!current)
                    return true;
                for (const auto &zone : accountService.zones) {
                    const auto option = current->location(zone.id);
                    if (option && option->registeredCount != zone.devices)
                        return false;
                }
                return true;
            },
            5000));
    }

    QString folderOf(const QString &deviceId) const { return deviceRuntimeStorageFolder(cache.support, deviceId); }

    void seed(const QString &deviceId)
    {
        test::writeRaw(folderOf(deviceId) + u"/reporting/play_log.json", "{\"lastSeq\":3}");
        test::writeRaw(folderOf(deviceId) + u"/diagnostics/decoder-smoke.wav", "RIFF");
        for (const QString &key : hostDevicePreferenceKeys(deviceId))
            preferences.setString(key, u"kept for " + deviceId);
        test::await(preferences.saved());
        test::await(cache.cache->setRetention(deviceId, {u"track-of-" + deviceId}));
    }

    // What is left of a device on this computer and in the keyring, as one line per kind.
    QStringList leftOf(const QString &deviceId)
    {
        QStringList left;
        if (QFileInfo::exists(folderOf(deviceId)))
            left << QStringLiteral("folder");
        for (const QString &key : preferences.keys())
            if (key.contains(deviceId))
                left << u"key " + key;
        if (cache.cache->retentionOwners().contains(deviceId))
            left << QStringLiteral("retention");
        if (test::await(credentials.read(deviceId)))
            left << QStringLiteral("credential");
        if (process->routing.stateFor(PlaybackHostDeviceId::parse(deviceId)))
            left << QStringLiteral("route");
        if (coordinator().rosterEntry(deviceId))
            left << QStringLiteral("roster");
        left.sort();
        return left;
    }

    // Everything a seeded device has while it is a player of the host.
    QStringList everythingOf(const QString &deviceId)
    {
        QStringList all{QStringLiteral("folder")};
        for (const QString &key : hostDevicePreferenceKeys(deviceId))
            all << u"key " + key;
        all << QStringLiteral("retention") << QStringLiteral("credential") << QStringLiteral("route")
            << QStringLiteral("roster");
        all.sort();
        return all;
    }

    // "removed", "pendingNetwork", or the failure's text.
    QString removeNow(const QString &deviceId)
    {
        return outcomeOf(coordinator().remove(authorization.authorizationId, deviceId));
    }

    static QString outcomeOf(Task<HostDeviceRemovalResult> &&task)
    {
        try {
            const HostDeviceRemovalResult result = test::await(std::move(task));
            return result.state == HostDeviceRemovalState::removed ? kRemoved : kPendingNetwork;
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
    }

    DeviceRuntimeState runtimeStateOf(const QString &deviceId)
    {
        const auto entry = coordinator().rosterEntry(deviceId);
        return entry && entry->runtime ? entry->runtime->state() : DeviceRuntimeState(DeviceRuntimeIdle{});
    }

    test::RuntimeScript &scriptOf(const QString &deviceId)
    {
        const auto &built = process->runtimes.built;
        const auto found = std::find(built.begin(), built.end(), deviceId);
        return *process->runtimes.runtimes.at(size_t(found - built.begin())).script;
    }

    bool logged(LogLevel level, const QString &message) const
    {
        return std::any_of(log.sink.records.begin(), log.sink.records.end(), [&](const LogRecord &record) {
            return record.level == level && record.tag == u"playback_host.removal" && record.message == message;
        });
    }
};

enum class Answer { confirmed, notFound, unreachable, unavailable, deadline, otherDevice, permissionDenied };

// Fails the move of a manifest generation into place, as a full disk fails its write.
void failManifestMoves(const QString &tmpPath)
{
    if (QFileInfo(tmpPath).fileName().startsWith(u"host-manifest."))
        throw FileErrorException(FileError{ENOSPC, QStringLiteral("write"), tmpPath});
}

} // namespace

Q_DECLARE_METATYPE(Answer)

// Removing a player: pending removal with its runtime down, the service's revocation, then the
// route, the manifest, the keyring item and the local state, one removal at a time.
class TestHostRemoval : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aRemovalTakesAllOfTheDeviceAndNothingOfTheOther()
    {
        RemovalRig rig;
        QCOMPARE(rig.leftOf(rig.a), rig.everythingOf(rig.a));
        const std::int64_t generation = rig.coordinator().controller()->manifest().generation();

        QCOMPARE(rig.removeNow(rig.a), kRemoved);

        // The zone, where B still plays, counts one player less (until the refresh this started
        // brings the service's count).
        QCOMPARE(rig.coordinator().snapshot().devices().size(), 1);
        QCOMPARE(rig.coordinator().snapshot().zoneQuotas(),
                 (QList<HostZoneQuota>{{QStringLiteral("Sảnh chính"), QStringLiteral("Chi nhánh 1"), 0, 5}}));
        QCOMPARE(rig.accountService.revoked, QStringList{rig.a});
        QCOMPARE(rig.leftOf(rig.a), QStringList());
        QCOMPARE(rig.leftOf(rig.b), rig.everythingOf(rig.b));
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(rig.runtimeStateOf(rig.b)));
        // Two generations: the pending removal, then the manifest without the device, selecting B.
        const HostManifest &manifest = rig.coordinator().controller()->manifest();
        QCOMPARE(manifest.generation(), generation + 2);
        QCOMPARE(rig.manifestFile(generation + 1).pendingRemovalDeviceId(), rig.a);
        QCOMPARE(manifest.pendingRemovalDeviceId(), std::nullopt);
        QCOMPARE(manifest.selectedDeviceId(), rig.b);
        QCOMPARE(rig.mediaSelections.back(), rig.b);
        // The process's own keys, the shared cache and the content key vault stay.
        QCOMPARE(rig.preferences.string(kLocaleKey), QStringLiteral("vi"));
        QVERIFY(QFileInfo(rig.cache.cacheDir).isDir());
        QVERIFY(QFileInfo::exists(rig.cache.cacheDir + u"/index.json"));
        QVERIFY(rig.logged(LogLevel::info, u"removed the local state of " + rig.a));
    }

    void theServicesAnswerDecidesTheRemoval_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("revoked") << Answer::confirmed << kRemoved;
        QTest::newRow("not found: already gone") << Answer::notFound << kRemoved;
        QTest::newRow("service unreachable") << Answer::unreachable << kPendingNetwork;
        QTest::newRow("unavailable") << Answer::unavailable << kPendingNetwork;
        QTest::newRow("deadline exceeded") << Answer::deadline << kPendingNetwork;
        QTest::newRow("answer names another device") << Answer::otherDevice
                                                     << QStringLiteral("HostPresentationFailure(unknown)");
        QTest::newRow("permission denied") << Answer::permissionDenied
                                           << QStringLiteral("HostPresentationFailure(authenticationDenied)");
    }
    void theServicesAnswerDecidesTheRemoval()
    {
        QFETCH(Answer, answer);
        QFETCH(QString, outcome);
        RemovalRig rig;
        const QString path = FakeAccountService::kRevokeDevicePath;
        switch (answer) {
        case Answer::confirmed:
            break;
        case Answer::notFound:
            rig.accountService.scriptNext(path, test::FakeReply::error(ConnectCode::notFound, QStringLiteral("no device")));
            break;
        case Answer::unreachable:
            rig.service.setListening(false);
            break;
        case Answer::unavailable:
            rig.accountService.scriptNext(path, test::FakeReply::error(ConnectCode::unavailable, QStringLiteral("later")));
            break;
        case Answer::deadline:
            rig.accountService.scriptNext(path,
                                          test::FakeReply::error(ConnectCode::deadlineExceeded, QStringLiteral("slow")));
            break;
        case Answer::otherDevice: {
            music::v1::RevokeDeviceResponse other;
            other.mutable_device()->set_id("device-9");
            rig.accountService.scriptNext(path, test::FakeReply::message(other));
            break;
        }
        case Answer::permissionDenied:
            rig.accountService.scriptNext(path,
                                          test::FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("no")));
            break;
        }

        QCOMPARE(rig.removeNow(rig.a), outcome);

        if (outcome == kRemoved) {
            QCOMPARE(rig.leftOf(rig.a), QStringList());
        } else {
            // Pending removal, its runtime down, everything else of it kept for the next attempt.
            QCOMPARE(rig.coordinator().controller()->manifest().pendingRemovalDeviceId(), rig.a);
            QVERIFY(std::holds_alternative<DeviceRuntimeStopped>(rig.runtimeStateOf(rig.a)));
            QVERIFY(rig.coordinator().snapshot().device(rig.a)->pendingRemoval);
            QCOMPARE(rig.leftOf(rig.a), rig.everythingOf(rig.a));
        }
        QCOMPARE(rig.leftOf(rig.b), rig.everythingOf(rig.b));
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(rig.runtimeStateOf(rig.b)));
        rig.service.setListening(true);
    }

    void aPendingRemovalFinishesOnceTheServiceAnswersAndHoldsBackOthers()
    {
        RemovalRig rig;
        rig.service.setListening(false);
        QCOMPARE(rig.removeNow(rig.a), kPendingNetwork);
        const std::int64_t pendingGeneration = rig.coordinator().controller()->manifest().generation();
        QCOMPARE(rig.removeNow(rig.b), QStringLiteral("HostPresentationFailure(recoveryRequired)"));
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(rig.runtimeStateOf(rig.b)));

        rig.service.setListening(true);
        // From now on the service counts no other player in the zone.
        rig.accountService.zones.front().devices = 0;
        QCOMPARE(rig.removeNow(rig.a), kRemoved);
        // The repeated removal wrote no second pending manifest.
        QCOMPARE(rig.coordinator().controller()->manifest().generation(), pendingGeneration + 1);
        QCOMPARE(rig.leftOf(rig.a), QStringList());
        rig.settle();
        QCOMPARE(rig.removeNow(rig.b), kRemoved);
        QCOMPARE(rig.leftOf(rig.b), QStringList());
        // One less than none stays none.
        QCOMPARE(rig.sessions.currentAuthorization()->locations.front().registeredCount, 0);
        // With the zone's last player gone, the zone leaves the snapshot.
        QCOMPARE(rig.coordinator().controller()->manifest().selectedDeviceId(), std::nullopt);
        QCOMPARE(rig.coordinator().snapshot().zoneQuotas(), QList<HostZoneQuota>());
    }

    void oneFailingPreferenceKeyStillRemovesTheRest()
    {
        RemovalRig rig;
        const QString volumeKey = VolumeController::storageKeyFor(rig.a);
        rig.failingKey = volumeKey;

        QCOMPARE(rig.removeNow(rig.a), kRemoved);

        QCOMPARE(rig.leftOf(rig.a), QStringList{u"key " + volumeKey});
        QVERIFY(rig.logged(LogLevel::warn, u"removed " + rig.a + u", but could not remove the stored value " + volumeKey));
        QVERIFY(rig.logged(LogLevel::info, u"removed the local state of " + rig.a + u"; 1 item(s) left behind"));
        QCOMPARE(rig.leftOf(rig.b), rig.everythingOf(rig.b));
    }

    // The keyring fails as the removal clears the credential, after the manifest let the device
    // go: the removal fails with the device's state still on this computer, and the next start
    // clears all of it (and nothing of the other player).
    void aRemovalCutShortAfterTheManifestIsFinishedAtTheNextStart()
    {
        RemovalRig rig;
        rig.secure.failRemoveOf = QStringLiteral("qavi.playback_host.device.v1.");

        QVERIFY(rig.removeNow(rig.a) != kRemoved);
        QVERIFY(!rig.coordinator().rosterEntry(rig.a));
        QVERIFY(rig.leftOf(rig.a).contains(QStringLiteral("credential")));
        QVERIFY(rig.leftOf(rig.a).contains(QStringLiteral("folder")));

        rig.startProcess();
        QCOMPARE(rig.leftOf(rig.a), QStringList());
        QCOMPARE(rig.leftOf(rig.b), rig.everythingOf(rig.b));
        QVERIFY(rig.logged(LogLevel::info, u"removed the local state of " + rig.a));
    }

    // The manifest that lets a player go cannot be written (a full disk) after the removal marked
    // the player's purge: the player is still listed. The next start keeps its credential and its
    // state, also while the manifest waits for its recovery, and the removal repeated finishes it.
    void aRemovalWhoseManifestCommitFailedKeepsThePlayer_data()
    {
        QTest::addColumn<bool>("manifestRecovery");
        QTest::newRow("the next start reads the manifest") << false;
        QTest::newRow("the next start finds the manifest in need of recovery") << true;
    }
    void aRemovalWhoseManifestCommitFailedKeepsThePlayer()
    {
        QFETCH(bool, manifestRecovery);
        RemovalRig rig;
        rig.service.setListening(false);
        QCOMPARE(rig.removeNow(rig.a), kPendingNetwork);
        const std::int64_t pending = rig.coordinator().controller()->manifest().generation();
        rig.service.setListening(true);
        host::testing::setBeforeArtifactMoveHook(&failManifestMoves);
        const QString failed = rig.removeNow(rig.a);
        host::testing::setBeforeArtifactMoveHook(nullptr);
        QVERIFY2(failed != kRemoved, qPrintable(failed));
        QCOMPARE(rig.coordinator().controller()->manifest().generation(), pending);
        QVERIFY(rig.purgeService.pendingDeviceIds().contains(rig.a));

        if (manifestRecovery)
            rig.startProcess(HostStartupManifestRecovery{pending});
        else
            rig.startProcess();
        const QStringList left = rig.leftOf(rig.a);
        QVERIFY2(left.contains(QStringLiteral("credential")) && left.contains(QStringLiteral("folder")),
                 qPrintable(left.join(u", ")));
        QVERIFY(rig.purgeService.pendingDeviceIds().contains(rig.a));

        HostCoordinator &listed = rig.startProcess();
        QVERIFY(listed.rosterEntry(rig.a));
        QVERIFY(test::await(rig.credentials.read(rig.a)));
        QCOMPARE(rig.removeNow(rig.a), kRemoved);
        QCOMPARE(rig.leftOf(rig.a), QStringList());
        QCOMPARE(rig.purgeService.pendingDeviceIds(), QStringList());
        QCOMPARE(rig.leftOf(rig.b), rig.everythingOf(rig.b));
    }

    void twoRemovalsReachingFinalisationBothAnswerRemoved()
    {
        RemovalRig rig;
        Task<HostDeviceRemovalResult> first = rig.coordinator().remove(rig.authorization.authorizationId, rig.a);
        Task<HostDeviceRemovalResult> second = rig.coordinator().remove(rig.authorization.authorizationId, rig.a);
        QCOMPARE(RemovalRig::outcomeOf(std::move(first)), kRemoved);
        QCOMPARE(RemovalRig::outcomeOf(std::move(second)), kRemoved);
        QCOMPARE(rig.accountService.revoked, (QStringList{rig.a, rig.a}));
        QCOMPARE(rig.leftOf(rig.a), QStringList());
        // Removed once: the second finalisation found the device gone.
        QCOMPARE(std::count_if(rig.log.sink.records.begin(), rig.log.sink.records.end(),
                               [&](const LogRecord &record) {
                                   return record.message == u"removed the local state of " + rig.a;
                               }),
                 1);
        // A device that is gone is unknown to a later removal.
        QCOMPARE(rig.removeNow(rig.a), QStringLiteral("HostPresentationFailure(unknown)"));
    }

    void aRuntimeThatDidNotShutDownCleanlyIsStillRemoved()
    {
        RemovalRig rig;
        rig.scriptOf(rig.a).failures.insert(QStringLiteral("closeDeviceStreams"), QStringLiteral("the stream hangs"));
        QCOMPARE(rig.removeNow(rig.a), kRemoved);
        QCOMPARE(rig.leftOf(rig.a), QStringList());
        QVERIFY(rig.logged(LogLevel::warn, u"Device " + rig.a + u" did not shut down cleanly before its removal"));
    }

    void aRemovalDuringAnOutputRetryLeavesNoRuntimeOfTheDevice()
    {
        RemovalRig rig;
        // The retry of A's output holds while it stops A's old runtime.
        rig.scriptOf(rig.a).gate(QStringLiteral("persistRetryIntent"));
        Task<> retrying = rig.coordinator().retryBoundOutput(rig.a);
        QTRY_VERIFY(rig.scriptOf(rig.a).journal.contains(QStringLiteral("persistRetryIntent")));

        // The removal begins while the retry holds A's runtime apart from the roster.
        Task<HostDeviceRemovalResult> removing = rig.coordinator().remove(rig.authorization.authorizationId, rig.a);
        QTRY_VERIFY(rig.coordinator().snapshot().device(rig.a) && rig.coordinator().snapshot().device(rig.a)->pendingRemoval);
        rig.scriptOf(rig.a).open(QStringLiteral("persistRetryIntent"));
        QCOMPARE(RemovalRig::outcomeOf(std::move(removing)), kRemoved);
        (void)test::failureOf(std::move(retrying));
        test::drainEvents();

        const auto running = [&rig] {
            QStringList found;
            const auto &built = rig.process->runtimes.built;
            for (size_t i = 0; i < built.size(); ++i) {
                const auto &runtime = rig.process->runtimes.runtimes.at(i).runtime;
                if (built[i] == rig.a && !std::holds_alternative<DeviceRuntimeStopped>(runtime->currentState()))
                    found << QStringLiteral("runtime %1 of A").arg(i);
            }
            return found;
        };
        QCOMPARE(running(), QStringList());
        QCOMPARE(rig.leftOf(rig.a), QStringList());
        QCOMPARE(rig.leftOf(rig.b), rig.everythingOf(rig.b));
        QVERIFY(std::holds_alternative<DeviceRuntimeReady>(rig.runtimeStateOf(rig.b)));

        test::await(rig.coordinator().shutdown());
        QCOMPARE(running(), QStringList());
        QCOMPARE(rig.leftOf(rig.a), QStringList());
    }

    void anotherSignInOrCustomerIsRefused()
    {
        RemovalRig rig;
        QCOMPARE(RemovalRig::outcomeOf(rig.coordinator().remove(QStringLiteral("account-1"), rig.a)),
                 QStringLiteral("HostPresentationFailure(authenticationDenied)"));
        QCOMPARE(rig.leftOf(rig.a), rig.everythingOf(rig.a));
        QCOMPARE(rig.coordinator().controller()->manifest().pendingRemovalDeviceId(), std::nullopt);
        QVERIFY(rig.accountService.revoked.isEmpty());
    }
};

QAVI_TEST_GUILESS_MAIN(TestHostRemoval)
#include "tst_host_removal.moc"
