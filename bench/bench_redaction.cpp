// Records per second through the log redactor, for typical 200-character records.
#include "core/logging/log_redaction.h"

#include <benchmark/benchmark.h>

namespace {

// A quiet record: nothing to mask (the common case).
const QString kPlain = QStringLiteral(
    "player.engine track 4f1c2a9e loaded on deck B after 182 ms; crossfade armed at 2:57, standby prepared, "
    "cache hit with 12 chunks verified, output device Qavi-Null running at 44100 Hz stereo ok");
// A record with a signed URL, a device credential and a user path.
const QString kSensitive = QStringLiteral(
    "GET https://cdn.qavi.test/tracks/4f1c2a9e.enc?Expires=1767225600&Signature=abcdEFGH1234 failed; "
    "authorization: Device abcdefghij1klmnopqrstuv; wrote /home/venue/.local/share/qavi-bgm/logs/app.log");

void redactPlain(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(qavi::redactLogText(kPlain));
    state.SetItemsProcessed(state.iterations());
}

void redactSensitive(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(qavi::redactLogText(kSensitive));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(redactPlain);
BENCHMARK(redactSensitive);
BENCHMARK_MAIN();
