// Terms of the Galambos and Huesler-Reiss copulas on the log scale, shared
// by their h-functions, densities and derivative kernels, so that one kernel
// call forms each of them once and the three agree to the last bit.
// Arguments come with their complements, abar = 1 - a and bbar = 1 - b.
#ifndef TALVRETH_EXTREME_VALUE_H
#define TALVRETH_EXTREME_VALUE_H

#include <cmath>
#include "log_scale.h"
#include "special.h"

// Galambos, on the exponents of exponent_pair(): with x = -log a,
// y = -log b, M and mu the larger and smaller, t = (mu / M)^theta and
// delta = (x^-theta + y^-theta)^(-1/theta) = mu (1 + t)^(-1/theta),
//   log h = (mu - x) + mu expm1(-log1p(t) / theta)
//           + log(1 - exp(-(1 + 1/theta) log1p((y/x)^theta))),
// and, with k = 1 + 1/theta,
//   c = e^delta [ (1 - (1 + t)^(-1/theta)) + (1 - mu/M) t (1 + t)^-k
//                 + t (1 + t)^(-k - 1) (theta + 1 + delta) / M ],
// three terms of one sign; t is factored out of the bracket so that the
// density keeps its value where t underflows.
inline double galambos_log_h(const ExponentPair &e, double theta)
{
    const double delta_minus_x = (e.mu - e.x) + e.mu * std::expm1(-e.log1p_t / theta);
    return delta_minus_x +
           log1mexp((1.0 + 1.0 / theta) * log1pexp(theta * (e.log_y - e.log_x)));
}

inline double galambos_log_c(const ExponentPair &e, double theta)
{
    const double k = 1.0 + 1.0 / theta;
    const double delta = e.mu * std::exp(-e.log1p_t / theta);
    // (1 - (1 + t)^(-1/theta)) / t, which tends to 1/theta as t -> 0
    const double first = e.t > 0.0 ? -std::expm1(-e.log1p_t / theta) / e.t : 1.0 / theta;
    const double bracket = first - std::expm1(e.Delta) * std::exp(-k * e.log1p_t) +
                           std::exp(-(k + 1.0) * e.log1p_t) * (theta + 1.0 + delta) / e.M;
    return delta + theta * e.Delta + std::log(bracket);
}

// Huesler-Reiss: X = -log a, Y = -log b, r = log(Y / X) and
// z_a = 1/theta - (theta/2) r, z_b = 1/theta + (theta/2) r, the arguments of
// Phi in the copula's exponent V = X Phi(z_a) + Y Phi(z_b), C = e^-V.
struct HueslerReissTerms {
    double X, Y, r, z_a, z_b;
};

inline HueslerReissTerms huesler_reiss_terms(double a, double abar, double b,
                                             double bbar, double theta)
{
    HueslerReissTerms t;
    t.X = -log_from_pair(a, abar);
    t.Y = -log_from_pair(b, bbar);
    t.r = std::log(t.Y) - std::log(t.X);
    t.z_a = 1.0 / theta - (theta / 2.0) * t.r;
    t.z_b = 1.0 / theta + (theta / 2.0) * t.r;
    return t;
}

//   log h = Y Phi(-z_b) - X Phi(z_a) + log Phi(z_b),
//   log c = X Phi(-z_a) + Y Phi(-z_b)
//           + log(Phi(z_a) Phi(z_b) + (theta/2) phi(z_a) / Y).
inline double huesler_reiss_log_h(const HueslerReissTerms &t)
{
    return t.Y * normal_cdf(-t.z_b) - t.X * normal_cdf(t.z_a) + log_normal_cdf(t.z_b);
}

inline double huesler_reiss_log_c(const HueslerReissTerms &t, double theta)
{
    return t.X * normal_cdf(-t.z_a) + t.Y * normal_cdf(-t.z_b) +
           log_add_exp(log_normal_cdf(t.z_a) + log_normal_cdf(t.z_b),
                       std::log(theta / 2.0) + log_normal_pdf(t.z_a) - std::log(t.Y));
}

#endif
