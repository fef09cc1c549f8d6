#include "support/process_usage.h"

#include <QDir>
#include <QFile>

#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QAVI_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QAVI_SANITIZER_ALLOCATOR 1
#endif

#ifdef QAVI_SANITIZER_ALLOCATOR
// From the sanitizers' allocator interface (<sanitizer/allocator_interface.h>, which GCC does not
// install; both runtimes export it): the bytes of the blocks allocated and not freed. A freed block
// leaves the count when it is freed, not when it leaves the quarantine.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qavi::test {

namespace {

int entriesIn(const QString &path)
{
    return int(QDir(path).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size());
}

#ifdef QAVI_SANITIZER_ALLOCATOR
constexpr const char *kMemoryUnit = " MB allocated";

qint64 memoryKiB()
{
    return qint64(__sanitizer_get_current_allocated_bytes() / 1024);
}
#else
constexpr const char *kMemoryUnit = " MB resident";

qint64 memoryKiB()
{
    malloc_trim(0);
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
#endif

} // namespace

qint64 heapInUseKiB()
{
#ifdef QAVI_SANITIZER_ALLOCATOR
    return qint64(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64((info.uordblks + info.hblkhd) / 1024);
#endif
}

QString ProcessUsage::text() const
{
    return QString::number(threads) + u" threads, " + QString::number(openFiles) + u" open files, "
           + QString::number(double(memoryKiB) / 1024.0, 'f', 1) + QLatin1String(kMemoryUnit);
}

ProcessUsage processUsage()
{
    ProcessUsage usage;
    usage.threads = entriesIn(QStringLiteral("/proc/self/task"));
    usage.openFiles = entriesIn(QStringLiteral("/proc/self/fd"));
    usage.memoryKiB = memoryKiB();
    return usage;
}

void RebuildUsage::after(int rebuild)
{
    if (rebuild == 1)
        first = processUsage();
    else if (rebuild == 10)
        tenth = processUsage();
}

} // namespace qavi::test
