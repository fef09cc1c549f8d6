/*
 * Exercises the storage of output routing bindings in numbered generation files with a checksum:
 * first the encoding and decoding of one file, then a repository that works in a real temporary
 * directory. A save may repeat the current generation with equal content or move forward, and it
 * leaves the two newest files. A load reports absent, loaded or recovery required, and in the last
 * case saves are refused until recover has written a new generation. Some tests open a second
 * repository on the same directory, so that the answer has to come from disk.
 */
#include "features/playback_host/domain/checksum_envelope.h"
#include "features/playback_host/host_test_support.h"
#include "features/playback_host/routing/output_routing_binding_file.h"
#include "features/playback_host/routing/output_routing_binding_repository.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace qavi;

namespace {

// Takes the device first and the endpoint second, in the order in which describe prints them:
// binding("a", "C") becomes a@C.
OutputBinding binding(const char *device, const char *endpoint)
{
    return {PlaybackHostDeviceId::parse(QString::fromLatin1(device)), EndpointId::parse(QString::fromLatin1(endpoint))};
}

// The default binding is a@A, so expected texts such as "loaded 7 a@A" come from calls that pass
// just a generation.
OutputRoutingSnapshot snapshotOf(std::int64_t generation, std::vector<OutputBinding> bindings = {binding("a", "A")})
{
    return OutputRoutingSnapshot(generation, std::move(bindings));
}

// A file with a correct digest around any payload.
QByteArray fileOf(const char *payload)
{
    // A typing mistake in a test payload stops the whole run here. Otherwise the broken text could
    // be refused by the decoder and pass for the refusal that the row expects.
    const auto json = parseJson(QByteArray(payload));
    if (!json)
        qFatal("bad payload %s", payload);
    // The digest matches the payload, so the decoder gets past the checksum and the row reaches
    // the check of the payload it is meant for.
    return host::checksumEnvelopeText(*json);
}

// Turns the result of a load into one line, so that a single comparison covers its kind,
// generation and bindings. Examples are "absent", "loaded 3 a@C" and "recovery required 2 a@A".
QString describe(const OutputRoutingBindingLoad &load)
{
    if (std::holds_alternative<OutputRoutingBindingsAbsent>(load))
        return QStringLiteral("absent");
    QString text;
    std::optional<OutputRoutingSnapshot> snapshot;
    if (const auto *loaded = std::get_if<OutputRoutingBindingsLoaded>(&load)) {
        text = QStringLiteral("loaded");
        snapshot = loaded->snapshot;
    } else {
        text = QStringLiteral("recovery required");
        // Two of the three outcomes are ruled out by now, so std::get finds the recovery
        // alternative. Its fallback may be empty, and then there is no generation to print.
        snapshot = std::get<OutputRoutingBindingsRecoveryRequired>(load).fallback;
        if (!snapshot)
            return text + u" without fallback";
    }
    text += u' ' + QString::number(snapshot->generation());
    for (const auto &b : snapshot->bindings())
        text += u' ' + b.deviceId.text() + u'@' + b.endpointId.text();
    return text;
}

// The inode number tells whether a file was replaced: writing a new file and renaming it over the
// old one gives another inode even when the bytes are equal. A result of 0 means that stat failed.
ino_t inodeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Waits for the save inside the callback, so a refusal that is delivered through the task is
// caught as well as one thrown by the call itself.
QString saveFailure(OutputRoutingBindingRepository &repository, OutputRoutingSnapshot snapshot)
{
    return test::refusalOf([&] { test::await(repository.save(std::move(snapshot))); });
}

} // namespace

// Each test gets a temporary directory of its own where it needs files, so no generation carries
// over from one test to another.
class TestOutputRoutingBindingRepository : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Covers one file without a repository. The expected text is either "ok" with the decoded
    // content or the refusal, whose wording shows which check stopped the file.
    void readingAFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("expectedGeneration");
        QTest::addColumn<QString>("expected");
        // The bindings are given as b, a, but the rows that succeed expect a, b: their order does
        // not survive the trip through a file.
        const QByteArray good = encodeOutputRoutingBindingFile(snapshotOf(4, {binding("b", "B"), binding("a", "A")}));
        // Fixes the order of the columns in one place and converts the expected text. A generation
        // of -1 stands for "none expected", as the column cannot hold an empty value.
        const auto row = [](const char *name, const QByteArray &text, qint64 generation, const char *expected) {
            QTest::newRow(name) << text << generation << QString::fromUtf8(expected);
        };
        row("as written", good, 4, "ok 4 a@A b@B");
        row("without an expected generation", good, -1, "ok 4 a@A b@B");
        // Still valid JSON with the same content, but a single added byte is enough for a refusal.
        // The file has to match byte for byte.
        row("trailing newline", good + "\n", 4, "format: output routing checksum is invalid");
        // The search text "sha256":" with its quotes and colon is 10 characters long, so the
        // digest starts 10 after the match. A SHA-256 digest takes 64 hexadecimal digits.
        const QByteArray digest = good.mid(good.indexOf("\"sha256\":\"") + 10, 64);
        // Works on a copy, because replace changes the array in place and later rows still need
        // the good text.
        row("upper-case digest", QByteArray(good).replace(digest, digest.toUpper()), 4,
            "format: output routing checksum is invalid");
        // The result is well formed and names a valid endpoint, so nothing but the digest can
        // reveal the change.
        row("payload edited", QByteArray(good).replace("\"B\"", "\"C\""), 4, "format: output routing checksum is invalid");
        row("not JSON", good.left(10), 4, "format: output routing checksum is invalid");
        row("number digest", R"({"payload":{},"sha256":5})", 4, "format: output routing checksum is invalid");
        // The digest "x" is wrong too, but the message is about the fields: the shape of the
        // envelope is checked before its checksum.
        row("third envelope member", R"({"payload":{},"sha256":"x","z":1})", 4,
            "format: output_routing_envelope has unexpected or missing fields");
        row("list payload", R"({"payload":[],"sha256":"x"})", 4, "format: output_routing_envelope.payload must be an object");
        // The file is consistent in itself and has a correct digest. It is refused because the
        // caller expected generation 4, which for a stored file comes from its name.
        row("file 4 holding generation 5", fileOf(R"({"schema_version":1,"generation":5,"bindings":[]})"), 4,
            "format: output routing payload is invalid");
        // Passes no expected generation, so the refusal must come from the negative number itself
        // and not from a mismatch.
        row("negative generation", fileOf(R"({"schema_version":1,"generation":-1,"bindings":[]})"), -1,
            "format: output routing payload is invalid");
        row("bindings not a list", fileOf(R"({"schema_version":1,"generation":4,"bindings":{}})"), 4,
            "format: output routing payload is invalid");
        // A schema above the known one is reported apart from damage, as its own kind of error.
        row("schema 2", fileOf(R"({"schema_version":2,"generation":4,"bindings":[]})"), 4, "newer schema");
        // Has neither a generation nor bindings, yet the answer is still "newer schema". The
        // version is judged before the other members, since a later schema may have a different
        // shape.
        row("schema 2 of another shape", fileOf(R"({"schema_version":2,"outputs":{}})"), 4, "newer schema");
        row("schema 0", fileOf(R"({"schema_version":0,"generation":4,"bindings":[]})"), 4,
            "format: output routing schema version is unsupported");
        // The text "1" is not converted to a number. It counts as an invalid version, while the
        // number 0 above is an unsupported one.
        row("text schema", fileOf(R"({"schema_version":"1","generation":4,"bindings":[]})"), 4,
            "format: output routing schema version is invalid");
        row("extra payload member", fileOf(R"({"schema_version":1,"generation":4,"bindings":[],"x":0})"), 4,
            "format: output_routing_payload has unexpected or missing fields");
        row("extra binding member",
            fileOf(R"({"schema_version":1,"generation":4,"bindings":[{"device_id":"a","endpoint_id":"A","x":0}]})"), 4,
            "format: output_routing_binding has unexpected or missing fields");
        row("number endpoint", fileOf(R"({"schema_version":1,"generation":4,"bindings":[{"device_id":"a","endpoint_id":1}]})"),
            4, "format: output routing binding fields are invalid");
        // A binding must name a specific endpoint. One that means the system default could lead to
        // another output later, so it is refused while reading.
        row("default endpoint",
            fileOf(R"({"schema_version":1,"generation":4,"bindings":[{"device_id":"a","endpoint_id":"Default"}]})"), 4,
            "format: default or automatic endpoint is not allowed");
        // The leading space is not trimmed; the identifier as a whole is refused.
        row("blank device",
            fileOf(R"({"schema_version":1,"generation":4,"bindings":[{"device_id":" a","endpoint_id":"A"}]})"), 4,
            "format: invalid device identifier");
        // Exclusive works in both directions: a device has one endpoint, and an endpoint serves
        // one device. This row breaks the first half and the next row the second.
        row("one device twice",
            fileOf(R"({"schema_version":1,"generation":4,"bindings":[{"device_id":"a","endpoint_id":"A"},{"device_id":"a","endpoint_id":"B"}]})"),
            4, "format: output routing bindings are not exclusive");
        row("one endpoint twice",
            fileOf(R"({"schema_version":1,"generation":4,"bindings":[{"device_id":"a","endpoint_id":"A"},{"device_id":"b","endpoint_id":"A"}]})"),
            4, "format: output routing bindings are not exclusive");
    }
    void readingAFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, expectedGeneration);
        QFETCH(QString, expected);
        std::optional<OutputRoutingSnapshot> snapshot;
        // The snapshot is filled inside the callback, so it stays empty when decoding throws. That
        // is how the code below tells success from refusal.
        QString outcome = test::refusalOf([&] {
            snapshot.emplace(decodeOutputRoutingBindingFile(
                text, expectedGeneration < 0 ? std::nullopt : std::optional<std::int64_t>(expectedGeneration)));
        });
        // This refusal has the prefix "other:" and not "format:", so callers can tell it from a
        // damaged file. The table uses a shorter name for it.
        if (outcome == u"other: output routing schema version is newer")
            outcome = QStringLiteral("newer schema");
        // A decoded snapshot replaces whatever text refusalOf returned, so the success rows do not
        // depend on what it gives when nothing is thrown.
        if (snapshot) {
            outcome = u"ok " + QString::number(snapshot->generation());
            for (const auto &b : snapshot->bindings())
                outcome += u' ' + b.deviceId.text() + u'@' + b.endpointId.text();
        }
        QCOMPARE(outcome, expected);
    }

    // The same bindings have to give the same bytes whatever order they came in, because stored
    // files are compared by content. Here b, a goes in and a, b comes out, with the member names
    // in alphabetical order.
    void theWriterWritesCanonicalText()
    {
        const QByteArray text = encodeOutputRoutingBindingFile(snapshotOf(3, {binding("b", "B"), binding("a", "A")}));
        const auto envelope = host::verifyChecksumEnvelope(text);
        QCOMPARE(toCompactJson(envelope.payload),
                 QByteArray(R"({"bindings":[{"device_id":"a","endpoint_id":"A"},{"device_id":"b","endpoint_id":"B"}],"generation":3,"schema_version":1})"));
    }

    // Saves 1, 2 and 3 in turn, after which file 1 must be gone. The folder does not exist at
    // first: loading from it counts as absent, and the first save creates it.
    void savesKeepTheTwoNewestGenerations()
    {
        QTemporaryDir dir;
        OutputRoutingBindingRepository repository(dir.filePath(QStringLiteral("routing")));
        QCOMPARE(describe(test::await(repository.load())), QStringLiteral("absent"));
        // Generation 3 alone uses endpoint C, so "a@C" in the loaded text proves that the newest
        // file was read and not the one kept beside it.
        for (int generation = 1; generation <= 3; ++generation)
            test::await(repository.save(snapshotOf(generation, {binding("a", generation == 3 ? "C" : "A")})));
        QCOMPARE(test::filesBelow(dir.path()), (QStringList{QStringLiteral("routing/output-routing-bindings.2.json"),
                                                            QStringLiteral("routing/output-routing-bindings.3.json")}));
        // Masks the permissions down to the read bit for other users, which has to be clear on the
        // folder that the repository created.
        QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("routing"))).permissions() & QFile::ReadOther, QFile::Permissions());
        QCOMPARE(describe(test::await(repository.load())), QStringLiteral("loaded 3 a@C"));
        // A new object has no state from the saves above, so it must find the newest generation by
        // looking at the files.
        OutputRoutingBindingRepository reopened(dir.filePath(QStringLiteral("routing")));
        QCOMPARE(describe(test::await(reopened.load())), QStringLiteral("loaded 3 a@C"));
    }

    // Repeating a save is harmless, but a generation number must never stand for two different
    // contents. Numbers below the current one are refused as well.
    void aGenerationIsWrittenOnceAndNeverWithOtherContent()
    {
        QTemporaryDir dir;
        OutputRoutingBindingRepository repository(dir.path());
        test::await(repository.save(snapshotOf(3)));
        const QString file = repository.generationFile(3);
        const ino_t written = inodeOf(file);
        // Saving equal content again succeeds without touching the file, which the unchanged inode
        // shows. Equal bytes alone would not rule out a rewrite.
        test::await(repository.save(snapshotOf(3)));
        QCOMPARE(inodeOf(file), written);
        QCOMPARE(saveFailure(repository, snapshotOf(3, {binding("a", "B")})),
                 QStringLiteral("state: routing binding generation already has different content"));
        QCOMPARE(saveFailure(repository, snapshotOf(2)),
                 QStringLiteral("state: routing binding generation cannot move backwards"));

        // A file of a higher generation that this repository did not write is compared, not replaced.
        const QString other = repository.generationFile(5);
        test::writeRaw(other, encodeOutputRoutingBindingFile(snapshotOf(5)));
        // The repository last wrote 3, so 5 would be a normal step forward. The refusal shows that
        // it looks at the file already there before writing.
        QCOMPARE(saveFailure(repository, snapshotOf(5, {binding("a", "B")})),
                 QStringLiteral("state: routing binding generation already has different content"));
        QCOMPARE(test::contentOf(other), encodeOutputRoutingBindingFile(snapshotOf(5)));
        const ino_t existing = inodeOf(other);
        // With equal content the file found on disk is accepted as it is, and the load below then
        // reports it as the current generation.
        test::await(repository.save(snapshotOf(5)));
        QCOMPARE(inodeOf(other), existing);
        QCOMPARE(describe(test::await(repository.load())), QStringLiteral("loaded 5 a@A"));
    }

    // First two devices share an endpoint, then one device has two endpoints. Both are refused as
    // a bad argument, and the empty directory shows that the check comes before any writing.
    void aSnapshotMustBeExclusive()
    {
        QTemporaryDir dir;
        OutputRoutingBindingRepository repository(dir.path());
        QCOMPARE(saveFailure(repository, snapshotOf(1, {binding("a", "A"), binding("b", "A")})),
                 QStringLiteral("argument(snapshot): bindings must be exclusive"));
        QCOMPARE(saveFailure(repository, snapshotOf(1, {binding("a", "A"), binding("a", "B")})),
                 QStringLiteral("argument(snapshot): bindings must be exclusive"));
        QCOMPARE(test::filesBelow(dir.path()), QStringList());
    }

    // Files are matched by the number in their name and not by its spelling, so 007 is newer than
    // 6 and loads as generation 7.
    void leadingZerosNameTheSameGeneration()
    {
        QTemporaryDir dir;
        test::writeRaw(dir.filePath(QStringLiteral("output-routing-bindings.007.json")),
                       encodeOutputRoutingBindingFile(snapshotOf(7)));
        test::writeRaw(dir.filePath(QStringLiteral("output-routing-bindings.6.json")),
                       encodeOutputRoutingBindingFile(snapshotOf(6)));
        // The name contains 9, the highest number here, but the suffix keeps it from counting as a
        // generation. If it counted, 7 would not be the newest file and saving 8 would be a step
        // back.
        test::writeRaw(dir.filePath(QStringLiteral("output-routing-bindings.9.json.tmp.1767225600000000")), "partial");
        test::writeRaw(dir.filePath(QStringLiteral("output-routing-bindings.x.json")), "other");
        OutputRoutingBindingRepository repository(dir.path());
        QCOMPARE(describe(test::await(repository.load())), QStringLiteral("loaded 7 a@A"));
        // With 8 written, the two newest are 8 and 7, so 6 is deleted.
        test::await(repository.save(snapshotOf(8)));
        // The retention counts 007 as generation 7; what does not match the pattern is left alone.
        QCOMPARE(test::filesBelow(dir.path()),
                 (QStringList{QStringLiteral("output-routing-bindings.007.json"),
                              QStringLiteral("output-routing-bindings.8.json"),
                              QStringLiteral("output-routing-bindings.9.json.tmp.1767225600000000"),
                              QStringLiteral("output-routing-bindings.x.json")}));
    }

    // The legacy name has no number, so the generation can come just from the content, which is 12
    // here.
    void aLoneLegacyFileLoadsAndTheFirstSaveDeletesIt()
    {
        QTemporaryDir dir;
        OutputRoutingBindingRepository repository(dir.path());
        test::writeRaw(repository.legacyFile(), encodeOutputRoutingBindingFile(snapshotOf(12, {binding("a", "L")})));
        QCOMPARE(describe(test::await(repository.load())), QStringLiteral("loaded 12 a@L"));
        // The generation in the legacy file counts for the order of saves too: 11 is below 12 and
        // is refused, while 13 is accepted.
        QCOMPARE(saveFailure(repository, snapshotOf(11)),
                 QStringLiteral("state: routing binding generation cannot move backwards"));
        test::await(repository.save(snapshotOf(13)));
        QCOMPARE(test::filesBelow(dir.path()), QStringList{QStringLiteral("output-routing-bindings.13.json")});
    }

    // Something at the legacy file's place that cannot be deleted (a folder): every save still
    // succeeds once its generation is written, keeps only the two newest generations, and the
    // leftover goes with the first save after it became deletable.
    void aSaveSucceedsOnceItsGenerationIsWritten()
    {
        QTemporaryDir dir;
        OutputRoutingBindingRepository repository(dir.path());
        test::await(repository.save(snapshotOf(1, {binding("a", "A")})));
        QVERIFY(QDir().mkpath(repository.legacyFile()));
        // A folder with something in it cannot be removed by a plain delete, so the cleanup after
        // each of the following saves fails at this path.
        test::writeRaw(repository.legacyFile() + u"/kept", "x");

        test::await(repository.save(snapshotOf(2, {binding("a", "B")})));
        test::await(repository.save(snapshotOf(3, {binding("a", "C")})));
        // Repeats the current generation with equal content while the leftover is still in place;
        // this has to succeed as well.
        test::await(repository.save(snapshotOf(3, {binding("a", "C")})));
        QCOMPARE(saveFailure(repository, snapshotOf(3, {binding("a", "D")})),
                 QStringLiteral("state: routing binding generation already has different content"));
        // The temporary repository lives until the end of the full expression, which is long
        // enough for the awaited load. It has to read from disk what the earlier saves left.
        QCOMPARE(describe(test::await(OutputRoutingBindingRepository(dir.path()).load())), QStringLiteral("loaded 3 a@C"));
        // Generation 1 is gone although the legacy path could not be cleared, so one failed
        // deletion does not hold up the other.
        QCOMPARE(test::filesBelow(dir.path()),
                 (QStringList{QStringLiteral("output-routing-bindings.2.json"), QStringLiteral("output-routing-bindings.3.json"),
                              QStringLiteral("output-routing-bindings.json/kept")}));

        // Swaps the folder for an ordinary file that can be deleted. The next save repeats
        // generation 3 and has nothing new to write, yet it must still clear the leftover.
        QVERIFY(QDir(repository.legacyFile()).removeRecursively());
        test::writeRaw(repository.legacyFile(), "old");
        test::await(repository.save(snapshotOf(3, {binding("a", "C")})));
        QCOMPARE(test::filesBelow(dir.path()),
                 (QStringList{QStringLiteral("output-routing-bindings.2.json"), QStringLiteral("output-routing-bindings.3.json")}));
    }

    // The legacy file has the higher generation, 12 against 2, but it loses: as soon as a numbered
    // file exists, the legacy content is not considered.
    void aLegacyFileBesideGenerationFilesIsNotRead()
    {
        QTemporaryDir dir;
        OutputRoutingBindingRepository repository(dir.path());
        test::writeRaw(repository.legacyFile(), encodeOutputRoutingBindingFile(snapshotOf(12)));
        test::writeRaw(repository.generationFile(2), encodeOutputRoutingBindingFile(snapshotOf(2, {binding("a", "B")})));
        QCOMPARE(describe(test::await(repository.load())), QStringLiteral("loaded 2 a@B"));
    }

    // Each row lists the files at the start, the result of the load, the generation that recovery
    // writes and the files that remain after it. The recovered generation is one above the highest
    // number in use, readable or not.
    void recoveryCases_data()
    {
        QTest::addColumn<QStringList>("files");      // "<name>=<content>": good:<generation> writes a valid file
        QTest::addColumn<QString>("loaded");
        QTest::addColumn<qint64>("recoveredGeneration");
        QTest::addColumn<QStringList>("afterRecovery");
        // The fallback is 2, but recovery writes 4 and not 3, because the damaged file already
        // occupies that number and is left in place.
        QTest::newRow("newest damaged, older readable")
            << QStringList{QStringLiteral("output-routing-bindings.2.json=good:2"),
                           QStringLiteral("output-routing-bindings.3.json=damaged")}
            << QStringLiteral("recovery required 2 a@A") << qint64(4)
            << QStringList{QStringLiteral("output-routing-bindings.2.json"), QStringLiteral("output-routing-bindings.3.json"),
                           QStringLiteral("output-routing-bindings.4.json")};
        // The search for a fallback passes over both damaged files down to 1. The new number
        // follows the highest one, 5, and the gap between 2 and 5 is not filled.
        QTest::newRow("two newest damaged")
            << QStringList{QStringLiteral("output-routing-bindings.1.json=good:1"),
                           QStringLiteral("output-routing-bindings.2.json=damaged"),
                           QStringLiteral("output-routing-bindings.5.json=damaged")}
            << QStringLiteral("recovery required 1 a@A") << qint64(6)
            << QStringList{QStringLiteral("output-routing-bindings.1.json"), QStringLiteral("output-routing-bindings.2.json"),
                           QStringLiteral("output-routing-bindings.5.json"), QStringLiteral("output-routing-bindings.6.json")};
        // A file of a newer schema leads to recovery just as damage does, and it is not
        // overwritten or deleted by recover.
        QTest::newRow("newest of a newer schema")
            << QStringList{QStringLiteral("output-routing-bindings.2.json=good:2"),
                           QStringLiteral("output-routing-bindings.3.json=newer")}
            << QStringLiteral("recovery required 2 a@A") << qint64(4)
            << QStringList{QStringLiteral("output-routing-bindings.2.json"), QStringLiteral("output-routing-bindings.3.json"),
                           QStringLiteral("output-routing-bindings.4.json")};
        // Without any readable file, recovery still succeeds and writes a generation that has no
        // bindings.
        QTest::newRow("nothing readable")
            << QStringList{QStringLiteral("output-routing-bindings.3.json=damaged")}
            << QStringLiteral("recovery required without fallback") << qint64(4)
            << QStringList{QStringLiteral("output-routing-bindings.3.json"), QStringLiteral("output-routing-bindings.4.json")};
        // File 2 is intact and has a correct digest, but its content says generation 1. A fallback
        // must pass the same check of name against content as the newest file.
        QTest::newRow("an older file holding the wrong generation is no fallback")
            << QStringList{QStringLiteral("output-routing-bindings.2.json=good:1"),
                           QStringLiteral("output-routing-bindings.3.json=damaged")}
            << QStringLiteral("recovery required without fallback") << qint64(4)
            << QStringList{QStringLiteral("output-routing-bindings.2.json"), QStringLiteral("output-routing-bindings.3.json"),
                           QStringLiteral("output-routing-bindings.4.json")};
        // With no numbered file the count starts at 1. The damaged legacy file does not survive
        // the recovery, unlike damaged generation files.
        QTest::newRow("a damaged legacy file")
            << QStringList{QStringLiteral("output-routing-bindings.json=damaged")}
            << QStringLiteral("recovery required without fallback") << qint64(1)
            << QStringList{QStringLiteral("output-routing-bindings.1.json")};
    }
    // Takes one directory through its whole course: load, refused save, recovery, reopening, and
    // the later saves that push out the unreadable files.
    void recoveryCases()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, loaded);
        QFETCH(qint64, recoveredGeneration);
        QFETCH(QStringList, afterRecovery);
        QTemporaryDir dir;
        for (const QString &entry : std::as_const(files)) {
            // Splits at the first equals sign: an entry ending in "2.json=good:2" gives the file
            // name and "good:2". For the good files, mid(5) then skips "good:" and leaves the
            // number.
            const QString name = entry.section(u'=', 0, 0);
            const QString content = entry.section(u'=', 1);
            // JSON that breaks off in the middle is the default, so the word "damaged" needs no
            // branch of its own.
            QByteArray bytes = "{\"payload\":{\"schema_version\":1";
            if (content.startsWith(u"good:"))
                bytes = encodeOutputRoutingBindingFile(snapshotOf(content.mid(5).toLongLong()));
            else if (content == u"newer")
                bytes = fileOf(R"({"schema_version":2,"generation":3,"bindings":[],"zones":[]})");
            test::writeRaw(dir.filePath(name), bytes);
        }
        OutputRoutingBindingRepository repository(dir.path());
        QCOMPARE(describe(test::await(repository.load())), loaded);
        // Generation 9 is above every number in the rows, so the order of generations cannot be
        // the reason. The refusal comes from the pending recovery alone.
        QCOMPARE(saveFailure(repository, snapshotOf(9)), QStringLiteral("state: routing bindings require explicit recovery"));

        // Good files use the default binding, so a recovered fallback reads a@A. Without a
        // fallback the bindings are empty and nothing follows the generation number.
        const QString fallback = loaded.startsWith(u"recovery required without") ? QString() : QStringLiteral(" a@A");
        const auto recovered = test::await(repository.recover());
        QCOMPARE(recovered.generation(), recoveredGeneration);
        // The unreadable generation files are still present at this point; recovery adds a file
        // and does not apply the limit of two.
        QCOMPARE(test::filesBelow(dir.path()), afterRecovery);
        QCOMPARE(describe(test::await(repository.load())), QString(u"loaded " + QString::number(recoveredGeneration) + fallback));
        OutputRoutingBindingRepository reopened(dir.path());
        QCOMPARE(describe(test::await(reopened.load())), QString(u"loaded " + QString::number(recoveredGeneration) + fallback));
        // The newest file is readable now, so the older damaged ones no longer matter, and a
        // second recovery is refused even on a freshly opened repository.
        QCOMPARE(test::refusalOf([&] { test::await(reopened.recover()); }),
                 QStringLiteral("state: routing bindings do not require recovery"));

        // Later saves let the unreadable files go once they are no longer among the two newest.
        test::await(reopened.save(snapshotOf(recoveredGeneration + 1)));
        // After a recovery to 4, the saves write 5 and 6, and these two must be all that is left,
        // whatever the directory held before.
        test::await(reopened.save(snapshotOf(recoveredGeneration + 2)));
        QCOMPARE(test::filesBelow(dir.path()),
                 (QStringList{u"output-routing-bindings." + QString::number(recoveredGeneration + 1) + u".json",
                              u"output-routing-bindings." + QString::number(recoveredGeneration + 2) + u".json"}));
    }

    // An empty directory is a valid state and not a damaged one, so recover has nothing to do and
    // says so.
    void recoveryIsRefusedWhenNothingNeedsIt()
    {
        QTemporaryDir dir;
        OutputRoutingBindingRepository repository(dir.path());
        QCOMPARE(test::refusalOf([&] { test::await(repository.recover()); }),
                 QStringLiteral("state: routing bindings do not require recovery"));
        test::await(repository.save(snapshotOf(0, {}))); // generation 0, nothing bound: nothing to write
        QCOMPARE(test::filesBelow(dir.path()), QStringList());
        // Generation 0 stands for "nothing bound", even with no file on disk. The same number with
        // a@A is therefore different content and is refused.
        QCOMPARE(saveFailure(repository, snapshotOf(0)),
                 QStringLiteral("state: routing binding generation already has different content"));
    }

    // Removes numbered files and the legacy file, but leaves a file in the same folder whose name
    // does not belong to the repository.
    void removeAllForgetsEverything()
    {
        QTemporaryDir dir;
        OutputRoutingBindingRepository repository(dir.path());
        test::await(repository.save(snapshotOf(1)));
        test::await(repository.save(snapshotOf(2)));
        test::writeRaw(repository.legacyFile(), "old");
        test::writeRaw(dir.filePath(QStringLiteral("unrelated.json")), "keep");
        test::await(repository.removeAll());
        QCOMPARE(test::filesBelow(dir.path()), QStringList{QStringLiteral("unrelated.json")});
        QCOMPARE(describe(test::await(repository.load())), QStringLiteral("absent"));
        // Generation 1 is below the 2 that this object saved earlier, so it would be refused as a
        // step back if removeAll had cleared the files but not the remembered state.
        test::await(repository.save(snapshotOf(1))); // allowed again from the start
    }

    // A file that cannot be opened is reported as a file error and not as a need for recovery,
    // since its content may be intact. The same object has to try again on the next load.
    void aFailedLoadIsNotRemembered()
    {
        // The superuser can open a file whatever its mode bits say, so the failure that this test
        // needs would not occur.
        if (::geteuid() == 0)
            QSKIP("permissions do not bind the superuser");
        QTemporaryDir dir;
        OutputRoutingBindingRepository repository(dir.path());
        test::writeRaw(repository.generationFile(1), encodeOutputRoutingBindingFile(snapshotOf(1)));
        QVERIFY(::chmod(QFile::encodeName(repository.generationFile(1)).constData(), 0) == 0);
        QVERIFY(test::refusalOf([&] { test::await(repository.load()); }).startsWith(u"file: open failed"));
        // Gives the owner access again. The content was never changed, so the load that follows
        // must succeed without any recovery.
        QVERIFY(::chmod(QFile::encodeName(repository.generationFile(1)).constData(), 0600) == 0);
        QCOMPARE(describe(test::await(repository.load())), QStringLiteral("loaded 1 a@A"));
    }

    // Starts four operations before waiting for any of them. The outcomes fit just one order: the
    // conflicting save needs generation 1 to be in place, and the load must see generation 2.
    void operationsRunInCallOrder()
    {
        QTemporaryDir dir;
        OutputRoutingBindingRepository repository(dir.path());
        auto first = repository.save(snapshotOf(1));
        auto refused = repository.save(snapshotOf(1, {binding("a", "B")}));
        auto second = repository.save(snapshotOf(2));
        auto loaded = repository.load();
        test::await(std::move(first));
        // The refusal arrives through the task of the save that caused it. The save and the load
        // queued behind it still run and succeed.
        QCOMPARE(test::refusalOf([&] { test::await(std::move(refused)); }),
                 QStringLiteral("state: routing binding generation already has different content"));
        test::await(std::move(second));
        QCOMPARE(describe(test::await(std::move(loaded))), QStringLiteral("loaded 2 a@A"));
    }
};

// The .moc include below belongs after the class, because the generated code refers to its full
// definition.
QAVI_TEST_GUILESS_MAIN(TestOutputRoutingBindingRepository)
#include "tst_output_routing_binding_repository.moc"
