// Runs a fuzz target without libFuzzer: first its seeds, then every file named on the command line
// (folders are read recursively). "--write-seeds <folder>" writes the seeds as files instead, as
// the starting corpus of a libFuzzer run.

#include "fuzz_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

void run(const QByteArray &input)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    const std::vector<QByteArray> seeds = qaviFuzzSeeds();
    if (arguments.size() == 2 && arguments[0] == u"--write-seeds") {
        QDir().mkpath(arguments[1]);
        for (size_t i = 0; i < seeds.size(); ++i) {
            QFile file(arguments[1] + u"/seed-" + QString::number(i));
            if (!file.open(QIODevice::WriteOnly) || file.write(seeds[i]) != seeds[i].size()) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
                return 1;
            }
        }
        return 0;
    }

    int inputs = 0;
    for (const QByteArray &seed : seeds) {
        run(seed);
        ++inputs;
    }
    for (const QString &argument : arguments) {
        QStringList files;
        if (QFileInfo(argument).isDir()) {
            QDirIterator it(argument, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << it.next();
            files.sort();
        } else {
            files << argument;
        }
        for (const QString &path : std::as_const(files)) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
                return 1;
            }
            run(file.readAll());
            ++inputs;
        }
    }
    std::printf("%d inputs replayed\n", inputs);
    return 0;
}
