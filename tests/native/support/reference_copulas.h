// Textbook closed forms of the copula families, written independently of the
// library's kernels, for the native tests: the distribution functions C(u, v)
// of the one-parameter families (in long double, so that finite differences
// of them stay accurate), and the conditional distributions and densities of
// the Gaussian and Student t copulas through R's standalone math library.
#ifndef TALVRETH_REFERENCE_COPULAS_H
#define TALVRETH_REFERENCE_COPULAS_H

#include <cmath>
#include <Rmath.h>

namespace ref {

using ld = long double;

inline ld std_normal_cdf(ld z) { return 0.5L * std::erfc(-z / std::sqrt(2.0L)); }

// Unrotated distribution function of family 2..10 (codes as in the library).
inline ld copula_cdf0(int family, ld theta, ld u, ld v)
{
    switch (family) {
    case 2:  // Clayton
        return std::pow(std::pow(u, -theta) + std::pow(v, -theta) - 1.0L, -1.0L / theta);
    case 3:  // Frank
        return -std::log1p(std::expm1(-theta * u) * std::expm1(-theta * v) /
                           std::expm1(-theta)) / theta;
    case 4:  // Gumbel
        return std::exp(-std::pow(std::pow(-std::log(u), theta) +
                                  std::pow(-std::log(v), theta), 1.0L / theta));
    case 5: {  // Joe
        ld a = std::pow(1.0L - u, theta), b = std::pow(1.0L - v, theta);
        return 1.0L - std::pow(a + b - a * b, 1.0L / theta);
    }
    case 6: {  // Plackett
        ld eta = theta - 1.0L;
        if (std::fabs(eta) < 1e-12L) return u * v;
        ld s = 1.0L + eta * (u + v);
        return (s - std::sqrt(s * s - 4.0L * theta * eta * u * v)) / (2.0L * eta);
    }
    case 7: {  // Galambos
        ld x = -std::log(u), y = -std::log(v);
        return u * v * std::exp(std::pow(std::pow(x, -theta) + std::pow(y, -theta),
                                         -1.0L / theta));
    }
    case 8: {  // Huesler-Reiss
        ld x = -std::log(u), y = -std::log(v);
        return std::exp(-x * std_normal_cdf(1.0L / theta + theta / 2.0L * std::log(x / y))
                        - y * std_normal_cdf(1.0L / theta + theta / 2.0L * std::log(y / x)));
    }
    case 9:  // Farlie-Gumbel-Morgenstern
        return u * v * (1.0L + theta * (1.0L - u) * (1.0L - v));
    case 10:  // independence
        return u * v;
    default:
        return NAN;
    }
}

// Distribution function of the rotated copula; rotation codes other than 0,
// 90 and 180 act as 270.
inline ld copula_cdf(int family, int rotation, ld theta, ld u, ld v)
{
    switch (rotation) {
    case 0:   return copula_cdf0(family, theta, u, v);
    case 90:  return v - copula_cdf0(family, theta, 1.0L - u, v);
    case 180: return u + v - 1.0L + copula_cdf0(family, theta, 1.0L - u, 1.0L - v);
    default:  return u - copula_cdf0(family, theta, u, 1.0L - v);
    }
}

// h(u | v) = dC/dv by a central difference of the textbook C.
inline double cdf_dv(int family, int rotation, double theta, double u, double v,
                     double step = 1e-6)
{
    ld hi = copula_cdf(family, rotation, theta, u, v + step);
    ld lo = copula_cdf(family, rotation, theta, u, v - step);
    return (double) ((hi - lo) / (2.0L * step));
}

// c(u, v) = d2C/dudv by a central difference in both arguments.
inline double cdf_dudv(int family, int rotation, double theta, double u, double v,
                       double step = 1e-4)
{
    ld pp = copula_cdf(family, rotation, theta, u + step, v + step);
    ld pm = copula_cdf(family, rotation, theta, u + step, v - step);
    ld mp = copula_cdf(family, rotation, theta, u - step, v + step);
    ld mm = copula_cdf(family, rotation, theta, u - step, v - step);
    return (double) ((pp - pm - mp + mm) / (4.0L * step * step));
}

// Gaussian copula, correlation rho: conditional distribution and density.
inline double gauss_h(double u, double v, double rho)
{
    double x = qnorm(u, 0.0, 1.0, 1, 0), y = qnorm(v, 0.0, 1.0, 1, 0);
    return pnorm((x - rho * y) / std::sqrt(1.0 - rho * rho), 0.0, 1.0, 1, 0);
}

inline double gauss_density(double u, double v, double rho)
{
    double x = qnorm(u, 0.0, 1.0, 1, 0), y = qnorm(v, 0.0, 1.0, 1, 0);
    double r2 = 1.0 - rho * rho;
    return std::exp(-(rho * rho * (x * x + y * y) - 2.0 * rho * x * y) / (2.0 * r2)) /
           std::sqrt(r2);
}

// Student t copula, correlation rho, nu degrees of freedom.
inline double t_h(double u, double v, double rho, double nu)
{
    double x = qt(u, nu, 1, 0), y = qt(v, nu, 1, 0);
    double s = std::sqrt((1.0 - rho * rho) * (nu + y * y) / (nu + 1.0));
    return pt((x - rho * y) / s, nu + 1.0, 1, 0);
}

inline double t_density(double u, double v, double rho, double nu)
{
    double x = qt(u, nu, 1, 0), y = qt(v, nu, 1, 0);
    double r2 = 1.0 - rho * rho;
    double q = (x * x + y * y - 2.0 * rho * x * y) / r2;
    double log_joint = lgammafn((nu + 2.0) / 2.0) - lgammafn(nu / 2.0) -
                       std::log(M_PI * nu) - 0.5 * std::log(r2) -
                       (nu + 2.0) / 2.0 * std::log1p(q / nu);
    return std::exp(log_joint - dt(x, nu, 1) - dt(y, nu, 1));
}

}  // namespace ref

#endif
