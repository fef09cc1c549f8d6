#pragma once

#include <QString>

namespace qavi::test {

// What this process holds of the system: its threads, its open files (sockets, pipes, eventfds
// included) and its memory.
struct ProcessUsage {
    int threads = 0;
    int openFiles = 0;
    // Its resident memory; in a build whose sanitizer brings its own allocator, the heap memory
    // allocated and not yet freed instead (see processUsage()).
    qint64 memoryKiB = 0;

    QString text() const;
};

// Read from /proc/self. The heap's free memory is given back first, so that the resident size
// counts what is held rather than what the allocator kept for later. Under AddressSanitizer or
// ThreadSanitizer the resident size also counts the sanitizer's shadow memory and, for the
// former, the freed blocks it keeps in quarantine to catch a later use of them (hundreds of MB
// that grow with every free): the memory counted there is the sanitizer's own count of the blocks
// allocated and not freed, which a leak grows as it grows the resident size of a plain build.
ProcessUsage processUsage();

// The heap's blocks allocated and not freed, as the allocator counts them (whatever it keeps free
// or however scattered they are); under a sanitizer, the sanitizer's count of them.
qint64 heapInUseKiB();

// What a process may hold after the last of many rebuilds of a part of it, against what it held
// after the first: a connection or a worker thread of the sound server's client or of Qt that
// happens to be there at one count and not at the other.
constexpr int kRebuildThreadSlack = 3;
constexpr int kRebuildFileSlack = 6;
// Growth of the memory from the tenth rebuild to the last (what the allocator and the libraries
// keep is settled by then).
constexpr qint64 kRebuildGrowthKiB = 8 * 1024;

// The usage after the first and after the tenth of many rebuilds, the counts the last is held to.
struct RebuildUsage {
    ProcessUsage first;
    ProcessUsage tenth;

    // Takes the usage when `rebuild` (counted from 1) is the first or the tenth.
    void after(int rebuild);
};

} // namespace qavi::test
