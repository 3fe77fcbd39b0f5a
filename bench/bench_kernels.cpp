// Cost of one kernel call: hfunc for each family at an interior point with a
// typical parameter (rotation 0); qt_solve and pt_cdf for a few arguments and
// degrees of freedom; and the three Student t kernels (hfunc, copula_density,
// hfunc_deriv) over a 25 x 25 grid of Chebyshev points for a few degrees of
// freedom, since those kernels spend nearly all their time in the Student-t
// quantile and distribution function. The argument is varied over a small
// cycle so that no call can be folded into a constant.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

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

// pt_cdf(t, n): t in hundredths, n in tenths.
void BM_pt_cdf(benchmark::State &state)
{
    double t = state.range(0) / 100.0, n = state.range(1) / 10.0;
    double dt = std::fabs(t) * 1e-9 + 1e-12;
    unsigned i = 0;
    for (auto _ : state) {
        double x = pt_cdf(t + (i & 3) * dt, n);
        benchmark::DoNotOptimize(x);
        ++i;
    }
}
BENCHMARK(BM_pt_cdf)
    ->ArgNames({"t_hundredths", "df_tenths"})
    ->ArgsProduct({{-1000, -250, -50, 30}, {10, 20, 25, 50, 60, 300}});

// The Student t kernels, correlation 0.6, over the grid; ns per call is
// 1e9 / items_per_second. kernel: 0 hfunc, 1 copula_density, 2 hfunc_deriv.
void BM_student_t_kernel(benchmark::State &state)
{
    const int kernel = static_cast<int>(state.range(0));
    const double nu = state.range(1) / 10.0;
    const std::vector<double> points = chebyshev_grid(25);
    KernelDerivs out;
    for (auto _ : state)
        for (double u : points)
            for (double v : points) {
                if (kernel == 0) {
                    benchmark::DoNotOptimize(hfunc(u, v, 1, 0, 0.6, nu));
                } else if (kernel == 1) {
                    benchmark::DoNotOptimize(copula_density(u, v, 1, 0, 0.6, nu));
                } else {
                    hfunc_deriv(u, v, 1, 0, 0.6, nu, &out);
                    benchmark::DoNotOptimize(out);
                }
            }
    state.SetItemsProcessed(state.iterations() * points.size() * points.size());
    static const char *const kNames[] = {"hfunc", "copula_density", "hfunc_deriv"};
    state.SetLabel(kNames[kernel]);
}
BENCHMARK(BM_student_t_kernel)
    ->ArgNames({"kernel", "df_tenths"})
    ->ArgsProduct({{0, 1, 2}, {10, 25, 50, 300}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
