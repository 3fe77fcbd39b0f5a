// Logarithms without cancellation, for the kernels that work on the log
// scale: log x from x or from its complement 1 - x, log(1 - e^-x),
// log(1 + e^x) and log Phi(z).
#ifndef TALVRETH_LOG_SCALE_H
#define TALVRETH_LOG_SCALE_H

#include <cmath>
#include "special.h"

// log x for x in [0, 1], given x and xbar = 1 - x: near 1 it is taken from
// xbar, which carries the digits that x has lost.
inline double log_from_pair(double x, double xbar)
{
    return x > 0.5 ? std::log1p(-xbar) : std::log(x);
}

// The larger and the smaller of x and y; both NaN if either is.
inline void order_pair(double x, double y, double *larger, double *smaller)
{
    if (x >= y) {
        *larger = x;
        *smaller = y;
    } else if (y > x) {
        *larger = y;
        *smaller = x;
    } else {
        *larger = *smaller = x + y;
    }
}

// log(1 - e^-x) for x >= 0 (Maechler's switch at log 2).
inline double log1mexp(double x)
{
    return x <= 0.6931471805599453 ? std::log(-std::expm1(-x)) : std::log1p(-std::exp(-x));
}

// log(1 + e^x).
inline double log1pexp(double x)
{
    return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

// log(e^x + e^y).
inline double log_add_exp(double x, double y)
{
    const double m = std::fmax(x, y);
    if (m == -HUGE_VAL) return m;
    return m + std::log1p(std::exp(std::fmin(x, y) - m));
}

// log Phi(z): from the upper tail for z > 0, and through Mills' ratio
// where Phi(z) underflows (z < -37.5).
inline double log_normal_cdf(double z)
{
    if (z > 0.0) return std::log1p(-normal_cdf(-z));
    if (z > -37.5) return std::log(normal_cdf(z));
    const double w = 1.0 / (z * z);
    return -0.5 * z * z - std::log(-z) - 0.9189385332046728 +
           std::log1p(w * (-1.0 + w * (3.0 + w * (-15.0 + w * 105.0))));
}

// log phi(z).
inline double log_normal_pdf(double z)
{
    return -0.5 * z * z - 0.9189385332046728;
}

// The exponents x = -log a and y = -log b of an extreme-value copula at
// (a, b), from the arguments and their complements, with their logarithms,
// the larger M and the smaller mu of them, Delta = log mu - log M <= 0,
// t = (mu / M)^theta and log1p(t).
struct ExponentPair {
    double x, y, log_x, log_y, M, mu, log_M, log_mu, Delta, t, log1p_t;
};

inline ExponentPair exponent_pair(double a, double abar, double b, double bbar,
                                  double theta)
{
    ExponentPair e;
    e.x = -log_from_pair(a, abar);
    e.y = -log_from_pair(b, bbar);
    e.log_x = std::log(e.x);
    e.log_y = std::log(e.y);
    order_pair(e.x, e.y, &e.M, &e.mu);
    order_pair(e.log_x, e.log_y, &e.log_M, &e.log_mu);
    e.Delta = e.log_mu - e.log_M;
    e.t = std::exp(theta * e.Delta);
    e.log1p_t = std::log1p(e.t);
    return e;
}

#endif
