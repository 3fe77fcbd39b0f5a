// Cost of one kernel call: hfunc for each family at an interior point with a
// typical parameter (rotation 0), and qt_solve for a few p and degrees of
// freedom. The argument is varied over a small cycle so that no call can be
// folded into a constant.
#include <benchmark/benchmark.h>

#include "bench_common.h"
#include "kernels.h"

namespace {

const double kU[] = {0.12, 0.37, 0.58, 0.81};
const double kV[] = {0.66, 0.21, 0.44, 0.93};

const BenchSpec kFamilies[] = {
    {"gaussian", 0, 0.6, 0.0}, {"student_t", 1, 0.6, 5.0}, {"clayton", 2, 1.5, 0.0},
    {"frank", 3, 5.0, 0.0},    {"gumbel", 4, 1.8, 0.0},    {"joe", 5, 2.0, 0.0},
    {"plackett", 6, 4.0, 0.0}, {"galambos", 7, 1.2, 0.0},  {"huesler_reiss", 8, 1.5, 0.0},
    {"fgm", 9, 0.5, 0.0},      {"independence", 10, 0.0, 0.0},
};

void BM_hfunc(benchmark::State &state)
{
    const BenchSpec &f = kFamilies[state.range(0)];
    state.SetLabel(f.name);
    unsigned i = 0;
    for (auto _ : state) {
        double h = hfunc(kU[i & 3], kV[i & 3], f.family, 0, f.par, f.par2);
        benchmark::DoNotOptimize(h);
        ++i;
    }
}
BENCHMARK(BM_hfunc)->DenseRange(0, sizeof kFamilies / sizeof kFamilies[0] - 1);

// qt_solve(p, n): p in per mille, n in tenths.
void BM_qt_solve(benchmark::State &state)
{
    double p = state.range(0) / 1000.0, n = state.range(1) / 10.0;
    double dp = p * 1e-9;
    unsigned i = 0;
    for (auto _ : state) {
        double x = qt_solve(p + (i & 3) * dp, n);
        benchmark::DoNotOptimize(x);
        ++i;
    }
}
BENCHMARK(BM_qt_solve)
    ->ArgNames({"p_per_mille", "df_tenths"})
    ->ArgsProduct({{1, 250, 600, 975, 999}, {10, 25, 50, 300}});

}  // namespace

BENCHMARK_MAIN();
