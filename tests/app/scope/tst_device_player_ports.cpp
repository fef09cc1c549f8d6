// The player's ports over the device's parts: whether a track can play offline, over a real cache
// and key vault in a temporary folder, and where a length learned while decoding is kept.

#include "app/scope/device_player_ports.h"
#include "features/player/data/cache/cache_test_fixture.h"
#include "support/memory_downloads.h"
#include "support/test_main.h"

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

const QString kTrack = QStringLiteral("t1");

StreamAuthorization leasedKey(const QString &trackId, const QString &scheme)
{
    StreamAuthorization authorization;
    authorization.trackId = trackId;
    authorization.contentKey = QByteArray(32, 'L');
    authorization.keyScheme = scheme;
    return authorization;
}

// A cache whose container of "t1" is installed; the check reads it through `cache`, which another
// manager over the same folder may replace.
struct OfflineWorld {
    InstalledLogger log;
    CacheFixture fx{100 * 1000 * 1000};
    // Outlive the vault that borrows them.
    InMemorySecureStore unreadable;
    QTemporaryDir unreadableFolder;
    std::shared_ptr<TrackCacheManager> cache = fx.cache;
    std::shared_ptr<ContentKeyVault> vault = fx.vault;
    QList<StreamAuthorization> lease;
    bool leaseFails = false;
    int leaseCalls = 0;

    // The vault the check asks cannot be read, and holds no key in memory.
    void degradeVault()
    {
        unreadable.failReads = true;
        vault = ContentKeyVault::create(unreadable, unreadableFolder.path(), fx.time);
        cache = TrackCacheManager::create(fx.cacheDir, vault, 100 * 1000 * 1000);
        await(cache->load());
    }

    bool check(bool allowLeaseRecovery = true)
    {
        CacheOfflineAvailability port(
            cache, vault,
            [this](QStringList) -> Task<QList<StreamAuthorization>> {
                ++leaseCalls;
                if (leaseFails)
                    throw std::runtime_error("lease refused");
                co_return lease;
            },
            log.logger.scoped(singleDeviceLogProvenance(std::nullopt)));
        return await(port.offlineAvailable(kTrack, allowLeaseRecovery));
    }

    QStringList warnings() const
    {
        QStringList messages;
        for (const LogRecord &record : log.sink.records) {
            if (record.level == LogLevel::warn && record.tag == u"player.nowPlaying")
                messages << record.message + u": " + record.error.value_or(QString());
        }
        return messages;
    }
};

} // namespace

class TestDevicePlayerPorts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void offlineAvailability_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("available");
        QTest::addColumn<int>("leaseCalls");
        QTest::addColumn<bool>("keyStored");
        QTest::newRow("container and key") << u"installed"_qs << true << 0 << true;
        QTest::newRow("no container") << u"none"_qs << false << 0 << false;
        // The container alone decides while the vault cannot be read: no lease is asked.
        QTest::newRow("unreadable vault") << u"degraded"_qs << true << 0 << false;
        QTest::newRow("key recovered from a lease") << u"leased"_qs << true << 1 << true;
        QTest::newRow("leased key without the scheme") << u"leasedPlain"_qs << false << 1 << false;
        QTest::newRow("lease for another track") << u"leasedOther"_qs << false << 1 << false;
        QTest::newRow("no key, no recovery") << u"noRecovery"_qs << false << 0 << false;
        QTest::newRow("lease fails") << u"leaseFails"_qs << false << 1 << false;
    }
    void offlineAvailability()
    {
        QFETCH(QString, setup);
        QFETCH(bool, available);
        QFETCH(int, leaseCalls);
        QFETCH(bool, keyStored);
        OfflineWorld w;
        if (setup != u"none")
            w.fx.install(kTrack, 1000);
        if (setup == u"degraded")
            w.degradeVault();
        if (setup.startsWith(u"lease") || setup == u"noRecovery")
            await(w.fx.vault->remove(kTrack));
        if (setup == u"leased")
            w.lease = {leasedKey(kTrack, StreamAuthorization::kEncryptedKeyScheme)};
        if (setup == u"leasedPlain")
            w.lease = {leasedKey(kTrack, QString())};
        if (setup == u"leasedOther")
            w.lease = {leasedKey(u"t2"_qs, StreamAuthorization::kEncryptedKeyScheme)};
        w.leaseFails = setup == u"leaseFails";

        QCOMPARE(w.check(setup != u"noRecovery"), available);
        QCOMPARE(w.leaseCalls, leaseCalls);
        if (setup != u"degraded")
            QCOMPARE(w.fx.keyOf(kTrack).has_value(), keyStored);
        if (setup == u"leased")
            QCOMPARE(*w.fx.keyOf(kTrack), QByteArray(32, 'L'));
        // Only a check that failed says so.
        QCOMPARE(w.warnings(), setup == u"leaseFails"
                                   ? QStringList{u"offline availability check failed for t1: lease refused"_qs}
                                   : QStringList{});
    }

    // A length learned while decoding goes through the downloads list once one is attached, so
    // the list shows it at once; before that (and after it is detached) straight to the
    // repository, whose list shows it only when listed again.
    void decodedLengthsReachTheListShown()
    {
        DownloadedTrack record = downloadRecord(kTrack, DownloadStatus::done);
        MemoryDownloads downloads({record});
        std::shared_ptr<DownloadRepository> repository = downloads.repository;
        DownloadsController *list = nullptr;
        const auto recordLength = decodedDurationRecorder(repository, list);

        await(recordLength(kTrack, 181s));
        QCOMPARE(downloads.repository->durationsAsked, QStringList{kTrack});
        QCOMPARE(downloads.controller.currentList().first().duration, Duration(0));

        downloads.repository->listed = {record};
        list = &downloads.controller;
        await(recordLength(kTrack, 182s));
        QCOMPARE(downloads.repository->durationsAsked.size(), 2);
        QCOMPARE(downloads.controller.currentList().first().duration, Duration(182s));

        // Neither slot filled: nothing to keep it with.
        std::shared_ptr<DownloadRepository> none;
        DownloadsController *noList = nullptr;
        await(decodedDurationRecorder(none, noList)(kTrack, 183s));
        QCOMPARE(downloads.repository->durationsAsked.size(), 2);
    }
};

QAVI_TEST_GUILESS_MAIN(TestDevicePlayerPorts)
#include "tst_device_player_ports.moc"
