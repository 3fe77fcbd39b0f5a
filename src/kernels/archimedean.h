// Terms of the Clayton, Gumbel and Joe copulas on the log scale, shared by
// their h-functions, densities and derivative kernels, so that one kernel
// call forms each of them once. Arguments come with their complements,
// abar = 1 - a and bbar = 1 - b.
#ifndef TALVRETH_ARCHIMEDEAN_H
#define TALVRETH_ARCHIMEDEAN_H

#include <cmath>
#include "log_scale.h"

// Clayton parameters below this are the independence copula to the last
// bit: h and c differ from a and 1 by terms of the order of theta log^2 a,
// while 1/theta, which the formulas take, overflows for subnormal theta.
constexpr double kClaytonNegligibleTheta = 1e-300;

inline bool clayton_independent(double theta)
{
    return theta == 0.0 || (theta > 0.0 && theta < kClaytonNegligibleTheta);
}

// Clayton, theta > 0: alpha = -log a, beta = -log b, X = theta alpha and
// Y = theta beta.
struct ClaytonTerms {
    double alpha, beta, X, Y;
};

inline ClaytonTerms clayton_terms(double a, double abar, double b, double bbar,
                                  double theta)
{
    ClaytonTerms t;
    t.alpha = -log_from_pair(a, abar);
    t.beta = -log_from_pair(b, bbar);
    t.X = theta * t.alpha;
    t.Y = theta * t.beta;
    return t;
}

// D = log1p(T), T = (a^-theta - 1) b^theta, from log T = X - Y + log(1 - e^-X).
inline double clayton_log1p_t(const ClaytonTerms &t)
{
    return log1pexp(t.X - t.Y + log1mexp(t.X));
}

// log S, S = a^-theta + b^-theta - 1 = e^X + e^Y - 1: with m and n the larger
// and smaller of X and Y, m + log1p(e^(n - m)(1 - e^-n)).
inline double clayton_log_s(const ClaytonTerms &t)
{
    double m, n;
    order_pair(t.X, t.Y, &m, &n);
    return m + std::log1p(std::exp(n - m) * -std::expm1(-n));
}

// log h = -(1 + 1/theta) D.
inline double clayton_log_h(double D, double theta)
{
    return -(1.0 + 1.0 / theta) * D;
}

// log c = log(1 + theta) + (1 + theta)(alpha + beta) - (2 + 1/theta) log S.
inline double clayton_log_c(const ClaytonTerms &t, double log_S, double theta)
{
    return std::log1p(theta) + (1.0 + theta) * (t.alpha + t.beta) -
           (2.0 + 1.0 / theta) * log_S;
}

// Gumbel, with the exponents of exponent_pair() and E = expm1(log1p(t) / theta),
// r = M (1 + E):
//   log h = (y - M) - M E + (theta - 1)(log y - log M - log1p(t) / theta),
//   log c = (mu - M E) + (theta - 1) Delta - log M + (1/theta - 2) log1p(t)
//           + log(r + theta - 1).
inline double gumbel_log_h(const ExponentPair &e, double theta)
{
    return (e.y - e.M) - e.M * std::expm1(e.log1p_t / theta) +
           (theta - 1.0) * ((e.log_y - e.log_M) - e.log1p_t / theta);
}

inline double gumbel_log_c(const ExponentPair &e, double theta)
{
    const double E = std::expm1(e.log1p_t / theta);
    return (e.mu - e.M * E) + (theta - 1.0) * e.Delta - e.log_M +
           (1.0 / theta - 2.0) * e.log1p_t + std::log(e.M + e.M * E + (theta - 1.0));
}

// Joe: log abar, log bbar, log e = theta log abar, log f = theta log bbar and
// log(1 - e), log(1 - f).
struct JoeTerms {
    double log_abar, log_bbar, log_e, log_f, log_one_minus_e, log_one_minus_f;
};

inline JoeTerms joe_terms(double a, double abar, double b, double bbar, double theta)
{
    JoeTerms t;
    t.log_abar = log_from_pair(abar, a);
    t.log_bbar = log_from_pair(bbar, b);
    t.log_e = theta * t.log_abar;
    t.log_f = theta * t.log_bbar;
    t.log_one_minus_e = log1mexp(-t.log_e);
    t.log_one_minus_f = log1mexp(-t.log_f);
    return t;
}

// log l, l = 1 + e (1 - f) / f.
inline double joe_log_l(const JoeTerms &t)
{
    return log1pexp(t.log_e - t.log_f + t.log_one_minus_f);
}

// log R, R = e + f - e f: with l and k the larger and smaller of log e and
// log f, l + log1p(e^(k - l)(1 - e^l)), so that neither power underflows.
inline double joe_log_r(const JoeTerms &t)
{
    double l, k;
    order_pair(t.log_e, t.log_f, &l, &k);
    return l + std::log1p(std::exp(k - l) * -std::expm1(l));
}

// log h = (1/theta - 1) log l + log(1 - e).
inline double joe_log_h(const JoeTerms &t, double log_l, double theta)
{
    if (theta == 1.0) return t.log_one_minus_e;
    return (1.0 / theta - 1.0) * log_l + t.log_one_minus_e;
}

// log c = (1/theta - 2) log R + (theta - 1)(log abar + log bbar)
//         + log(theta - 1 + R).
inline double joe_log_c(const JoeTerms &t, double log_R, double theta)
{
    return (1.0 / theta - 2.0) * log_R + (theta - 1.0) * (t.log_abar + t.log_bbar) +
           log_add_exp(std::log(theta - 1.0), log_R);
}

#endif
