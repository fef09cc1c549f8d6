#pragma once

#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "core/json/stored_json.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qavi {

// One outbox entry: its number within the outbox and the report's fields.
struct QueuedLog {
    std::int64_t seq = 0;
    Json payload = Json::object();

    // {"seq": <number>, "payload": <object>}
    Json toJson() const;
    bool operator==(const QueuedLog &) const = default;
};

// What an outbox file holds: the last number given out, the device the entries were written for
// and the entries not yet acknowledged.
struct OutboxContents {
    std::int64_t lastSeq = 0;
    std::vector<QueuedLog> entries;
    // None in files written before outboxes recorded it: they belong to the device paired now.
    std::optional<std::string> deviceId;
    bool operator==(const OutboxContents &) const = default;
};

// Reads an outbox file: one JSON object with "lastSeq" (a number, integer part taken; missing or
// null is 0), "deviceId" (a text; missing or null is none) and `entryKey` (an array, missing or
// null is none) of {"seq": number, "payload": object}. Anything else gives none. Pure: bytes in,
// value out.
std::optional<OutboxContents> parseOutboxFile(QByteArrayView bytes, std::string_view entryKey);
// The file's bytes: "lastSeq", "deviceId" when known, then `entryKey` with every entry, oldest first.
QByteArray encodeOutboxFile(const OutboxContents &contents, std::string_view entryKey);

// Raised by a change that would number an entry beyond the largest 64-bit number; nothing changed.
class OutboxNumberingError : public std::overflow_error {
public:
    OutboxNumberingError() : std::overflow_error("the outbox has no sequence number left for its entries") {}
};

// Writes the whole outbox file. The real one replaces the file atomically (a temporary file
// renamed over it); tests may give one that takes its time.
using OutboxFileWriter = std::function<Task<>(QString path, QByteArray bytes)>;
OutboxFileWriter atomicOutboxFileWriter();

// One durable outbox of reports: numbers every entry, keeps the entries that the service has not
// acknowledged in a JSON file that survives restarts, and renumbers ("reseeds") them above the
// service's acknowledged number after the file was lost or found unreadable.
//
// Every change rewrites the whole file. Writes run one at a time in the order of the changes,
// each carrying the state right after its own change, so the file always ends with the state of
// the last change started. A change completes once its write has ended and fails with the write's
// error (FileErrorException); its in-memory effect stays and goes out with the next write.
// Made through create(): writes in flight keep the queue alive.
class LogQueue : public std::enable_shared_from_this<LogQueue> {
public:
    static std::shared_ptr<LogQueue> create(QString filePath, std::string entryKey,
                                            std::optional<std::size_t> capacity = std::nullopt,
                                            OutboxFileWriter writer = atomicOutboxFileWriter());

    const QString &filePath() const { return m_filePath; }
    const std::string &entryKey() const { return m_entryKey; }
    std::optional<std::size_t> capacity() const { return m_capacity; }

    // Reads the file once; later calls do nothing. A missing or unreadable file leaves the queue
    // empty and in need of a reseed (the unreadable file stays until the next write replaces it);
    // so does one whose numbering is used up (its last number is the largest 64-bit number).
    void load();
    // The device whose entries the queue holds, as the file recorded it; none when unknown.
    const std::optional<QString> &deviceId() const { return m_deviceId; }
    // Claims the queue for `deviceId`: entries recorded for another device are discarded and the
    // numbering starts over against the service, as after a lost file (written at once); the
    // number of entries discarded. Entries of no recorded device are kept and become this one's.
    Task<std::size_t> claimFor(QString deviceId);
    bool isLoaded() const { return m_loaded; }

    bool needsReseed() const { return m_needsReseed; }
    std::int64_t lastSeq() const { return m_lastSeq; }
    // Entries removed by the capacity rule since the queue was created.
    std::int64_t droppedCount() const { return m_droppedCount; }
    // A copy of the entries, oldest first.
    std::vector<QueuedLog> pending() const { return m_entries; }
    std::size_t size() const { return m_entries.size(); }

    // Numbers the payload with the next sequence number, keeps at most `capacity` entries (the
    // oldest go), writes the file; the new entry. OutboxNumberingError when no number is left.
    Task<QueuedLog> append(Json payload);
    // Removes the entries numbered up to `seq`; writes only when something was removed.
    Task<> ackThrough(std::int64_t seq);
    // Only while a reseed is needed: renumbers the entries from acked + 1 and writes the file.
    // OutboxNumberingError when the numbers would pass the largest 64-bit number.
    Task<> reseedFrom(std::int64_t acked);
    // Removes the entries with these numbers (entries that can never be reported); writes only
    // when something was removed.
    Task<> remove(std::vector<std::int64_t> seqs);
    // Removes every entry (the last sequence number stays); writes only when there were entries.
    Task<> clear();
    // Writes the current state.
    Task<> persist();

    // Completes once every write started so far has ended.
    Task<> whenWritesIdle() const { return m_writes.whenIdle(); }

private:
    LogQueue(QString filePath, std::string entryKey, std::optional<std::size_t> capacity, OutboxFileWriter writer);

    void enforceCapacity();
    Task<> writeState();

    const QString m_filePath;
    const std::string m_entryKey;
    const std::optional<std::size_t> m_capacity;
    OutboxFileWriter m_writer;

    std::int64_t m_droppedCount = 0;
    std::int64_t m_lastSeq = 0;
    std::optional<QString> m_deviceId;
    bool m_needsReseed = false;
    bool m_loaded = false;
    std::vector<QueuedLog> m_entries;
    SerialChain m_writes;
};

} // namespace qavi
