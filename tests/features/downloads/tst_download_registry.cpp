/*
 * Checks how the download registry keeps its records in a JSON file: what it writes, what it
 * accepts on reading, and what remains after a failed write or a clear. RegistryFixture gives each
 * test a temporary folder, and open() hands out a registry that has already loaded it. A test
 * changes records through one registry, then looks at the raw file or opens a second registry on
 * the same folder, so that a value must survive the disk and not just memory. The file holds the
 * oldest record first while all() lists the newest first, so expected orders are reversed between
 * the two.
 */
#include "features/downloads/data/download_registry.h"
#include "core/storage/file_error.h"
#include "features/player/data/cache/cache_test_fixture.h"
#include "support/test_main.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

struct RegistryFixture {
    // Must come before folder, whose initial value is a path inside it. The directory and its
    // contents are deleted with the fixture.
    QTemporaryDir dir;
    QString folder = dir.filePath(QStringLiteral("downloads"));

    // Each call builds a new registry that reads the disk again, so a second open() in a test acts
    // as a restart.
    std::shared_ptr<DownloadRegistry> open() const
    {
        auto registry = DownloadRegistry::create(folder);
        await(registry->load());
        return registry;
    }
    QString file() const { return folder + u"/downloads.json"; }
    void writeDownloads(const QByteArray &text) const
    {
        // The folder is not there yet when a test writes the file before opening a registry.
        QDir().mkpath(folder);
        writeFile(file(), text);
    }
    QJsonArray storedRecords() const { return QJsonDocument::fromJson(readFile(file())).object()[u"downloads"].toArray(); }
};

DownloadedTrack record(const QString &id, DownloadStatus status = DownloadStatus::done)
{
    DownloadedTrack track;
    track.id = id;
    track.title = u"Title " + id;
    track.status = status;
    return track;
}

QStringList idsOf(const QList<DownloadedTrack> &records)
{
    QStringList ids;
    for (const auto &each : records)
        ids << each.id;
    return ids;
}

} // namespace

class TstDownloadRegistry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recordCopiesAndProgress()
    {
        DownloadedTrack failed = record(u"a"_qs, DownloadStatus::failed);
        failed.failureReason = DownloadFailureReason::deviceStorageFull;
        DownloadedTrack::Changes progress;
        progress.bytes = 200;
        progress.receivedBytes = 50;
        // The change carries no status, so the record stays failed and keeps its reason. Progress
        // is 50 / 200 = 0.25.
        QCOMPARE(failed.copyWith(progress).failureReason, DownloadFailureReason::deviceStorageFull);
        QCOMPARE(failed.copyWith(progress).progress(), 0.25);
        DownloadedTrack::Changes retry;
        retry.status = DownloadStatus::downloading;
        retry.failureReason = DownloadFailureReason::other;
        // Leaving the failed status drops the reason, even though this change set one itself.
        QCOMPARE(failed.copyWith(retry).failureReason, std::nullopt);

        DownloadedTrack over = record(u"b"_qs, DownloadStatus::downloading);
        // With no total size there is no fraction to give, so the result is absent and not zero.
        QCOMPARE(over.progress(), std::nullopt);
        over.bytes = 10;
        over.receivedBytes = 30;
        // 30 of 10 bytes would be 3.0; progress is capped at 1.0.
        QCOMPARE(over.progress(), 1.0);
        // A finished record counts as complete even without any sizes.
        QCOMPARE(record(u"c"_qs).progress(), 1.0);
    }

    void storedFormAndReadingRules()
    {
        RegistryFixture fx;
        fx.writeDownloads("{\"downloads\":["
            "{\"id\":\"no-status\",\"title\":\"T\",\"cover\":\"disco\",\"bytes\":12.9},"
            "{\"id\":\"dl\",\"status\":\"downloading\",\"cover\":\"spa\",\"bytes\":40},"
            "{\"id\":\"dup\",\"title\":\"first\"},"
            "{\"id\":\"rel\",\"artworkUrl\":\"/covers/1.png\",\"durationMs\":250,\"channelId\":\"ch\"},"
            "{\"id\":\"dup\",\"title\":\"second\"}]}");
        auto registry = fx.open();
        // The file order read backwards. The second "dup" replaces the first in its place, ahead
        // of "rel", and does not move to the end.
        QCOMPARE(idsOf(registry->all()), (QStringList{u"rel"_qs, u"dup"_qs, u"dl"_qs, u"no-status"_qs}));

        const auto noStatus = *registry->get(u"no-status"_qs);
        // A missing status is read as done, the unknown cover "disco" becomes night, and 12.9
        // bytes are cut to 12. A done record also counts its full size as received.
        QCOMPARE(noStatus.status, DownloadStatus::done);
        QCOMPARE(noStatus.cover, CoverGradient::night);
        QCOMPARE(noStatus.bytes, 12);
        QCOMPARE(noStatus.receivedBytes, 12);
        QCOMPARE(noStatus.artist, QString());
        const auto dl = *registry->get(u"dl"_qs);
        QCOMPARE(dl.status, DownloadStatus::downloading);
        QCOMPARE(dl.cover, CoverGradient::spa);
        // Unlike a done record, one still downloading comes back with nothing received, although
        // its size of 40 is known.
        QCOMPARE(dl.receivedBytes, 0);
        QCOMPARE(registry->get(u"dup"_qs)->title, u"second"_qs);
        QCOMPARE(registry->get(u"rel"_qs)->duration, Duration(250ms));

        // Written in full on the next change: relative artwork dropped, zero duration omitted,
        // sub-millisecond durations truncated.
        DownloadedTrack quarter = record(u"quarter"_qs);
        quarter.duration = 250500us;
        quarter.artworkUrl = u"https://img.example/q.png"_qs;
        quarter.bytes = 7;
        await(registry->upsert(quarter));
        DownloadedTrack tiny = record(u"tiny"_qs);
        tiny.duration = 400us;
        await(registry->upsert(tiny));

        const QJsonArray stored = fx.storedRecords();
        // The four records that were loaded, with "dup" counted once, and the two added here.
        QCOMPARE(stored.size(), 6);
        QCOMPARE(stored[0].toObject().keys().size(), 7);  // nothing optional for "no-status"
        // Positions follow the file, oldest first: no-status, dl, dup, rel, quarter, tiny.
        const QJsonObject rel = stored[3].toObject();
        QCOMPARE(rel[u"id"].toString(), u"rel"_qs);
        QVERIFY(!rel.contains(u"artworkUrl"));
        QCOMPARE(rel[u"channelId"].toString(), u"ch"_qs);
        const QJsonObject q = stored[4].toObject();
        QCOMPARE(q[u"durationMs"].toInteger(), 250);
        QCOMPARE(q[u"artworkUrl"].toString(), u"https://img.example/q.png"_qs);
        QCOMPARE(stored[5].toObject()[u"durationMs"].toInteger(), 0);
        // Compares raw bytes because the order of the members is part of the stored form. It is
        // not alphabetical, and QJsonObject sorts its keys, so a check on the parsed object would
        // not notice a change of order.
        QVERIFY(readFile(fx.file()).startsWith(
                 QByteArray("{\"downloads\":[{\"id\":\"no-status\",\"title\":\"T\",\"artist\":\"\",\"playlistName\":\"\",\"cover\":\"night\",\"status\":\"done\",\"bytes\":12},")
                ));

        // A restart reads back what was written.
        auto again = fx.open();
        QCOMPARE(idsOf(again->all()), idsOf(registry->all()));
        DownloadedTrack readBack = quarter;
        readBack.duration = 250ms;  // whole milliseconds
        // Set to the size because a done record reads back as fully received.
        readBack.receivedBytes = 7;
        QCOMPARE(again->get(u"quarter"_qs), readBack);
        QCOMPARE(again->get(u"rel"_qs)->artworkUrl, std::nullopt);
    }

    // Stored numbers are bounded before any conversion: out of [0, 2^53] they count as absent
    // (no signed overflow in milliseconds to microseconds, no negative sizes).
    void storedNumbersAreBounded_data()
    {
        QTest::addColumn<QByteArray>("members");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("durationMs");
        QTest::newRow("huge durationMs") << QByteArray("\"durationMs\":9223372036854775807") << 0ll << 0ll;
        QTest::newRow("durationMs above int64") << QByteArray("\"durationMs\":18446744073709551615") << 0ll << 0ll;
        QTest::newRow("durationMs vast float") << QByteArray("\"durationMs\":1e300") << 0ll << 0ll;
        // 2^53 + 1 has no exact double and would round down to the allowed 2^53, so this row
        // passes only if the number is read as an integer.
        QTest::newRow("durationMs just past 2^53") << QByteArray("\"durationMs\":9007199254740993") << 0ll << 0ll;
        QTest::newRow("negative durationMs") << QByteArray("\"durationMs\":-5") << 0ll << 0ll;
        // The bound itself is still accepted. In microseconds it is 9007199254740992000, which
        // fits below the 64-bit maximum of 9223372036854775807.
        QTest::newRow("durationMs 2^53") << QByteArray("\"durationMs\":9007199254740992") << 0ll
                                          << 9007199254740992ll;
        QTest::newRow("negative bytes") << QByteArray("\"bytes\":-1000000000") << 0ll << 0ll;
        // 9.2e18 would fit in a qint64, so it is the 2^53 bound that rejects it and not the type.
        QTest::newRow("huge bytes") << QByteArray("\"bytes\":9.2e18") << 0ll << 0ll;
        QTest::newRow("ordinary") << QByteArray("\"bytes\":4096,\"durationMs\":215000") << 4096ll << 215000ll;
    }
    void storedNumbersAreBounded()
    {
        QFETCH(QByteArray, members);
        QFETCH(qint64, bytes);
        QFETCH(qint64, durationMs);
        const auto records = decodeDownloadsDocument(QByteArray("{\"downloads\":[{\"id\":\"a\"," + members + "}]}"));
        QVERIFY(records);
        // A number out of range is ignored by itself and its record stays, whereas a member of the
        // wrong type makes the whole file count as unreadable.
        QCOMPARE(records->size(), 1);
        QCOMPARE(records->first().bytes, bytes);
        QCOMPARE(records->first().duration, Duration(std::chrono::milliseconds(durationMs)));
        // What is written reads back the same.
        QVERIFY(decodeDownloadsDocument(encodeDownloadsDocument(*records)) == records);
    }

    void unreadableFileStartsEmpty_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("records");
        QTest::newRow("malformed") << QByteArray("{\"downloads\":[") << 0;
        // One bad record discards the entire file: "a" is valid here and is still not loaded.
        QTest::newRow("record without id") << QByteArray("{\"downloads\":[{\"id\":\"a\"},{\"title\":\"x\"}]}") << 0;
        QTest::newRow("member of wrong type") << QByteArray("{\"downloads\":[{\"id\":\"a\",\"title\":5}]}") << 0;
        QTest::newRow("downloads not a list") << QByteArray("{\"downloads\":{\"id\":\"a\"}}") << 0;
        QTest::newRow("not an object") << QByteArray("[1,2]") << 0;
        QTest::newRow("downloads null") << QByteArray("{\"downloads\":null}") << 0;
        QTest::newRow("downloads absent") << QByteArray("{}") << 0;
        // The control row, showing that a valid file is not emptied as well.
        QTest::newRow("readable") << QByteArray("{\"downloads\":[{\"id\":\"a\"}]}") << 1;
    }

    void unreadableFileStartsEmpty()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, records);
        RegistryFixture fx;
        fx.writeDownloads(text);
        auto registry = fx.open();
        QCOMPARE(registry->size(), records);
        await(registry->upsert(record(u"new"_qs)));
        // The next write replaces whatever was in the file: an unreadable one then holds 0 + 1
        // records, the readable one 1 + 1 = 2.
        QCOMPARE(fx.storedRecords().size(), records + 1);
    }

    void replacedRecordKeepsItsPlaceAndRemoveWritesOnlyChanges()
    {
        RegistryFixture fx;
        auto registry = fx.open();
        // Opening alone writes nothing, and neither does removing an id that is not there.
        QVERIFY(!QFile::exists(fx.file()));
        await(registry->remove(u"none"_qs));
        QVERIFY(!QFile::exists(fx.file()));

        await(registry->upsert(record(u"a"_qs)));
        await(registry->upsert(record(u"b"_qs)));
        DownloadedTrack renamed = record(u"a"_qs);
        renamed.title = u"again"_qs;
        await(registry->upsert(renamed));
        // "a" keeps its older place after being replaced; had it moved to the end of the file, it
        // would be listed first.
        QCOMPARE(idsOf(registry->all()), (QStringList{u"b"_qs, u"a"_qs}));
        await(registry->remove(u"b"_qs));
        QCOMPARE(fx.open()->all(), QList<DownloadedTrack>{renamed});
        // Writes go through this temporary name, and a finished write must not leave it behind.
        QVERIFY(!QFile::exists(fx.file() + u".tmp"));
    }

    void failedWriteSurfacesAndLaterWritesCarryTheChange()
    {
        RegistryFixture fx;
        auto registry = fx.open();
        blockWithFolder(fx.file());
        QVERIFY_THROWS_EXCEPTION(FileErrorException, await(registry->upsert(record(u"a"_qs))));
        // The change stays in memory although writing it failed.
        QVERIFY(registry->get(u"a"_qs));
        unblock(fx.file());
        await(registry->upsert(record(u"b"_qs)));
        // Every write stores the full list, so writing "b" also brings "a" to disk.
        QCOMPARE(idsOf(fx.open()->all()), (QStringList{u"b"_qs, u"a"_qs}));
    }

    void fullDiskFailsTheWrite()
    {
        // A Linux device on which each write fails as if the disk were full.
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full here");
        RegistryFixture fx;
        auto registry = fx.open();
        // The registry writes to this temporary name first, so the link sends its bytes to the
        // full device. open() has to come before, as the link needs an existing folder.
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), fx.file() + u".tmp"));
        try {
            await(registry->upsert(record(u"a"_qs)));
            // QFAIL returns from the test and does not throw, so the handler below cannot swallow
            // it.
            QFAIL("the write succeeded");
        } catch (const FileErrorException &error) {
            QVERIFY(error.error().isStorageFull());
        }
    }

    void clearSnapshotAndDurations()
    {
        RegistryFixture fx;
        auto registry = fx.open();
        // Neither file exists: still fine.
        await(registry->clear());
        QCOMPARE(await(registry->snapshot()), (DownloadRegistrySnapshot{{}, false, false}));

        await(registry->upsert(record(u"done"_qs)));
        await(registry->upsert(record(u"dl"_qs, DownloadStatus::downloading)));
        // A duration is filled in for finished records only, and a zero duration is refused; both
        // cases return nothing.
        QCOMPARE(await(registry->fillMissingDuration(u"dl"_qs, 5s)), std::nullopt);
        QCOMPARE(await(registry->fillMissingDuration(u"done"_qs, 0s)), std::nullopt);
        const auto filled = await(registry->fillMissingDuration(u"done"_qs, 5s));
        QVERIFY(filled);
        QCOMPARE(filled->duration, Duration(5s));
        // The 5 s already stored are not overwritten by a later value.
        QCOMPARE(await(registry->fillMissingDuration(u"done"_qs, 9s)), std::nullopt);
        QCOMPARE(fx.open()->get(u"done"_qs)->duration, Duration(5s));

        // Placed by hand so that clear() has both files to remove.
        writeFile(fx.file() + u".tmp", "left over");
        const auto before = await(registry->snapshot());
        QCOMPARE(idsOf(before.records), (QStringList{u"dl"_qs, u"done"_qs}));
        QVERIFY(before.fileExists && before.tmpFileExists);
        await(registry->clear());
        QCOMPARE(await(registry->snapshot()), (DownloadRegistrySnapshot{{}, false, false}));
        // Cleared for good: loading again reads nothing.
        await(registry->load());
        QCOMPARE(registry->size(), 0);
    }
};

QAVI_TEST_GUILESS_MAIN(TstDownloadRegistry)
#include "tst_download_registry.moc"
