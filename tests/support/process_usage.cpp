#include "support/process_usage.h"

#include <QDir>
#include <QFile>

#include <malloc.h>

namespace qavi::test {

namespace {

int entriesIn(const QString &path)
{
    return int(QDir(path).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size());
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

QString ProcessUsage::text() const
{
    return QString::number(threads) + u" threads, " + QString::number(openFiles) + u" open files, "
           + QString::number(double(residentKiB) / 1024.0, 'f', 1) + u" MB resident";
}

ProcessUsage processUsage()
{
    malloc_trim(0);
    ProcessUsage usage;
    usage.threads = entriesIn(QStringLiteral("/proc/self/task"));
    usage.openFiles = entriesIn(QStringLiteral("/proc/self/fd"));
    usage.residentKiB = residentKiB();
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
