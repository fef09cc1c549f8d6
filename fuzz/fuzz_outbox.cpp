// A reporting outbox file ("plays", "downloads", "clientLogs"): what an accepted file gives is
// written and read back unchanged, and the written file is stable.

#include "fuzz_support.h"

#include "features/reporting/data/log_queue.h"

#include <limits>

using namespace qavi;

namespace {

constexpr std::string_view kEntryKeys[] = {"plays", "downloads", "clientLogs"};

Json payload(std::string_view kind, Json value)
{
    Json object = Json::object();
    object["kind"] = std::string(kind);
    object["value"] = std::move(value);
    return object;
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    OutboxContents some;
    some.lastSeq = 7;
    some.entries.push_back(QueuedLog{5, payload("play", "tr\xc3\xa4" "ck-1")});
    some.entries.push_back(QueuedLog{6, payload("download", 4096)});
    some.entries.push_back(QueuedLog{7, payload("log", Json::array({1.5, nullptr, true, Json::object()}))});
    OutboxContents extremes;
    extremes.lastSeq = std::numeric_limits<std::int64_t>::max();
    extremes.entries.push_back(QueuedLog{std::numeric_limits<std::int64_t>::min(), Json::object()});
    std::vector<QByteArray> seeds;
    for (const std::string_view key : kEntryKeys)
        seeds.push_back(encodeOutboxFile(some, key));
    seeds.push_back(encodeOutboxFile(extremes, "plays"));
    seeds.push_back(encodeOutboxFile({}, "clientLogs"));
    seeds.push_back(QByteArray(R"({"lastSeq":12.9,"plays":[{"seq":-3.5,"payload":{"a":1,"a":2}}],"downloads":null})"));
    seeds.push_back(QByteArray(R"({"lastSeq":null})"));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    for (const std::string_view key : kEntryKeys) {
        const std::optional<OutboxContents> contents = parseOutboxFile(bytes, key);
        if (!contents)
            continue;
        for (const QueuedLog &entry : contents->entries)
            fuzz::check(entry.payload.is_object(), "an entry without an object payload accepted");
        const QByteArray written = encodeOutboxFile(*contents, key);
        const std::optional<OutboxContents> again = parseOutboxFile(written, key);
        fuzz::check(again.has_value(), "written outbox unreadable");
        fuzz::check(*again == *contents, "outbox changed through a write");
        fuzz::check(encodeOutboxFile(*again, key) == written, "written outbox is not stable");
    }
    return 0;
}
