#pragma once

#include <QString>

namespace qavi::test {

// What this process holds of the system: its threads, its open files (sockets, pipes, eventfds
// included) and its resident memory.
struct ProcessUsage {
    int threads = 0;
    int openFiles = 0;
    qint64 residentKiB = 0;

    QString text() const;
};

// Read from /proc/self. The heap's free memory is given back first, so that the resident size
// counts what is held rather than what the allocator kept for later.
ProcessUsage processUsage();

// What a process may hold after the last of many rebuilds of a part of it, against what it held
// after the first: a connection or a worker thread of the sound server's client or of Qt that
// happens to be there at one count and not at the other.
constexpr int kRebuildThreadSlack = 3;
constexpr int kRebuildFileSlack = 6;
// Growth of the resident memory from the tenth rebuild to the last (what the allocator and the
// libraries keep is settled by then).
constexpr qint64 kRebuildGrowthKiB = 8 * 1024;

// The usage after the first and after the tenth of many rebuilds, the counts the last is held to.
struct RebuildUsage {
    ProcessUsage first;
    ProcessUsage tenth;

    // Takes the usage when `rebuild` (counted from 1) is the first or the tenth.
    void after(int rebuild);
};

} // namespace qavi::test
