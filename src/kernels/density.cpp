// Copula densities c(u, v) = d^2 C(u, v) / du dv of the eleven families.
//
// Six families have a kernel of their own, written on unrotated arguments;
// the dispatcher maps the arguments for the rotation code once, before the
// switch on the family code, and returns the kernel's value unchanged.
// Gaussian, Student t, Frank, Farlie-Gumbel-Morgenstern and independence are
// computed in the dispatcher. No parameter range is checked: values outside a
// family's range flow through the formulas.
#include <cmath>
#include <limits>
#include "kernels.h"
#include "elliptic.h"
#include "frank.h"
#include "special.h"

namespace {

// Quantiles from the smaller of the argument and its complement; 1 - x is
// exact for x >= 1/2, so nothing is lost near 1.
double gaussian_density(double u, double v, double rho)
{
    const double x = qnorm_approx_pair(u, 1.0 - u);
    const double y = qnorm_approx_pair(v, 1.0 - v);
    return std::exp(gaussian_log_density(x, y, rho));
}

double student_t_density(double u, double v, double rho, double nu)
{
    const double x = qt_solve_pair(u, 1.0 - u, nu);
    const double y = qt_solve_pair(v, 1.0 - v, nu);
    return std::exp(student_t_log_density(x, y, rho, nu));
}

}  // namespace

// Clayton, on the log scale:
//   log c = log(1 + theta) - (1 + theta)(log u + log v)
//           - (2 + 1/theta) log(u^-theta + v^-theta - 1),
// where, with m and n the larger and smaller of -theta log u and
// -theta log v, log(u^-theta + v^-theta - 1) = m + log1p(e^(n - m)(1 - e^-n)).
// Neither power is formed, so nothing overflows near the lower corner or for
// large theta, and the logarithm keeps its relative precision as theta -> 0.
// theta = 0 is the independence copula.
double clayton_density(double u, double v, double theta)
{
    if (theta == 0.0) return 1.0;
    double log_u = std::log(u), log_v = std::log(v);
    double m = std::fmax(-theta * log_u, -theta * log_v);
    double n = std::fmin(-theta * log_u, -theta * log_v);
    double log_sum = m + std::log1p(std::exp(n - m) * -std::expm1(-n));
    return std::exp(std::log1p(theta) - (1.0 + theta) * (log_u + log_v) -
                    (2.0 + 1.0 / theta) * log_sum);
}

double gumbel_density(double u, double v, double theta)
{
    double x = -std::log(u), y = -std::log(v);
    double a = std::pow(x, theta), b = std::pow(y, theta);
    double s = a + b;
    double A = std::pow(s, 1.0 / theta);
    return std::exp(-A) * A * a * b * (theta + A - 1.0) / (s * s * x * y * u * v);
}

double joe_density(double u, double v, double theta)
{
    double a = std::pow(1.0 - u, theta), b = std::pow(1.0 - v, theta);
    double f = a + b - a * b;
    return ((theta - 1.0) * a * b + a * a * b + a * b * b - a * a * b * b) *
           std::pow(f, 1.0 / theta) / (f * f) / ((1.0 - u) * (1.0 - v));
}

// Plackett: c = theta (1 + d S) / F^(3/2), d = theta - 1,
// S = u(1 - v) + v(1 - u), F = 1 + 2 d S + d^2 (u - v)^2 (the expansion of
// (1 + d(u + v))^2 - 4 theta d uv), whose terms are non-negative for
// theta >= 1; below 1 by the reflection c(u, v; theta) = c(1 - u, v; 1/theta).
double plackett_density(double u, double v, double theta)
{
    if (theta < 1.0) {
        theta = 1.0 / theta;
        u = 1.0 - u;
    }
    const double d = theta - 1.0, uv = u - v;
    const double S = u * (1.0 - v) + v * (1.0 - u);
    const double F = 1.0 + 2.0 * d * S + d * d * uv * uv;
    return theta * (1.0 + d * S) / (F * std::sqrt(F));
}

// c = 1 + theta (1 - 2u)(1 - 2v), as (1 - theta) + 2 theta (uv + (1 - u)(1 - v))
// for theta >= 0 and (1 + theta) - 2 theta (u(1 - v) + v(1 - u)) below: the
// sum of two non-negative terms for |theta| <= 1, which keeps its relative
// precision where the density vanishes.
double fgm_density(double u, double v, double theta)
{
    const double ubar = 1.0 - u, vbar = 1.0 - v;
    if (theta >= 0.0) return (1.0 - theta) + 2.0 * theta * (u * v + ubar * vbar);
    return (1.0 + theta) - 2.0 * theta * (u * vbar + v * ubar);
}

double galambos_density(double u, double v, double theta)
{
    double log_u = std::log(u), log_v = std::log(v);
    double x = -log_u, y = -log_v;
    double p = std::pow(x, -theta - 1.0), q = std::pow(y, -theta - 1.0);
    double s = x * p + y * q;
    double g = std::pow(s, -1.0 / theta - 1.0);
    double A = s * g;
    double log_C = log_u + log_v + A;
    return std::exp(log_C - log_u - log_v) *
           (1.0 + (g / s) * p * q * (theta + 1.0 + A) - (p + q) * g);
}

double huesler_reiss_density(double u, double v, double theta)
{
    double lu = std::log(u), lv = std::log(v);
    double L = std::log(lu / lv);
    double z1 = (theta / 2.0) * L + 1.0 / theta;
    double z2 = 1.0 / theta - (theta / 2.0) * L;
    double P1 = normal_cdf(z1), P2 = normal_cdf(z2);
    double C = std::exp(lu * P1 + lv * P2);
    return (P1 * P2 - (theta / 2.0) * normal_pdf(z1) / lv) * C / (u * v);
}

namespace {

// Nearest interior points to the edges that a reflection 1 - x maps onto each
// other exactly.
constexpr double kEdgeInside = 0x1p-53;

// An argument of exactly 0 or 1 is moved to 2^-53 or 1 - 2^-53. The engines
// pass h-values of the level above as first argument, and under strong
// dependence h(u | v) rounds to exactly 1 (or underflows to 0) at the outer
// quadrature nodes; there the Gaussian, Student t, Clayton, Gumbel, Joe,
// Galambos and Huesler-Reiss formulas are 0/0 or inf - inf, and one NaN made
// the whole likelihood NaN. The families whose formulas are finite on the
// edge change only by rounding. Arguments outside [0, 1] are left alone.
double inside_edges(double x)
{
    if (x == 0.0) return kEdgeInside;
    if (x == 1.0) return 1.0 - kEdgeInside;
    return x;
}

}  // namespace

double copula_density(double u, double v, int family, int rotation, double par,
                      double par2)
{
    u = inside_edges(u);
    v = inside_edges(v);

    // Arguments of the rotated families: c90(u, v) = c(1 - u, v),
    // c180(u, v) = c(1 - u, 1 - v), c270(u, v) = c(u, 1 - v).
    double a = u, b = v;
    switch (rotation) {
    case 0:   break;
    case 90:  a = 1.0 - u; break;
    case 180: a = 1.0 - u; b = 1.0 - v; break;
    default:  b = 1.0 - v; break;
    }

    switch (static_cast<unsigned>(family)) {
    case 0:  return gaussian_density(u, v, par);
    case 1:  return student_t_density(u, v, par, par2);
    case 2:  return clayton_density(a, b, par);
    case 3:  return frank_density(u, v, par);
    case 4:  return gumbel_density(a, b, par);
    case 5:  return joe_density(a, b, par);
    case 6:  return plackett_density(a, b, par);
    case 7:  return galambos_density(a, b, par);
    case 8:  return huesler_reiss_density(a, b, par);
    case 9:  return fgm_density(a, b, par);
    case 10: return 1.0;
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}
