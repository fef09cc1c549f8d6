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

} // namespace qavi::test
