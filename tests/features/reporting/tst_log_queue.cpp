/*
 * Checks the outbox queue, which keeps numbered entries in a JSON file, and the uploader that
 * sends them and removes what the service acknowledged. A queue is created for a path and loaded
 * once before use; appending, acknowledging, reseeding, clearing and claiming then change the
 * entries in memory and write the whole state to the file. Tests therefore compare both the queue
 * and the file. A queue without a usable file has to be reseeded: its entries are renumbered above
 * the number the service last acknowledged. The uploader tests pass in their own send function,
 * whose result stands for that number.
 */
#include "core/storage/atomic_file.h"
#include "features/reporting/data/log_queue.h"
#include "features/reporting/data/log_uploader.h"
#include "features/reporting/data/reporting_wire.h"
#include "features/reporting/reporting_test_support.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

using namespace qavi;
using test::readFile;
using test::writeFile;

namespace {

// The number makes payloads distinguishable, so a test can tell which entry is which after
// renumbering.
Json payloadOf(int n)
{
    Json payload = Json::object();
    payload["n"] = n;
    return payload;
}

std::vector<std::int64_t> seqsOf(const std::vector<QueuedLog> &entries)
{
    std::vector<std::int64_t> seqs;
    for (const auto &entry : entries)
        seqs.push_back(entry.seq);
    return seqs;
}

// A file that cannot be parsed, or is missing and so reads as empty, gives a lastSeq of -1. No
// test expects that number, so a comparison of the contents fails with a message instead of
// reading an empty optional.
OutboxContents fileContents(const QString &path, const char *key = "plays")
{
    return parseOutboxFile(readFile(path), key).value_or(OutboxContents{-1, {}});
}

// The pipe the killed child reports through: written once the temporary file is complete.
int g_readyPipe = -1;

// Installed as the hook that runs before the rename. It tells the parent that the temporary file
// is complete, then stays there. The hook is a plain function that receives just the path, so the
// pipe has to reach it through a global.
void stopBeforeRename(const QString &)
{
    const char ready = 'r';
    (void)!::write(g_readyPipe, &ready, 1);
    // pause() returns after a handled signal; the loop keeps the process here until it is killed.
    for (;;)
        ::pause();
}

} // namespace

class TestLogQueue : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_files = 0;

    // Counts up on each call, so tests and data rows share the temporary directory but not a file.
    // Keep the result in a variable when the same path is needed twice. The file name shows up in
    // the uploader's error records, which one test checks.
    QString freshPath() { return m_dir.filePath(QStringLiteral("outbox/%1/play_log.json").arg(++m_files)); }

private Q_SLOTS:
    // For rows marked unreadable the last two columns are placeholders: the test stops before it
    // compares them.
    void parsesOutboxFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<qint64>("lastSeq");
        QTest::addColumn<QList<qint64>>("seqs");

        QTest::newRow("entries") << QByteArray(R"({"lastSeq":3,"plays":[{"seq":2,"payload":{"a":1}},{"seq":3,"payload":{}}]})")
                                 << true << qint64(3) << QList<qint64>{2, 3};
        // The part after the point is cut off, not rounded: 3.9 becomes 3 and 2.5 becomes 2.
        QTest::newRow("fractions keep their integer part")
            << QByteArray(R"({"lastSeq":3.9,"plays":[{"seq":2.5,"payload":{}}]})") << true << qint64(3) << QList<qint64>{2};
        // Missing and null members mean the same: number 0 and no entries.
        QTest::newRow("missing members") << QByteArray("{}") << true << qint64(0) << QList<qint64>{};
        QTest::newRow("null members") << QByteArray(R"({"lastSeq":null,"plays":null})") << true << qint64(0)
                                      << QList<qint64>{};
        // The foreign entry has no payload and would make the file unreadable under its own key,
        // so this also shows that other keys are not examined.
        QTest::newRow("other outboxes' key ignored")
            << QByteArray(R"({"lastSeq":7,"downloads":[{"seq":1}]})") << true << qint64(7) << QList<qint64>{};
        // This number is 2^53 + 1, which a double cannot hold; reading it through a double would
        // give a neighbour.
        QTest::newRow("64-bit numbers exact") << QByteArray(R"({"lastSeq":9007199254740993,"plays":[]})") << true
                                              << qint64(9007199254740993LL) << QList<qint64>{};
        QTest::newRow("not JSON") << QByteArray(R"({"lastSeq":3,"plays":[)") << false << qint64(0) << QList<qint64>{};
        QTest::newRow("empty file") << QByteArray() << false << qint64(0) << QList<qint64>{};
        QTest::newRow("not an object") << QByteArray("[]") << false << qint64(0) << QList<qint64>{};
        QTest::newRow("lastSeq text") << QByteArray(R"({"lastSeq":"3"})") << false << qint64(0) << QList<qint64>{};
        // A number out of range makes the file unreadable instead of being clamped to the largest
        // one.
        QTest::newRow("lastSeq beyond 64 bits") << QByteArray(R"({"lastSeq":1e30})") << false << qint64(0)
                                                << QList<qint64>{};
        QTest::newRow("entries not an array") << QByteArray(R"({"plays":{}})") << false << qint64(0) << QList<qint64>{};
        QTest::newRow("entry not an object") << QByteArray(R"({"plays":[1]})") << false << qint64(0) << QList<qint64>{};
        // One bad entry spoils the whole file: entry 1 is fine, yet it is not kept.
        QTest::newRow("entry without payload")
            << QByteArray(R"({"lastSeq":2,"plays":[{"seq":1,"payload":{}},{"seq":2}]})") << false << qint64(0)
            << QList<qint64>{};
        QTest::newRow("payload not an object") << QByteArray(R"({"plays":[{"seq":1,"payload":[]}]})") << false
                                               << qint64(0) << QList<qint64>{};
        QTest::newRow("entry without seq") << QByteArray(R"({"plays":[{"payload":{}}]})") << false << qint64(0)
                                           << QList<qint64>{};
        QTest::newRow("seq as text") << QByteArray(R"({"plays":[{"seq":"1","payload":{}}]})") << false << qint64(0)
                                     << QList<qint64>{};
        // An ordinary literal, because a raw string would not turn \xff into a byte. That byte
        // cannot occur in valid UTF-8.
        QTest::newRow("bad UTF-8") << QByteArray("{\"lastSeq\":1,\"plays\":[{\"seq\":1,\"payload\":{\"t\":\"\xff\"}}]}")
                                   << false << qint64(0) << QList<qint64>{};
        QTest::newRow("trailing comma") << QByteArray(R"({"lastSeq":1,})") << false << qint64(0) << QList<qint64>{};
        QTest::newRow("device id") << QByteArray(R"({"lastSeq":2,"deviceId":"dev-1","plays":[{"seq":2,"payload":{}}]})")
                                   << true << qint64(2) << QList<qint64>{2};
        // A null device id counts as no device id, whereas a number in its place makes the file
        // unreadable.
        QTest::newRow("device id null") << QByteArray(R"({"lastSeq":2,"deviceId":null})") << true << qint64(2)
                                        << QList<qint64>{};
        QTest::newRow("device id not text") << QByteArray(R"({"lastSeq":2,"deviceId":7})") << false << qint64(0)
                                            << QList<qint64>{};
    }

    void parsesOutboxFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, readable);
        QFETCH(qint64, lastSeq);
        QFETCH(QList<qint64>, seqs);
        const auto contents = parseOutboxFile(bytes, "plays");
        QCOMPARE(contents.has_value(), readable);
        if (!contents)
            return;
        QCOMPARE(contents->lastSeq, lastSeq);
        const auto read = seqsOf(contents->entries);
        // Copied element by element, since std::int64_t and qint64 may be different types of the
        // same width.
        QCOMPARE(QList<qint64>(read.begin(), read.end()), seqs);
        // What is written reads back the same.
        QCOMPARE(parseOutboxFile(encodeOutboxFile(*contents, "plays"), "plays"), contents);
    }

    void writesLastSeqThenTheEntries()
    {
        const OutboxContents contents{5, {QueuedLog{4, payloadOf(1)}, QueuedLog{5, payloadOf(2)}}};
        // Compares exact bytes, so the order of the members and the absence of spaces count too.
        // With no device id set, that member is left out instead of being written as null.
        QCOMPARE(encodeOutboxFile(contents, "clientLogs"),
                 QByteArray(R"({"lastSeq":5,"clientLogs":[{"seq":4,"payload":{"n":1}},{"seq":5,"payload":{"n":2}}]})"));
    }

    void writesTheDeviceIdAfterLastSeq()
    {
        const OutboxContents contents{3, {QueuedLog{3, payloadOf(1)}}, std::string("dev-1")};
        QCOMPARE(encodeOutboxFile(contents, "plays"),
                 QByteArray(R"({"lastSeq":3,"deviceId":"dev-1","plays":[{"seq":3,"payload":{"n":1}}]})"));
        QCOMPARE(parseOutboxFile(encodeOutboxFile(contents, "plays"), "plays"), std::optional(contents));
    }

    // A file whose numbering is used up cannot take another entry: it counts as damaged.
    void aFileWithNoNumberLeftIsDamaged_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("lastSeq at the top") << QByteArray(R"({"lastSeq":9223372036854775807,"plays":[]})");
        // Here lastSeq is the lowest 64-bit number, written with a fraction and still in range.
        // The entry alone uses up the numbering, so looking at lastSeq would not be enough.
        QTest::newRow("an entry at the top")
            << QByteArray(R"({"lastSeq":-9223372036854775808.0,"plays":[{"seq":9223372036854775807,"payload":{}}]})");
    }
    void aFileWithNoNumberLeftIsDamaged()
    {
        QFETCH(QByteArray, bytes);
        const QString path = freshPath();
        // The test writes the file before the queue is loaded, so it has to create the folder
        // itself.
        QVERIFY(ensurePrivateDirectory(QFileInfo(path).absolutePath()) == std::nullopt);
        QVERIFY(writeFile(path, bytes));
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        // The outcome is the same as for a lost file: no entries, a reseed needed and numbering
        // from 1, so new entries can still be taken.
        QVERIFY(queue->needsReseed());
        QCOMPARE(queue->lastSeq(), 0);
        QVERIFY(queue->pending().empty());
        QCOMPARE(test::await(queue->append(payloadOf(1))).seq, 1);
    }

    // The acknowledged number comes from the service; numbers past the top are refused, not wrapped.
    void numberingNeverPassesTheLargestNumber()
    {
        constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
        const QString path = freshPath();
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        test::await(queue->append(payloadOf(1)));
        test::await(queue->append(payloadOf(2)));
        // Two entries above kTop - 1 would need kTop and kTop + 1, and the second does not exist.
        // The call has to fail before it renumbers the first.
        QCOMPARE(test::failureOf<OutboxNumberingError>(queue->reseedFrom(kTop - 1)),
                 QStringLiteral("the outbox has no sequence number left for its entries"));
        // Nothing changed: still waiting for a reseed, the entries as they were.
        QVERIFY(queue->needsReseed());
        QCOMPARE(seqsOf(queue->pending()), (std::vector<std::int64_t>{1, 2}));
        QCOMPARE(queue->lastSeq(), 2);

        // One lower, and both entries just fit, taking the last two numbers.
        test::await(queue->reseedFrom(kTop - 2));
        QCOMPARE(seqsOf(queue->pending()), (std::vector<std::int64_t>{kTop - 1, kTop}));
        QCOMPARE(queue->lastSeq(), kTop);
        // A refused append must not leave its entry behind, unlike one whose write fails: the size
        // stays at 2.
        QCOMPARE(test::failureOf<OutboxNumberingError>(queue->append(payloadOf(3))),
                 QStringLiteral("the outbox has no sequence number left for its entries"));
        QCOMPARE(queue->size(), std::size_t(2));
        QCOMPARE(queue->lastSeq(), kTop);
        // Acknowledging near the top works as anywhere.
        test::await(queue->ackThrough(kTop));
        QVERIFY(queue->pending().empty());
    }

    // The outbox folder stays across pairings: what another device queued is not this one's.
    void claimingDiscardsTheEntriesOfAnotherDevice()
    {
        const QString path = freshPath();
        QVERIFY(ensurePrivateDirectory(QFileInfo(path).absolutePath()) == std::nullopt);
        QVERIFY(writeFile(path, R"({"lastSeq":8,"deviceId":"dev-old","plays":[{"seq":7,"payload":{}},{"seq":8,"payload":{}}]})"));
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        QCOMPARE(queue->deviceId(), std::optional<QString>(QStringLiteral("dev-old")));
        // The result is the number of entries discarded, here 7 and 8.
        QCOMPARE(test::await(queue->claimFor(QStringLiteral("dev-new"))), std::size_t(2));
        QVERIFY(queue->pending().empty());
        // Numbered against the new device's acknowledgements, as after a lost file.
        QVERIFY(queue->needsReseed());
        QCOMPARE(queue->lastSeq(), 0);
        // A claim that changes the owner writes at once, so the old device's entries are gone from
        // the file before anything is appended.
        QCOMPARE(readFile(path), QByteArray(R"({"lastSeq":0,"deviceId":"dev-new","plays":[]})"));
        // Claimed again by the same device: nothing more goes.
        test::await(queue->append(payloadOf(1)));
        QCOMPARE(test::await(queue->claimFor(QStringLiteral("dev-new"))), std::size_t(0));
        QCOMPARE(queue->size(), std::size_t(1));
    }

    void aFileThatNamesNoDeviceBelongsToTheClaimingOne()
    {
        const QString path = freshPath();
        QVERIFY(ensurePrivateDirectory(QFileInfo(path).absolutePath()) == std::nullopt);
        const QByteArray before = R"({"lastSeq":8,"plays":[{"seq":8,"payload":{}}]})";
        QVERIFY(writeFile(path, before));
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        QCOMPARE(queue->deviceId(), std::nullopt);
        QCOMPARE(test::await(queue->claimFor(QStringLiteral("dev-1"))), std::size_t(0));
        QCOMPARE(readFile(path), before);   // nothing written for the claim alone
        QVERIFY(!queue->needsReseed());
        // The stored numbering goes on after 8, and this first write is also what puts the device
        // id into the file.
        QCOMPARE(test::await(queue->append(payloadOf(1))).seq, 9);
        QCOMPARE(fileContents(path).deviceId, std::optional<std::string>("dev-1"));
        QCOMPARE(fileContents(path).entries.size(), std::size_t(2));
    }

    // Loading creates the folder but no file. A missing file is not an error: the queue counts as
    // loaded, and it just cannot know which numbers were used before.
    void missingFileStartsEmptyAndNeedsReseed()
    {
        const QString path = freshPath();
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        QVERIFY(queue->isLoaded());
        QVERIFY(queue->needsReseed());
        QCOMPARE(queue->lastSeq(), 0);
        QVERIFY(queue->pending().empty());
        // The folder is there for the first write; the file is not written by a load.
        QVERIFY(QFileInfo(QFileInfo(path).absolutePath()).isDir());
        QVERIFY(!QFile::exists(path));
    }

    void unreadableFileStartsEmptyAndIsReplacedAtTheFirstWrite_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Cut off in the middle of an entry, as a write that stopped halfway would leave it.
        QTest::newRow("not JSON") << QByteArray("{\"lastSeq\":4,\"plays\":[{\"seq\":4,\"pay");
        QTest::newRow("entry without payload") << QByteArray(R"({"lastSeq":4,"plays":[{"seq":4}]})");
    }

    void unreadableFileStartsEmptyAndIsReplacedAtTheFirstWrite()
    {
        QFETCH(QByteArray, bytes);
        const QString path = freshPath();
        QVERIFY(ensurePrivateDirectory(QFileInfo(path).absolutePath()) == std::nullopt);
        QVERIFY(writeFile(path, bytes));
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        QVERIFY(queue->needsReseed());
        QCOMPARE(queue->lastSeq(), 0);
        QVERIFY(queue->pending().empty());
        // Loading leaves the damaged bytes alone; the append below is what replaces them.
        QCOMPARE(readFile(path), bytes);

        const auto entry = test::await(queue->append(payloadOf(1)));
        QCOMPARE(entry.seq, 1);
        QCOMPARE(fileContents(path), (OutboxContents{1, {QueuedLog{1, payloadOf(1)}}}));
    }

    void loadingTwiceReadsOnce()
    {
        const QString path = freshPath();
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        test::await(queue->append(payloadOf(1)));
        // Changes the file behind the queue's back. A second read would find it damaged and lose
        // the entry in memory.
        QVERIFY(writeFile(path, "garbage"));
        queue->load();
        QCOMPARE(queue->size(), std::size_t(1));
        QVERIFY(queue->needsReseed());
    }

    void aNumberGivenOutIsNeverGivenAgain()
    {
        // "lastSeq" behind its own entries (written by hand or by an older build).
        const QString path = freshPath();
        QVERIFY(ensurePrivateDirectory(QFileInfo(path).absolutePath()) == std::nullopt);
        QVERIFY(writeFile(path, R"({"lastSeq":2,"plays":[{"seq":6,"payload":{}}]})"));
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        QVERIFY(!queue->needsReseed());
        // Numbering goes on from the highest number found anywhere in the file: 6 in the entry
        // beats 2 in lastSeq, so the next is 7. Going by lastSeq alone would give 3, below an
        // entry still waiting.
        QCOMPARE(test::await(queue->append(payloadOf(1))).seq, 7);
    }

    // A full queue makes room by giving up its oldest entry. With room for 5, eight appends drop
    // 1, 2 and 3 and leave 4 to 8. The numbers are not reused and lastSeq still reaches 8.
    void capacityDropsTheOldest()
    {
        const QString path = freshPath();
        auto queue = LogQueue::create(path, "plays", std::size_t(5));
        queue->load();
        for (int i = 1; i <= 5; ++i)
            test::await(queue->append(payloadOf(i)));
        QCOMPARE(queue->droppedCount(), 0);
        test::await(queue->append(payloadOf(6)));
        QCOMPARE(queue->droppedCount(), 1);
        test::await(queue->append(payloadOf(7)));
        test::await(queue->append(payloadOf(8)));
        QCOMPARE(queue->droppedCount(), 3);
        QCOMPARE(seqsOf(queue->pending()), (std::vector<std::int64_t>{4, 5, 6, 7, 8}));
        QCOMPARE(seqsOf(fileContents(path).entries), (std::vector<std::int64_t>{4, 5, 6, 7, 8}));
        QCOMPARE(fileContents(path).lastSeq, 8);
    }

    void acknowledgingWritesOnlyWhenSomethingLeaves()
    {
        const QString path = freshPath();
        QVERIFY(ensurePrivateDirectory(QFileInfo(path).absolutePath()) == std::nullopt);
        const QByteArray stored = R"({"lastSeq":7,"plays":[{"seq":5,"payload":{}},{"seq":6,"payload":{}},{"seq":7,"payload":{}}]})";
        QVERIFY(writeFile(path, stored));
        test::HeldOutboxWriter writer;
        // The capacity is passed as std::nullopt just to reach the writer argument. With hold
        // unset, this writer passes each write on to the real one and counts it.
        auto queue = LogQueue::create(path, "plays", std::nullopt, writer.writer());
        queue->load();
        QVERIFY(!queue->needsReseed());

        // The lowest entry is 5, so acknowledging through 4 removes nothing, and the file must
        // keep its exact bytes.
        test::await(queue->ackThrough(4));
        QCOMPARE(writer.started, 0);
        QCOMPARE(queue->size(), std::size_t(3));
        QCOMPARE(readFile(path), stored);

        // The acknowledged number is included: 5 itself leaves, while 6 and 7 stay.
        test::await(queue->ackThrough(5));
        QCOMPARE(writer.started, 1);
        QCOMPARE(seqsOf(fileContents(path).entries), (std::vector<std::int64_t>{6, 7}));

        // A reseed only when one is needed.
        test::await(queue->reseedFrom(100));
        QCOMPARE(writer.started, 1);
        QCOMPARE(seqsOf(queue->pending()), (std::vector<std::int64_t>{6, 7}));
    }

    void clearingWritesOnlyWhenThereWasSomething()
    {
        const QString path = freshPath();
        test::HeldOutboxWriter writer;
        auto queue = LogQueue::create(path, "plays", std::nullopt, writer.writer());
        queue->load();
        test::await(queue->clear());
        QCOMPARE(writer.started, 0);
        test::await(queue->append(payloadOf(1)));
        test::await(queue->append(payloadOf(2)));
        test::await(queue->clear());
        // Two appends and one clear; clearing the empty queue before them wrote nothing.
        QCOMPARE(writer.started, 3);
        // Clearing removes the entries but keeps lastSeq, so the next append gets 3 and not 1.
        QCOMPARE(readFile(path), QByteArray(R"({"lastSeq":2,"plays":[]})"));
        QCOMPARE(test::await(queue->append(payloadOf(3))).seq, 3);
    }

    void reseedRenumbersAboveTheAcknowledgedNumber()
    {
        const QString path = freshPath();
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        test::await(queue->append(payloadOf(1)));
        test::await(queue->append(payloadOf(2)));
        // Entries keep their order and take the numbers right above the acknowledged one: 1 and 2
        // become 41 and 42. The result is written to the file too.
        test::await(queue->reseedFrom(40));
        QVERIFY(!queue->needsReseed());
        QCOMPARE(queue->lastSeq(), 42);
        QCOMPARE(fileContents(path), (OutboxContents{42, {QueuedLog{41, payloadOf(1)}, QueuedLog{42, payloadOf(2)}}}));

        auto empty = LogQueue::create(freshPath(), "plays");
        empty->load();
        // With no entries to renumber, the acknowledged number itself becomes lastSeq, so the next
        // entry gets 18.
        test::await(empty->reseedFrom(17));
        QCOMPARE(empty->lastSeq(), 17);
        QCOMPARE(test::await(empty->append(payloadOf(1))).seq, 18);
    }

    void writesOfOneOutboxNeverInterleave()
    {
        const QString path = freshPath();
        test::HeldOutboxWriter writer;
        auto queue = LogQueue::create(path, "plays", std::nullopt, writer.writer());
        queue->load();
        // From here on each write stops before it touches the file, until the test releases it.
        writer.hold = true;

        // An append, an acknowledgement of it and another append, all before the first write ends.
        std::optional<QueuedLog> first;
        // The lambda needs a name: a coroutine lambda reaches its captures through the lambda
        // object, and a temporary one would be gone by the time the write is released.
        auto appendFirst = [&]() -> Task<> { first = co_await queue->append(payloadOf(1)); };
        auto a = appendFirst();
        // The entry is in the queue as soon as append() runs, so it can be acknowledged while its
        // own write is still held.
        auto b = queue->ackThrough(1);
        std::optional<QueuedLog> second;
        auto appendSecond = [&]() -> Task<> { second = co_await queue->append(payloadOf(2)); };
        auto c = appendSecond();

        // One write at a time: the next starts only when the one before has ended.
        QCOMPARE(writer.started, 1);
        writer.releaseOne();
        // Releasing resumes the waiting coroutine directly, so the effects can be checked on the
        // next line without running an event loop.
        QCOMPARE(writer.finished, 1);
        QVERIFY(first.has_value());
        QCOMPARE(writer.started, 2);
        writer.releaseOne();
        QCOMPARE(writer.started, 3);
        // The third write has started but not ended: append() hands over its entry only after that
        // entry is on disk.
        QVERIFY(!second.has_value());
        writer.releaseOne();
        QCOMPARE(writer.finished, 3);
        QVERIFY(second.has_value());

        // Each write carried the state right after its own change; the last one remains.
        QCOMPARE(writer.startedBytes.at(0), QByteArray(R"({"lastSeq":1,"plays":[{"seq":1,"payload":{"n":1}}]})"));
        // The second append had been called before this write began, yet its entry is absent here.
        // The bytes belong to the moment of the change, not to the moment of writing.
        QCOMPARE(writer.startedBytes.at(1), QByteArray(R"({"lastSeq":1,"plays":[]})"));
        QCOMPARE(readFile(path), QByteArray(R"({"lastSeq":2,"plays":[{"seq":2,"payload":{"n":2}}]})"));
        test::await(queue->whenWritesIdle());
    }

    void aFailedWriteReachesTheCallerAndTheNextWriteCarriesTheChange()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("reporting"));
        const QString path = folder + u"/play_log.json";
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        // A folder where the temporary file should go makes the write fail.
        QVERIFY(QDir().mkpath(path + u".tmp"));
        // The inner folder keeps the blocking one non-empty, so a plain removal cannot clear the
        // way.
        QVERIFY(QDir(path + u".tmp").mkpath(QStringLiteral("x")));
        QVERIFY(test::failureOf<FileErrorException>(queue->append(payloadOf(1))).contains(u"failed"));
        // The entry stays in memory although its write failed. The caller gets the exception, but
        // repeating the append would queue the payload a second time.
        QCOMPARE(queue->size(), std::size_t(1));
        QVERIFY(QDir(path + u".tmp").removeRecursively());
        test::await(queue->append(payloadOf(2)));
        // A write carries the whole state, so the second append also saves the first entry.
        QCOMPARE(seqsOf(fileContents(path).entries), (std::vector<std::int64_t>{1, 2}));
    }

    // A child process appends and is killed between completing the temporary file and renaming it,
    // the moment when both states are on disk. The outbox must still hold the old state afterwards
    // and be usable.
    void aProcessKilledBeforeTheRenameLeavesTheOldContent()
    {
        const QString path = freshPath();
        {
            auto queue = LogQueue::create(path, "plays");
            queue->load();
            test::await(queue->append(payloadOf(1)));
        }
        const QByteArray before = readFile(path);
        QVERIFY(!before.isEmpty());

        int fds[2];
        // Created before the fork, so parent and child each hold both ends; each then closes the
        // one it does not use.
        QVERIFY(::pipe(fds) == 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            g_readyPipe = fds[1];
            // Set in the child alone. After the fork the parent has its own memory, so its later
            // writes rename as usual.
            testing::setBeforeRenameHook(&stopBeforeRename);
            auto queue = LogQueue::create(path, "plays");
            queue->load();
            // Runs into the hook before it returns. If it did return, the exit below would end the
            // child without a signal, which the status checks would notice.
            auto write = queue->append(payloadOf(2));
            ::_exit(3); // the hook never returns
        }
        QVERIFY(child > 0);
        ::close(fds[1]);
        char ready = 0;
        // Waits until the temporary file is complete. The parent's write end is already closed, so
        // if the child died early the read would report the end of the pipe instead of waiting
        // forever.
        QCOMPARE(::read(fds[0], &ready, 1), ssize_t(1));
        ::close(fds[0]);
        // SIGKILL cannot be caught, so the child gets no chance to clean up or finish the rename.
        QVERIFY(::kill(child, SIGKILL) == 0);
        int status = 0;
        // Collects the child, and its status tells a kill by signal from an ordinary exit.
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGKILL);

        // The new state got as far as the temporary file; the outbox is the old one.
        QCOMPARE(readFile(path), before);
        // Shows that the child really got that far: its entry had number 2 in the temporary file.
        QCOMPARE(fileContents(path + u".tmp").lastSeq, 2);
        auto reopened = LogQueue::create(path, "plays");
        reopened->load();
        QVERIFY(!reopened->needsReseed());
        QCOMPARE(seqsOf(reopened->pending()), (std::vector<std::int64_t>{1}));
        // The leftover temporary file does not disturb the next write.
        test::await(reopened->append(payloadOf(3)));
        // The new entry gets number 2 again, because the child's use of it never reached the
        // outbox.
        QCOMPARE(seqsOf(fileContents(path).entries), (std::vector<std::int64_t>{1, 2}));
        QVERIFY(!QFile::exists(path + u".tmp"));
    }

    // ---- the uploader ----

    void theFirstPassAfterALostFileReseedsThenSends()
    {
        // After a lost file the numbers start at 1 again, though the service may have seen higher
        // ones. An empty batch asks for its last number first, the queue is renumbered above it,
        // and only then are the entries sent.
        test::InstalledLogger installed;
        const QString path = freshPath();
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        test::await(queue->append(payloadOf(1)));
        test::await(queue->append(payloadOf(2)));

        std::vector<std::vector<std::int64_t>> sent;
        auto uploader = LogUploader::create(
            queue,
            [&](std::vector<QueuedLog> entries) -> Task<std::int64_t> {
                sent.push_back(seqsOf(entries));
                // Answers 40 to the empty reseed batch and otherwise acknowledges everything sent,
                // by returning the last number.
                co_return entries.empty() ? 40 : entries.back().seq;
            },
            &LogUploader::alwaysAllowed, installed.logger.scoped(singleDeviceLogProvenance(QStringLiteral("d1"))));
        QVERIFY(test::await(uploader->tryFlush()));
        // The empty batch comes first; the answer 40 turns entries 1 and 2 into 41 and 42 before
        // they are sent.
        QCOMPARE(sent, (std::vector<std::vector<std::int64_t>>{{}, {41, 42}}));
        QVERIFY(queue->pending().empty());
        QCOMPARE(fileContents(path), (OutboxContents{42, {}}));

        // Later passes send no reseed batch, and nothing at all with nothing pending.
        QVERIFY(test::await(uploader->tryFlush()));
        QCOMPARE(sent.size(), std::size_t(2));
        test::await(queue->append(payloadOf(3)));
        QVERIFY(test::await(uploader->tryFlush()));
        QCOMPARE(sent.back(), (std::vector<std::int64_t>{43}));
    }

    void aSecondPassWhileTheFirstWaitsReturnsAtOnce()
    {
        test::InstalledLogger installed;
        auto queue = LogQueue::create(freshPath(), "plays");
        queue->load();
        // Settles the reseed in advance, so the one call to the send function carries the entry
        // itself.
        test::await(queue->reseedFrom(0));
        test::await(queue->append(payloadOf(1)));
        int calls = 0;
        // Stays unanswered until the test sets a value, which keeps the first pass waiting in the
        // middle.
        Promise<std::int64_t> answer;
        auto uploader = LogUploader::create(
            queue,
            [&](std::vector<QueuedLog>) -> Task<std::int64_t> {
                ++calls;
                const auto future = answer.future();
                co_return co_await future;
            },
            &LogUploader::alwaysAllowed, installed.logger.scoped(singleDeviceLogProvenance(QStringLiteral("d1"))));
        bool firstDone = false;
        auto first = [&]() -> Task<> {
            co_await uploader->flush();
            firstDone = true;
        };
        auto running = first();
        QVERIFY(uploader->inProgress());
        // Returns while the first pass still waits and does not ask the service again. Had it
        // queued up behind that pass, this await would not end.
        test::await(uploader->flush());
        QCOMPARE(calls, 1);
        // An append while the service is asked: a higher number, kept for a later pass.
        test::await(queue->append(payloadOf(2)));
        // Acknowledges entry 1 only. Entry 2 was appended after the batch was taken, so it must
        // not be removed along with it.
        answer.setValue(1);
        QVERIFY(firstDone);
        QVERIFY(!uploader->inProgress());
        QCOMPARE(seqsOf(queue->pending()), (std::vector<std::int64_t>{2}));
    }

    void aPassThatIsNotAllowedSendsNothingNotEvenTheReseedBatch()
    {
        test::InstalledLogger installed;
        auto queue = LogQueue::create(freshPath(), "clientLogs");
        queue->load();
        test::await(queue->append(payloadOf(1)));
        int calls = 0;
        auto uploader = LogUploader::create(
            queue,
            [&](std::vector<QueuedLog>) -> Task<std::int64_t> {
                ++calls;
                co_return 0;
            },
            [] { return false; }, installed.logger.scoped(singleDeviceLogProvenance(QStringLiteral("d1"))));
        // A pass that is not allowed counts as success, not as a failure to retry. The reseed is
        // still due, so a later allowed pass has to begin with it.
        QVERIFY(test::await(uploader->tryFlush()));
        QCOMPARE(calls, 0);
        QVERIFY(queue->needsReseed());
    }

    void aFailedSendKeepsTheEntriesAndWarns()
    {
        test::InstalledLogger installed;
        auto queue = LogQueue::create(freshPath(), "plays");
        queue->load();
        test::await(queue->reseedFrom(0));
        test::await(queue->append(payloadOf(1)));
        auto uploader = LogUploader::create(
            queue, [](std::vector<QueuedLog>) -> Task<std::int64_t> {
                // The co_return that follows is not reached, but it makes the lambda a coroutine.
                // Without it the exception would leave the call itself instead of coming out of
                // the awaited task.
                throw std::runtime_error("network is down");
                co_return 0;
            },
            &LogUploader::alwaysAllowed, installed.logger.scoped(singleDeviceLogProvenance(QStringLiteral("d1"))));
        // tryFlush() reports the failure as false and logs it as a warning, while flush() at the
        // end hands the exception to its caller. In both cases the entry stays queued.
        QVERIFY(!test::await(uploader->tryFlush()));
        QVERIFY(!uploader->inProgress());
        QCOMPARE(queue->size(), std::size_t(1));
        const auto &record = installed.sink.records.back();
        QCOMPARE(record.tag, QStringLiteral("reporting.uploader"));
        QCOMPARE(record.level, LogLevel::warn);
        QCOMPARE(record.message, QStringLiteral("log upload failed; will retry"));
        QCOMPARE(record.error, QStringLiteral("network is down"));
        QCOMPARE(test::failureOf(uploader->flush()), QStringLiteral("network is down"));
    }

    void anEntryThatCanNeverBeSentIsDroppedWithAnErrorRecord()
    {
        test::InstalledLogger installed;
        const QString path = freshPath();
        auto queue = LogQueue::create(path, "plays");
        queue->load();
        test::await(queue->reseedFrom(0));
        // Builds a play payload; a null argument leaves out playedAtIso altogether.
        auto play = [](const char *at) {
            Json payload = Json::object();
            payload["trackId"] = "t";
            if (at)
                payload["playedAtIso"] = at;
            return payload;
        };
        test::await(queue->append(play("2026-01-01T00:00:00Z")));
        // Entry 2 has no time and entry 3 has one that cannot be read. They lie between two good
        // entries, so neither the start nor the end of the queue hides a mistake.
        test::await(queue->append(play(nullptr)));
        test::await(queue->append(play("yesterday")));
        test::await(queue->append(play("2026-01-01T00:01:00Z")));
        std::vector<std::vector<std::int64_t>> sent;
        auto uploader = LogUploader::create(
            queue,
            [&](std::vector<QueuedLog> entries) -> Task<std::int64_t> {
                const auto batch = playsBatch(entries);
                std::vector<std::int64_t> seqs;
                for (const auto &log : batch.plays())
                    seqs.push_back(log.client_seq());
                // Reached only after playsBatch has returned, so just batches that could be built
                // are recorded.
                sent.push_back(seqs);
                co_return seqs.empty() ? 0 : seqs.back();
            },
            &LogUploader::alwaysAllowed, installed.logger.scoped(singleDeviceLogProvenance(QStringLiteral("d1"))));
        QVERIFY(test::await(uploader->tryFlush()));
        // Entries 1 and 4 go out together in the one recorded batch, with their numbers unchanged:
        // dropping 2 and 3 leaves a gap and does not renumber.
        QCOMPARE(sent, (std::vector<std::vector<std::int64_t>>{{1, 4}}));
        QVERIFY(queue->pending().empty());
        QCOMPARE(fileContents(path).entries.size(), std::size_t(0));
        int dropped = 0;
        // Looks through all records instead of the last one, because each dropped entry gets its
        // own error, which begins with the name of the outbox file.
        for (const auto &record : installed.sink.records) {
            if (record.tag == u"reporting.uploader" && record.level == LogLevel::error) {
                ++dropped;
                QCOMPARE(record.message, QStringLiteral("dropped an outbox entry that cannot be reported"));
                QVERIFY(record.error->startsWith(QStringLiteral("play_log.json entry ")));
            }
        }
        QCOMPARE(dropped, 2);
    }
};

QAVI_TEST_GUILESS_MAIN(TestLogQueue)
#include "tst_log_queue.moc"
