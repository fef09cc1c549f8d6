/*
 * Reports a broken invariant on stderr and aborts, and creates the one Qt application object for
 * targets that need an event loop.
 */
#include "fuzz_support.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace qavi::fuzz {

void fail(const char *what)
{
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    // Static because QCoreApplication holds argc by reference and needs both it and argv for its
    // whole life.
    static int argc = 1;
    static char name[] = "qavi-fuzz";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

} // namespace qavi::fuzz
