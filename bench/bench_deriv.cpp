// Time per hfunc_deriv call for each supported family, over a 25 x 25 grid
// of Chebyshev points of the unit square, as the one-factor gradient engine
// calls it at its quadrature nodes; Frank also at strong dependence of
// either sign.
#include <benchmark/benchmark.h>
#include <cmath>
#include <string>
#include <vector>
#include "bench_common.h"
#include "kernels.h"

namespace {

const BenchSpec kSpecs[] = {
    {"gaussian", 0, 0.6, 0.0}, {"student_t", 1, 0.5, 4.0}, {"clayton", 2, 1.5, 0.0},
    {"frank", 3, 4.0, 0.0},    {"frank_40", 3, 40.0, 0.0}, {"frank_-40", 3, -40.0, 0.0},
    {"gumbel", 4, 1.7, 0.0},   {"joe", 5, 2.2, 0.0},       {"plackett", 6, 3.0, 0.0},
    {"galambos", 7, 1.2, 0.0}, {"huesler_reiss", 8, 1.5, 0.0},
    {"fgm", 9, 0.6, 0.0},
};
constexpr int kSpecCount = sizeof kSpecs / sizeof kSpecs[0];

void BM_hfunc_deriv(benchmark::State &state)
{
    const BenchSpec spec = kSpecs[state.range(0)];
    const int rotation = static_cast<int>(state.range(1));
    const std::vector<double> points = chebyshev_grid(25);
    KernelDerivs out;
    for (auto _ : state)
        for (double u : points)
            for (double v : points) {
                hfunc_deriv(u, v, spec.family, rotation, spec.par, spec.par2, &out);
                benchmark::DoNotOptimize(out);
            }
    state.SetItemsProcessed(state.iterations() * points.size() * points.size());
    state.SetLabel(spec.name);
}

}  // namespace

// Items per second is calls per second; ns per call = 1e9 / items_per_second.
BENCHMARK(BM_hfunc_deriv)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kSpecCount - 1, 1), {0, 90}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
