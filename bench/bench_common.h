// Shared pieces of the kernel benchmarks: a named pair copula and a grid
// of Chebyshev points of (0, 1), dense near both ends as the engines'
// quadrature nodes are.
#ifndef TALVRETH_BENCH_COMMON_H
#define TALVRETH_BENCH_COMMON_H

#include <cmath>
#include <vector>

struct BenchSpec {
    const char *name;
    int family;
    double par, par2;
};

inline std::vector<double> chebyshev_grid(int n)
{
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i)
        x[i] = 0.5 - 0.5 * std::cos(M_PI * (i + 0.5) / n);
    return x;
}

#endif
