// A reporting outbox file ("plays", "downloads", "clientLogs"): what an accepted file gives is
// written and read back unchanged, and the written file is stable. The same bytes then go through
// a queue as the reporting service uses it (load, append, acknowledge, claim for another device,
// renumber from the service's numbers, the largest included): no overflow, and what the queue
// writes is its state.

#include "fuzz_store_kit.h"
#include "fuzz_support.h"

#include "features/reporting/data/log_queue.h"

#include <QFile>
#include <QTemporaryDir>

#include <limits>
#include <memory>

using namespace qavi;

namespace {

constexpr std::string_view kEntryKeys[] = {"plays", "downloads", "clientLogs"};

// Wraps any value in an object, because an outbox entry is accepted only with an object as its
// payload.
Json payload(std::string_view kind, Json value)
{
    Json object = Json::object();
    object["kind"] = std::string(kind);
    object["value"] = std::move(value);
    return object;
}

// Parses the bytes the queue last handed to its writer and compares them with the queue's state in
// memory. Call it only once something has been written.
void checkWritten(const LogQueue &queue, const QByteArray &written)
{
    const auto contents = parseOutboxFile(written, "plays");
    fuzz::check(contents.has_value(), "the queue wrote an unreadable file");
    fuzz::check(contents->lastSeq == queue.lastSeq() && contents->entries == queue.pending(),
                "the queue wrote another state than its own");
}

void runQueue(const QByteArray &bytes)
{
    using Limits = std::numeric_limits<std::int64_t>;
    // One folder serves the whole process, so each run overwrites the file of the run before;
    // Truncate removes what a longer earlier input left.
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("play_log.json"));
    {
        // The block closes the file, and so flushes it, before the queue loads it.
        QFile file(path);
        fuzz::check(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size(),
                    "the outbox file could not be prepared");
    }
    // The writer callback shares ownership of this buffer, so it lives as long as either holder.
    // Queue writes land here and not on disk, and it stays empty until the first one.
    auto written = std::make_shared<QByteArray>();
    auto queue = LogQueue::create(path, "plays", 4, [written](QString, QByteArray data) -> Task<> {
        *written = std::move(data);
        co_return;
    });
    queue->load();
    // A file that does not parse falls back to the number of default contents.
    const std::int64_t fileLastSeq = parseOutboxFile(bytes, "plays").value_or(OutboxContents{}).lastSeq;
    try {
        // Appending needs a number above the last one. With lastSeq at 9223372036854775807, as in
        // one of the seeds, there is none, and the queue must throw and not overflow.
        const QueuedLog entry = fuzz::finish(queue->append(Json::object()));
        fuzz::check(entry.seq == queue->lastSeq(), "an entry numbered apart from the last number");
        checkWritten(*queue, *written);
    } catch (const OutboxNumberingError &) {
        fuzz::check(queue->lastSeq() == Limits::max(), "numbering refused below the top");
    }
    // The queue can be empty if the file gave no entries and the append was refused; front() would
    // then be invalid.
    if (!queue->pending().empty()) {
        fuzz::finish(queue->ackThrough(queue->pending().front().seq));
        // After a refused append nothing may have been written yet, and an empty buffer would fail
        // to parse.
        if (!written->isEmpty())
            checkWritten(*queue, *written);
    }
    fuzz::finish(queue->claimFor(QStringLiteral("device-b")));
    // Starts one below the top, where there is hardly room to renumber, then goes on to the file's
    // own number, the lowest value and zero. Later values are tried only while the queue still
    // asks for a reseed, typically after a refusal.
    for (const std::int64_t acked : {Limits::max() - 1, fileLastSeq, Limits::min(), std::int64_t(0)}) {
        if (!queue->needsReseed())
            break;
        try {
            fuzz::finish(queue->reseedFrom(acked));
            checkWritten(*queue, *written);
        } catch (const OutboxNumberingError &) {
            // A refusal must leave the need for a reseed in place, or the queue would go on with
            // numbers that were never settled.
            fuzz::check(queue->needsReseed(), "a refused reseed changed the queue");
        }
    }
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    OutboxContents some;
    some.lastSeq = 7;
    // The literal is split because a hex escape takes every hex digit that follows, and the c of
    // "ck" is one.
    some.entries.push_back(QueuedLog{5, payload("play", "tr\xc3\xa4" "ck-1")});
    some.entries.push_back(QueuedLog{6, payload("download", 4096)});
    some.entries.push_back(QueuedLog{7, payload("log", Json::array({1.5, nullptr, true, Json::object()}))});
    OutboxContents extremes;
    // Puts the highest last number beside the lowest entry number, so both ends of the range are
    // met in one file.
    extremes.lastSeq = std::numeric_limits<std::int64_t>::max();
    extremes.entries.push_back(QueuedLog{std::numeric_limits<std::int64_t>::min(), Json::object()});
    std::vector<QByteArray> seeds;
    for (const std::string_view key : kEntryKeys)
        seeds.push_back(encodeOutboxFile(some, key));
    seeds.push_back(encodeOutboxFile(extremes, "plays"));
    seeds.push_back(encodeOutboxFile({}, "clientLogs"));
    // Written by hand for forms the encoder does not produce: fractional numbers, a repeated
    // member name and a null in place of a list.
    seeds.push_back(QByteArray(R"({"lastSeq":12.9,"plays":[{"seq":-3.5,"payload":{"a":1,"a":2}}],"downloads":null})"));
    seeds.push_back(QByteArray(R"({"lastSeq":null})"));
    // The same entries with an owner, so that the claim for "device-b" meets a file belonging to
    // another device.
    OutboxContents claimed = some;
    claimed.deviceId = "device-a";
    seeds.push_back(encodeOutboxFile(claimed, "plays"));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApplication();
    const QByteArray bytes = fuzz::bytesOf(data, size);
    runQueue(bytes);
    // The same bytes are read under each key whatever list they hold, so a file may be accepted
    // for one key and refused for another.
    for (const std::string_view key : kEntryKeys) {
        const std::optional<OutboxContents> contents = parseOutboxFile(bytes, key);
        if (!contents)
            continue;
        for (const QueuedLog &entry : contents->entries)
            fuzz::check(entry.payload.is_object(), "an entry without an object payload accepted");
        const QByteArray written = encodeOutboxFile(*contents, key);
        const std::optional<OutboxContents> again = parseOutboxFile(written, key);
        fuzz::check(again.has_value(), "written outbox unreadable");
        // Compares the whole contents; the check after it compares the text, which would also show
        // a difference that equality ignores.
        fuzz::check(*again == *contents, "outbox changed through a write");
        fuzz::check(encodeOutboxFile(*again, key) == written, "written outbox is not stable");
    }
    return 0;
}
