// n-point Gauss-Legendre rule on (0, 1) for the uniform density (weights sum
// to 1, nodes increasing): Newton's method on the three-term recurrence of
// the Legendre polynomials. Used by the native tests and the benchmarks.
#ifndef TALVRETH_GAUSS_LEGENDRE_H
#define TALVRETH_GAUSS_LEGENDRE_H

#include <cmath>
#include <vector>

inline void gauss_legendre_01(int n, std::vector<double> &nodes,
                              std::vector<double> &weights)
{
    nodes.assign(n, 0.0);
    weights.assign(n, 0.0);
    for (int i = 0; i < n; ++i) {
        double x = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 0.0;
        for (int iter = 0; iter < 100; ++iter) {
            double p0 = 1.0, p1 = x;
            for (int k = 2; k <= n; ++k) {
                double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            dp = n * (x * p1 - p0) / (x * x - 1.0);
            double dx = p1 / dp;
            x -= dx;
            if (std::fabs(dx) < 1e-16) break;
        }
        nodes[i] = (1.0 - x) / 2.0;
        weights[i] = 1.0 / ((1.0 - x * x) * dp * dp);
    }
}

#endif
