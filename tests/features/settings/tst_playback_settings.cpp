// Playback settings over a real preferences file that can be made to refuse writes, and the real
// cache manager for the capacity.
#include "core/storage/preferences_store.h"
#include "features/player/data/cache/cache_test_fixture.h"
#include "features/settings/data/playback_settings.h"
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

// A preferences file that refuses every write once blocked (a folder takes its place).
struct Prefs {
    // Members initialise in declaration order, so the folder exists before path is built from it,
    // and path is set before the store opens it. Moving the fields around would break this.
    Prefs() : path(dir.filePath(QStringLiteral("preferences.ini"))), store(std::make_unique<PreferencesStore>(path)) {}
    void block()
    {
        // The old store is destroyed before its file is swapped, so a reference taken from *store
        // before block() dangles afterwards. Tests that go on to write build a new controller
        // after blocking.
        store.reset();
        QFile::remove(path);
        // mkpath turns preferences.ini itself into a folder holding blocker, and a folder that is
        // not empty cannot be replaced by a file of the same name.
        QVERIFY(QDir().mkpath(path + u"/blocker"));
        // The new store finds a folder where its file should be, so it starts with nothing stored:
        // values written before block() are gone and controllers built on it show their defaults.
        store = std::make_unique<PreferencesStore>(path);
    }
    // Declared first and therefore destroyed last, so the folder is removed after the store that
    // writes into it has gone.
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<PreferencesStore> store;
};

} // namespace

// Each slot builds its own Prefs in a new temporary folder, so no stored value carries over from
// one test to the next and the slots may run in any order.
class TestPlaybackSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void freshInstallationDefaults();
    void storedTexts_data();
    void storedTexts();
    void namespacedKeys();
    void qualityChangesOnlyOnceStored();
    void crossfadeShowsAtOnceAndRollsBack();
    void everyFailedWriteRestoresTheStoredValue();
    void capacityIsAppliedThenStored();
    void aCacheThatCannotOpenKeepsThePreviousCapacity();
    void aRefusedWriteKeepsTheNewLimit();
    void aResizeFailingAfterTheNewLimitKeepsAndStoresIt();
};

void TestPlaybackSettings::freshInstallationDefaults()
{
    Prefs prefs;
    AudioQualityController stream(*prefs.store, kStreamQualityKey, std::nullopt);
    AudioQualityController download(*prefs.store, kDownloadQualityKey, std::nullopt);
    CrossfadeController crossfade(*prefs.store, std::nullopt);
    // A null cache is enough here because the test reads the initial state and never asks for a
    // change, which is what would need the cache.
    CacheCapacityController capacity(*prefs.store, []() -> Task<TrackCacheManager *> { co_return nullptr; });
    QCOMPARE(stream.current(), AudioQuality::mp3_128);
    QCOMPARE(download.current(), AudioQuality::mp3_128);
    QVERIFY(!crossfade.enabled().value());
    QCOMPARE(capacity.state().value(), (CacheCapacityState{CacheCapacity::gib2, false, std::nullopt}));
}

// Each row tests two unrelated settings at once, a quality text and a capacity text, to save a
// second table. Neither influences the other.
void TestPlaybackSettings::storedTexts_data()
{
    QTest::addColumn<QString>("quality");
    QTest::addColumn<AudioQuality>("expectedQuality");
    QTest::addColumn<QString>("capacity");
    QTest::addColumn<CacheCapacity>("expectedCapacity");
    QTest::newRow("storage texts") << "lossless" << AudioQuality::lossless << "512mib" << CacheCapacity::mib512;
    QTest::newRow("320") << "mp3_320" << AudioQuality::mp3_320 << "10gib" << CacheCapacity::gib10;
    // The stored text is "512mib" while the enumerator is mib512, so the enumerator spelling
    // counts as unknown. Unknown text falls back to the same defaults as an empty file, mp3_128
    // and 2 GiB, rather than failing.
    QTest::newRow("value names are not storage keys") << "mp3320" << AudioQuality::mp3_128 << "mib512"
                                                      << CacheCapacity::gib2;
    QTest::newRow("case matters") << "LOSSLESS" << AudioQuality::mp3_128 << "5GIB" << CacheCapacity::gib2;
}

void TestPlaybackSettings::storedTexts()
{
    QFETCH(QString, quality);
    QFETCH(AudioQuality, expectedQuality);
    QFETCH(QString, capacity);
    QFETCH(CacheCapacity, expectedCapacity);
    Prefs prefs;
    // Both texts go straight into the store before anything reads them, which bypasses the
    // controllers' own writing and lets a row hold text they would not write.
    prefs.store->setString(kStreamQualityKey, quality);
    prefs.store->setString(kCacheCapacityKey, capacity);
    QCOMPARE(AudioQualityController(*prefs.store, kStreamQualityKey, std::nullopt).current(), expectedQuality);
    QCOMPARE(storedCacheCapacity(*prefs.store), expectedCapacity);
}

// A namespace is appended to the key after a dot, so "d1" turns the stream key into
// "qavi.streamQuality.d1". The bare key must stay absent, or one device's choice would show up
// where no namespace is used.
void TestPlaybackSettings::namespacedKeys()
{
    Prefs prefs;
    AudioQualityController stream(*prefs.store, kStreamQualityKey, QStringLiteral("d1"));
    test::await(stream.setQuality(AudioQuality::mp3_320));
    QCOMPARE(prefs.store->string(QStringLiteral("qavi.streamQuality.d1")), std::optional(QStringLiteral("mp3_320")));
    QVERIFY(!prefs.store->contains(kStreamQualityKey));
    CrossfadeController crossfade(*prefs.store, QStringLiteral("d1"));
    test::await(crossfade.setEnabled(true));
    QCOMPARE(prefs.store->boolean(QStringLiteral("qavi.crossfadeEnabled.d1")), std::optional(true));
}

void TestPlaybackSettings::qualityChangesOnlyOnceStored()
{
    Prefs prefs;
    AudioQualityController download(*prefs.store, kDownloadQualityKey, std::nullopt);
    // The reader is taken before the change and still returns lossless after it, so it has to look
    // up the current value on each call and not keep the one it was made with.
    const auto reader = download.reader();
    test::await(download.setQuality(AudioQuality::lossless));
    QCOMPARE(reader(), AudioQuality::lossless);
    prefs.block();
    AudioQualityController blocked(*prefs.store, kDownloadQualityKey, std::nullopt);
    // The probe holds the running task without waiting for it, so the value can be checked between
    // the start of the write and its failure.
    TaskProbe<> failing(blocked.setQuality(AudioQuality::mp3_320));
    QCOMPARE(blocked.current(), AudioQuality::mp3_128);   // not yet on disk: not yet shown
    QTRY_VERIFY(failing.done());
    QVERIFY(failing.failed());
    QCOMPARE(blocked.current(), AudioQuality::mp3_128);   // never shown as saved
}

void TestPlaybackSettings::crossfadeShowsAtOnceAndRollsBack()
{
    Prefs prefs;
    prefs.block();
    CrossfadeController crossfade(*prefs.store, std::nullopt);
    QList<bool> seen;
    // Every change is recorded in order, since the final value alone, false, could not tell a
    // rollback from a switch that never moved.
    QObject::connect(&crossfade.enabled(), &ValueNotifierBase::changed, [&] { seen << crossfade.enabled().value(); });
    TaskProbe<> change(crossfade.setEnabled(true));
    QCOMPARE(seen, (QList<bool>{true}));   // shown at once
    QTRY_VERIFY(change.done());
    QVERIFY(change.failed());
    QCOMPARE(seen, (QList<bool>{true, false}));
    // The failure is rethrown to check its type: it carries the value that was asked for and the
    // underlying cause. Another exception type would escape this catch and fail the test.
    try {
        std::rethrow_exception(change.error());
    } catch (const CrossfadePreferenceFailure &failure) {
        QVERIFY(failure.attempted());
        QVERIFY(failure.cause());
    }
}

void TestPlaybackSettings::everyFailedWriteRestoresTheStoredValue()
{
    Prefs prefs;
    CrossfadeController crossfade(*prefs.store, std::nullopt);
    test::await(crossfade.setEnabled(true));   // stored: true
    // The stored true disappears with the file, so from here on the value to restore is false for
    // both writes.
    prefs.block();
    CrossfadeController blocked(*prefs.store, std::nullopt);
    // Each write is the newest when it fails: each restores what is stored.
    TaskProbe<> on(blocked.setEnabled(true));
    QTRY_VERIFY(on.done());
    QVERIFY(on.failed());
    QVERIFY(!blocked.enabled().value());
    // This write asks for the value already shown. It must still be attempted and reported as
    // failed, and the switch stays at false.
    TaskProbe<> first(blocked.setEnabled(false));
    QTRY_VERIFY(first.done());
    QVERIFY(first.failed());
    QVERIFY(!blocked.enabled().value());
}

void TestPlaybackSettings::capacityIsAppliedThenStored()
{
    CacheFixture fx(cacheCapacityBytes(CacheCapacity::gib2));
    Prefs prefs;
    // The controller gets a plain pointer while the fixture keeps ownership. The lambda captures
    // fx by reference, so fx is declared before the controller and outlives it.
    CacheCapacityController capacity(*prefs.store, [&]() -> Task<TrackCacheManager *> { co_return fx.cache.get(); });
    QList<CacheCapacityState> seen;
    QObject::connect(&capacity.state(), &ValueNotifierBase::changed, [&] { seen << capacity.state().value(); });
    test::await(capacity.setCapacity(CacheCapacity::mib512));
    QCOMPARE(fx.cache->maxBytes(), cacheCapacityBytes(CacheCapacity::mib512));
    QCOMPARE(prefs.store->string(kCacheCapacityKey), std::optional(QStringLiteral("512mib")));
    // Two notifications are expected: the new capacity appears with applying set, then the same
    // capacity with applying cleared once the work is over.
    QCOMPARE(seen, (QList<CacheCapacityState>{{CacheCapacity::mib512, true, std::nullopt},
                                              {CacheCapacity::mib512, false, std::nullopt}}));
}

void TestPlaybackSettings::aCacheThatCannotOpenKeepsThePreviousCapacity()
{
    Prefs prefs;
    CacheCapacityController capacity(*prefs.store, []() -> Task<TrackCacheManager *> {
        throw std::runtime_error("cache folder unavailable");
        // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
        // would leave the call itself instead of arriving through the task.
        co_return nullptr;
    });
    // The await returns normally although the cache failed, because the controller reports the
    // problem in its state and does not throw.
    test::await(capacity.setCapacity(CacheCapacity::gib5));
    QCOMPARE(capacity.state().value().capacity, CacheCapacity::gib2);
    QVERIFY(capacity.state().value().error);
    QVERIFY(!capacity.state().value().applying);
    QVERIFY(!prefs.store->contains(kCacheCapacityKey));
}

void TestPlaybackSettings::aRefusedWriteKeepsTheNewLimit()
{
    CacheFixture fx(cacheCapacityBytes(CacheCapacity::gib2));
    Prefs prefs;
    prefs.block();
    CacheCapacityController capacity(*prefs.store, [&]() -> Task<TrackCacheManager *> { co_return fx.cache.get(); });
    test::await(capacity.setCapacity(CacheCapacity::gib1));
    // The cache is resized before the preference is written, so the refused write comes when the
    // limit is already in force. The state keeps 1 GiB to match the running cache.
    QCOMPARE(fx.cache->maxBytes(), cacheCapacityBytes(CacheCapacity::gib1));
    QCOMPARE(capacity.state().value().capacity, CacheCapacity::gib1);
    QVERIFY(capacity.state().value().error);
    // The next successful change clears the error.
    Prefs working;
    CacheCapacityController again(*working.store, [&]() -> Task<TrackCacheManager *> { co_return fx.cache.get(); });
    test::await(again.setCapacity(CacheCapacity::gib1));
    QVERIFY(!again.state().value().error);
}

// The new limit takes effect, then evicting down to it fails (the cache index cannot be written):
// the cache runs with the new limit, so it is kept and stored, and the error is shown.
void TestPlaybackSettings::aResizeFailingAfterTheNewLimitKeepsAndStoresIt()
{
    CacheFixture fx(cacheCapacityBytes(CacheCapacity::gib2));
    // 600 MiB of cached audio, as a sparse file: over the new limit without using the disk.
    const QString staged = fx.cache->fileFor(QStringLiteral("big")) + u".download";
    {
        QFile file(staged);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(600) << 20));
    }
    test::await(fx.cache->promote(QStringLiteral("big"), contentKeyOf(QStringLiteral("big")),
                                  QStringLiteral("audio/flac"), staged, PromoteOptions(false)));
    // 600 MiB is 629,145,600 bytes: it fits under 2 GiB but exceeds 512 MiB (536,870,912), so the
    // resize below has to evict.
    QCOMPARE(fx.cache->totalBytes(), qint64(600) << 20);

    Prefs prefs;
    // An older value is stored first, so finding "512mib" at the end proves a write took place.
    prefs.store->setString(kCacheCapacityKey, QStringLiteral("2gib"));
    CacheCapacityController capacity(*prefs.store, [&]() -> Task<TrackCacheManager *> { co_return fx.cache.get(); });
    // The block comes after promote(), which needs a working index, and before the resize that
    // should fail.
    blockWithFolder(fx.cacheDir + u"/index.json.tmp");
    test::await(capacity.setCapacity(CacheCapacity::mib512));
    // Unblocked before the checks, since a failing QCOMPARE returns from the test at once and
    // would skip this line.
    unblock(fx.cacheDir + u"/index.json.tmp");

    QCOMPARE(fx.cache->maxBytes(), cacheCapacityBytes(CacheCapacity::mib512));
    QCOMPARE(capacity.state().value().capacity, CacheCapacity::mib512);
    QVERIFY(!capacity.state().value().applying);
    QVERIFY(capacity.state().value().error);
    QCOMPARE(prefs.store->string(kCacheCapacityKey), std::optional(QStringLiteral("512mib")));
}

QAVI_TEST_GUILESS_MAIN(TestPlaybackSettings)
#include "tst_playback_settings.moc"
