#pragma once

// What every fuzz target shares. A target is one source file that defines the libFuzzer entry
// point and the seeds that the project's own writers produce for it:
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
//   std::vector<QByteArray> qaviFuzzSeeds();
//
// With clang and QAVI_FUZZ=ON it links with libFuzzer ("fuzz_<name>"); with any compiler it also
// links with replay_main.cpp ("fuzz_replay_<name>"), which runs the seeds and the stored inputs
// through the same entry point, so that CI exercises them on every build.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qavi::fuzz {

inline QByteArray bytesOf(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// A broken invariant: stops at once, so that libFuzzer keeps the input and the replay fails.
[[noreturn]] void fail(const char *what);
inline void check(bool holds, const char *what)
{
    if (!holds)
        fail(what);
}

// A QCoreApplication for targets that run the event loop (made once).
void ensureApplication();

} // namespace qavi::fuzz

std::vector<QByteArray> qaviFuzzSeeds();
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
