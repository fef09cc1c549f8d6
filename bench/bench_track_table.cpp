// The track table's cost: building a 2,000-track playlist into the table model and sorting it by
// "recently added", next to building and sorting the same rows in a plain std::vector. The model
// run also reports its time as a multiple of the vector run ("x_vector"; the goal is at most 3).
#include "features/catalog/presentation/track_table_model.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

using namespace qavi;

namespace {

constexpr int kTracks = 2000;

struct Playlist2000 {
    PlaybackContext context;
    std::map<QString, UtcTime> addedAt;
    UtcTime now{std::chrono::seconds(1'780'000'000)};

    Playlist2000()
    {
        std::mt19937 random(2000);
        std::uniform_int_distribution<int> days(0, 400);
        context.channelId = QStringLiteral("ch");
        context.channelName = QStringLiteral("Two thousand tracks");
        for (int i = 0; i < kTracks; ++i) {
            PlayerTrack track;
            track.id = QStringLiteral("track-%1").arg(i);
            track.title = QStringLiteral("Title %1").arg(i);
            track.artist = QStringLiteral("Artist %1").arg(i % 97);
            track.duration = std::chrono::seconds(120 + i % 200);
            context.tracks << track;
            // Most tracks have a date, many share one; some have none.
            if (i % 9 != 0)
                addedAt[track.id] = now - std::chrono::hours(24 * days(random));
        }
    }
};

const Playlist2000 &playlist()
{
    static const Playlist2000 instance;
    return instance;
}

void buildAndSortVector()
{
    const Playlist2000 &p = playlist();
    std::vector<DetailTrackRow> rows = detailTrackRows(p.context, p.addedAt, TrackSort::recentlyAdded);
    benchmark::DoNotOptimize(rows.data());
}

void buildAndSortModel(TrackTableModel &model)
{
    const Playlist2000 &p = playlist();
    model.setSort(TrackSort::playlistOrder);
    model.setTracks(p.context, p.addedAt, p.now, QTimeZone::utc());
    model.setSort(TrackSort::recentlyAdded);
    benchmark::DoNotOptimize(model.rowCount());
}

void BM_VectorBuildAndSort(benchmark::State &state)
{
    for (auto _ : state)
        buildAndSortVector();
    state.SetItemsProcessed(state.iterations() * kTracks);
}
BENCHMARK(BM_VectorBuildAndSort)->Unit(benchmark::kMicrosecond);

void BM_TrackTableModelBuildAndSort(benchmark::State &state)
{
    TrackTableModel model{AppLocalizations(AppLanguage::en)};
    // The plain vector's time per run, measured here so that the ratio comes out of one program.
    constexpr int baselineRuns = 100;
    const auto baselineStart = std::chrono::steady_clock::now();
    for (int i = 0; i < baselineRuns; ++i)
        buildAndSortVector();
    const double baseline = std::chrono::duration<double>(std::chrono::steady_clock::now() - baselineStart).count() / baselineRuns;

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        buildAndSortModel(model);
    const double perRun = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
        / double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.SetItemsProcessed(state.iterations() * kTracks);
    state.counters["x_vector"] = perRun / baseline;
}
BENCHMARK(BM_TrackTableModelBuildAndSort)->Unit(benchmark::kMicrosecond);

// Only the sort, as a tap on the "Recently added" chip does it.
void BM_TrackTableModelResort(benchmark::State &state)
{
    TrackTableModel model{AppLocalizations(AppLanguage::en)};
    const Playlist2000 &p = playlist();
    model.setTracks(p.context, p.addedAt, p.now, QTimeZone::utc());
    for (auto _ : state) {
        model.setSort(TrackSort::recentlyAdded);
        model.setSort(TrackSort::playlistOrder);
    }
}
BENCHMARK(BM_TrackTableModelResort)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
