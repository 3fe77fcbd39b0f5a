// Time per copula_density call for each family, over a 25 x 25 grid of
// points of the unit square (Chebyshev nodes, so that the corners are
// visited as the engines' quadrature nodes visit them). Rotation 90 shows the
// cost of the argument mapping; Frank is also timed at strong dependence.
#include <benchmark/benchmark.h>
#include <cmath>
#include <string>
#include <vector>
#include "bench_common.h"
#include "kernels.h"

namespace {

const BenchSpec kSpecs[] = {
    {"gaussian", 0, 0.6, 0.0},    {"student_t", 1, 0.6, 5.0},  {"clayton", 2, 1.5, 0.0},
    {"frank", 3, 5.0, 0.0},       {"frank_40", 3, 40.0, 0.0},  {"gumbel", 4, 1.8, 0.0},
    {"joe", 5, 2.0, 0.0},         {"plackett", 6, 4.0, 0.0},   {"galambos", 7, 1.2, 0.0},
    {"huesler_reiss", 8, 1.5, 0.0}, {"fgm", 9, 0.5, 0.0},      {"independence", 10, 0.0, 0.0},
};

void BM_copula_density(benchmark::State &state)
{
    const BenchSpec &spec = kSpecs[state.range(0)];
    const int rotation = static_cast<int>(state.range(1));
    const std::vector<double> points = chebyshev_grid(25);
    for (auto _ : state)
        for (double u : points)
            for (double v : points)
                benchmark::DoNotOptimize(
                    copula_density(u, v, spec.family, rotation, spec.par, spec.par2));
    state.SetItemsProcessed(state.iterations() * points.size() * points.size());
    state.SetLabel(std::string(spec.name) + " rotation " + std::to_string(rotation));
}

}  // namespace

// Items per second is calls per second; ns per call = 1e9 / items_per_second.
BENCHMARK(BM_copula_density)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 11, 1), {0, 90}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
