// Small special functions shared by the kernel sources.
#ifndef TALVRETH_SPECIAL_H
#define TALVRETH_SPECIAL_H

#include <cmath>

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2Pi = 2.5066282746310002;

// log Gamma(x) without touching the C library's global signgam, so that all
// threads may call it at once.
inline double log_gamma(double x)
{
#if defined(__GLIBC__)
    int sign;
    return lgamma_r(x, &sign);
#else
    return std::lgamma(x);
#endif
}

// From this a on, log_gamma_half_step takes Stirling's series: the plain
// difference of two log-Gamma values of about a log a loses their rounding,
// some 1e-13 absolute at a = 500 and 6e-10 at a = 5e5 (the Student t
// constants at 1e6 degrees of freedom).
constexpr double kLogGammaStirlingFrom = 500.0;

// log Gamma(a + 1/2) - log Gamma(a) for a > 0. For a >= kLogGammaStirlingFrom,
// with log Gamma(x) = (x - 1/2) log x - x + log(2 pi)/2 + S(x) and
// S(x) = 1/(12x) - 1/(360x^3) + 1/(1260x^5) (the next term, below 1e-20
// there, left out), it is a log1p(1/(2a)) - 1/2 + log(a)/2 + S(a + 1/2) - S(a),
// each term with an absolute error of a few units of 1e-17.
inline double log_gamma_half_step(double a)
{
    if (!(a >= kLogGammaStirlingFrom)) return log_gamma(a + 0.5) - log_gamma(a);
    auto S = [](double x) {
        const double r = 1.0 / (x * x);
        return (1.0 / 12.0 - r * (1.0 / 360.0 - r / 1260.0)) / x;
    };
    return (a * std::log1p(0.5 / a) - 0.5) + 0.5 * std::log(a) + (S(a + 0.5) - S(a));
}

// 1 - a - b for a, b in [0, 1], to within a rounding of the result: a + b
// split exactly into s + e (Knuth's two-sum), then (1 - s) - e, where 1 - s
// is exact for s in [1/2, 2] and the result is at least 1/2 - e elsewhere.
inline double one_minus_sum(double a, double b)
{
    const double s = a + b, bb = s - a;
    const double e = (a - (s - bb)) + (b - bb);
    return (1.0 - s) - e;
}

// The difference u' - v of the Plackett kernels: u - v itself for theta >= 1,
// and for theta < 1, where they work on the reflected u' = 1 - u, the
// difference 1 - u - v from the smaller of u and ubar = 1 - u, so that the
// rounding of 1 - u does not enter it. At theta far from 1 the copula turns
// from 0 to 1 across u' = v within about 1/theta, where that rounding would
// move it by orders of magnitude.
inline double plackett_difference(double u, double ubar, double v, bool reflected)
{
    if (!reflected) return u - v;
    return u <= ubar ? one_minus_sum(u, v) : ubar - v;
}

// Standard normal distribution function, Phi(z) = erfc(-z / sqrt 2) / 2.
inline double normal_cdf(double z)
{
    return 0.5 * std::erfc(-z / kSqrt2);
}

// Standard normal density.
inline double normal_pdf(double z)
{
    return std::exp(-0.5 * z * z) / kSqrt2Pi;
}

#endif
