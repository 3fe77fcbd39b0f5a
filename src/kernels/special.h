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
