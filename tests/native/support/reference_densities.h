// Textbook copula densities, written independently of the library's kernels,
// for the density and Frank tests: closed forms in long double, the Frank and
// Clayton forms in quadruple precision (libquadmath), and Gauss-Legendre rules
// for integrating a density over the unit square.
#ifndef TALVRETH_REFERENCE_DENSITIES_H
#define TALVRETH_REFERENCE_DENSITIES_H

#include <cmath>
#include <vector>
#include <quadmath.h>

namespace refdens {

using ld = long double;
using quad = __float128;

// ---- Gauss-Legendre rules -------------------------------------------------

struct Rule {
    std::vector<double> nodes, weights;
};

// n-point rule on (lo, hi): roots of the Legendre polynomial P_n by Newton's
// method from Chebyshev starting values, weights 2 / ((1 - x^2) P_n'(x)^2).
inline void append_gauss_legendre(int n, ld lo, ld hi, Rule *rule)
{
    const ld pi = 3.14159265358979323846264338327950288L;
    for (int i = 0; i < n; ++i) {
        ld x = std::cos(pi * (i + 0.75L) / (n + 0.5L)), dp = 0.0L;
        for (int iter = 0; iter < 100; ++iter) {
            ld p0 = 1.0L, p1 = x;
            for (int k = 2; k <= n; ++k) {
                ld p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            dp = n * (x * p1 - p0) / (x * x - 1.0L);
            ld step = p1 / dp;
            x -= step;
            if (std::fabs(step) < 1e-19L) break;
        }
        ld w = 2.0L / ((1.0L - x * x) * dp * dp);
        rule->nodes.push_back((double) (lo + (hi - lo) * (x + 1.0L) / 2.0L));
        rule->weights.push_back((double) ((hi - lo) * w / 2.0L));
    }
}

inline Rule gauss_legendre(int n)
{
    Rule rule;
    append_gauss_legendre(n, 0.0L, 1.0L, &rule);
    return rule;
}

// Composite rule on (0, 1) whose panels shrink geometrically, by factors of
// ten, towards both ends, down to 10^-depth from the end (depth <= 12, so
// that every node near 1 still differs from 1 in double), so that densities
// whose mass piles up in a corner are integrated accurately.
inline Rule graded_gauss_legendre(int n_per_panel, int depth)
{
    std::vector<ld> breaks = {0.0L};
    for (int k = depth; k >= 1; --k) breaks.push_back(std::pow(10.0L, -k));
    breaks.push_back(0.5L);
    for (int k = 1; k <= depth; ++k) breaks.push_back(1.0L - std::pow(10.0L, -k));
    breaks.push_back(1.0L);
    Rule rule;
    for (size_t i = 0; i + 1 < breaks.size(); ++i)
        append_gauss_legendre(n_per_panel, breaks[i], breaks[i + 1], &rule);
    return rule;
}

// ---- closed-form densities, long double ------------------------------------

inline ld normal_cdf(ld z) { return 0.5L * std::erfc(-z / std::sqrt(2.0L)); }
inline ld normal_pdf(ld z) { return std::exp(-z * z / 2.0L) / std::sqrt(2.0L * M_PIl); }

// Unrotated density of family 2..10 (codes as in the library).
inline ld density0(int family, ld theta, ld u, ld v)
{
    switch (family) {
    case 2:  // Clayton
        return (1.0L + theta) * std::pow(u * v, -1.0L - theta) *
               std::pow(std::pow(u, -theta) + std::pow(v, -theta) - 1.0L, -2.0L - 1.0L / theta);
    case 3: {  // Frank
        ld r = -std::expm1(-theta) - std::expm1(-theta * u) * std::expm1(-theta * v);
        return -theta * std::expm1(-theta) * std::exp(-theta * (u + v)) / (r * r);
    }
    case 4: {  // Gumbel
        ld x = -std::log(u), y = -std::log(v);
        ld s = std::pow(x, theta) + std::pow(y, theta);
        ld cdf = std::exp(-std::pow(s, 1.0L / theta));
        return cdf / (u * v) * std::pow(x * y, theta - 1.0L) *
               std::pow(s, 1.0L / theta - 2.0L) * (std::pow(s, 1.0L / theta) + theta - 1.0L);
    }
    case 5: {  // Joe
        ld a = std::pow(1.0L - u, theta), b = std::pow(1.0L - v, theta);
        ld s = a + b - a * b;
        return std::pow(s, 1.0L / theta - 2.0L) *
               std::pow((1.0L - u) * (1.0L - v), theta - 1.0L) * (theta - 1.0L + s);
    }
    case 6: {  // Plackett
        ld eta = theta - 1.0L;
        ld d = 1.0L + eta * (u + v);
        return theta * (1.0L + eta * (u + v - 2.0L * u * v)) /
               std::pow(d * d - 4.0L * theta * eta * u * v, 1.5L);
    }
    case 7: {  // Galambos
        ld x = -std::log(u), y = -std::log(v);
        ld s = std::pow(x, -theta) + std::pow(y, -theta);
        ld cdf_over_uv = std::exp(std::pow(s, -1.0L / theta));
        return cdf_over_uv *
               (1.0L - std::pow(s, -1.0L - 1.0L / theta) *
                           (std::pow(x, -theta - 1.0L) + std::pow(y, -theta - 1.0L)) +
                std::pow(s, -2.0L - 1.0L / theta) * std::pow(x * y, -theta - 1.0L) *
                    (1.0L + theta + std::pow(s, -1.0L / theta)));
    }
    case 8: {  // Huesler-Reiss
        ld x = -std::log(u), y = -std::log(v);
        ld zx = 1.0L / theta + theta / 2.0L * std::log(x / y);
        ld zy = 1.0L / theta + theta / 2.0L * std::log(y / x);
        ld cdf = std::exp(-x * normal_cdf(zx) - y * normal_cdf(zy));
        return cdf / (u * v) * (normal_cdf(zx) * normal_cdf(zy) + theta / (2.0L * y) * normal_pdf(zx));
    }
    case 9:  // Farlie-Gumbel-Morgenstern
        return 1.0L + theta * (1.0L - 2.0L * u) * (1.0L - 2.0L * v);
    case 10:
        return 1.0L;
    default:
        return NAN;
    }
}

// Density of the rotated copula (rotation codes other than 0, 90, 180 act as
// 270): c90(u, v) = c(1 - u, v), c180(u, v) = c(1 - u, 1 - v),
// c270(u, v) = c(u, 1 - v). The complements are taken in double, as a
// caller holding double arguments forms them.
inline ld density(int family, int rotation, double theta, double u, double v)
{
    switch (rotation) {
    case 0:   return density0(family, theta, u, v);
    case 90:  return density0(family, theta, 1.0 - u, v);
    case 180: return density0(family, theta, 1.0 - u, 1.0 - v);
    default:  return density0(family, theta, u, 1.0 - v);
    }
}

// ---- quadruple precision: Frank and Clayton --------------------------------

// Frank denominator R = (1 - e^-t) - (1 - e^-tu)(1 - e^-tv), from whichever of
// two textbook arrangements loses fewer digits at this point (the factored
// one, or the expanded e^-tu + e^-tv - e^-t - e^-t(u+v)).
inline quad frank_R(double u, double v, double theta)
{
    quad t = theta, qu = u, qv = v;
    quad one_minus_e = -expm1q(-t);
    quad product = expm1q(-t * qu) * expm1q(-t * qv);
    quad factored = one_minus_e - product;
    quad eu = expq(-t * qu), ev = expq(-t * qv), e = expq(-t), euv = expq(-t * (qu + qv));
    quad expanded = eu + ev - e - euv;
    quad loss_factored = (fabsq(one_minus_e) + fabsq(product)) / fabsq(factored);
    quad loss_expanded = (eu + ev + e + euv) / fabsq(expanded);
    return loss_factored < loss_expanded ? factored : expanded;
}

// h(u | v) = e^-tv (1 - e^-tu) / R.
inline quad frank_h(double u, double v, double theta)
{
    quad t = theta;
    return expq(-t * (quad) v) * -expm1q(-t * (quad) u) / frank_R(u, v, theta);
}

// c(u, v) = t (1 - e^-t) e^-t(u+v) / R^2.
inline quad frank_c(double u, double v, double theta)
{
    quad t = theta, R = frank_R(u, v, theta);
    return t * -expm1q(-t) * expq(-t * ((quad) u + (quad) v)) / (R * R);
}

// Clayton density (1 + t)(uv)^(-1-t)(u^-t + v^-t - 1)^(-2-1/t); the powers
// stay within the range of quadruple precision for the arguments tested.
inline quad clayton_c(double u, double v, double theta)
{
    quad t = theta, qu = u, qv = v;
    quad one = 1, two = 2;
    return (one + t) * powq(qu * qv, -one - t) *
           powq(powq(qu, -t) + powq(qv, -t) - one, -two - one / t);
}

inline double relative_error(double value, quad reference)
{
    return (double) fabsq(((quad) value - reference) / reference);
}

}  // namespace refdens

#endif
