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
#include "prepared_bifactor.h"
#include "elliptic.h"
#include "frank.h"
#include "special.h"
#include "log_scale.h"
#include "archimedean.h"
#include "extreme_value.h"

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
    // outside the square the density is not defined (the infinite quantiles
    // there would take the limits of the far tails)
    if (!(u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0))
        return std::numeric_limits<double>::quiet_NaN();
    const double x = qt_solve_pair(u, 1.0 - u, nu);
    const double y = qt_solve_pair(v, 1.0 - v, nu);
    return std::exp(student_t_log_density(x, y, rho, nu));
}

}  // namespace

double elliptic_log_density_constant(int family, double rho, double nu)
{
    if (family == 0) return gaussian_half_log_r(rho);
    return student_t_log_joint_constant(rho, nu);
}

double elliptic_margin_log_pdf(int family, double x, double nu)
{
    return family == 0 ? 0.0 : student_t_log_pdf(x, nu);
}

double elliptic_density_terms(int family, double x, double y, double rho,
                              double nu, double constant, double log_pdf_x,
                              double log_pdf_y)
{
    if (family == 0) return std::exp(gaussian_log_density_terms(x, y, rho, constant));
    return std::exp(student_t_log_density_terms(x, y, rho, nu, constant, log_pdf_x,
                                                log_pdf_y));
}

// ---- Clayton, Gumbel, Joe, Galambos, Huesler-Reiss -------------------------
//
// log c on (a, abar, b, bbar), abar = 1 - a and bbar = 1 - b: logarithms of
// arguments near 1 come from their complements, no power is formed that
// could overflow, and no sum of terms of opposite sign loses the value.

// Clayton, Gumbel and Joe: the log densities of archimedean.h on their
// shared terms. Clayton's theta = 0 is the independence copula.
double clayton_log_density(double a, double abar, double b, double bbar,
                           double theta)
{
    if (clayton_independent(theta)) return 0.0;
    const ClaytonTerms t = clayton_terms(a, abar, b, bbar, theta);
    return clayton_log_c(t, clayton_log_s(t), theta);
}

double gumbel_log_density(double a, double abar, double b, double bbar,
                          double theta)
{
    return gumbel_log_c(exponent_pair(a, abar, b, bbar, theta), theta);
}

double joe_log_density(double a, double abar, double b, double bbar,
                       double theta)
{
    const JoeTerms t = joe_terms(a, abar, b, bbar, theta);
    return joe_log_c(t, joe_log_r(t), theta);
}

// Galambos and Huesler-Reiss: the log densities of extreme_value.h.
double galambos_log_density(double a, double abar, double b, double bbar,
                            double theta)
{
    return galambos_log_c(exponent_pair(a, abar, b, bbar, theta), theta);
}

double huesler_reiss_log_density(double a, double abar, double b, double bbar,
                                 double theta)
{
    return huesler_reiss_log_c(huesler_reiss_terms(a, abar, b, bbar, theta), theta);
}

double clayton_density(double u, double v, double theta)
{
    return std::exp(clayton_log_density(u, 1.0 - u, v, 1.0 - v, theta));
}
double gumbel_density(double u, double v, double theta)
{
    return std::exp(gumbel_log_density(u, 1.0 - u, v, 1.0 - v, theta));
}
double joe_density(double u, double v, double theta)
{
    return std::exp(joe_log_density(u, 1.0 - u, v, 1.0 - v, theta));
}
double galambos_density(double u, double v, double theta)
{
    return std::exp(galambos_log_density(u, 1.0 - u, v, 1.0 - v, theta));
}
double huesler_reiss_density(double u, double v, double theta)
{
    return std::exp(huesler_reiss_log_density(u, 1.0 - u, v, 1.0 - v, theta));
}

// Plackett: c = theta (1 + d S) / F^(3/2), d = theta - 1,
// S = u(1 - v) + v(1 - u), F = 1 + 2 d S + d^2 (u - v)^2 (the expansion of
// (1 + d(u + v))^2 - 4 theta d uv), whose terms are non-negative for
// theta >= 1; below 1 by the reflection c(u, v; theta) = c(1 - u, v; 1/theta).
double plackett_density(double u, double v, double theta)
{
    const bool reflected = theta < 1.0;
    // u - v of the point the formula sees, without the rounding of 1 - u
    const double uv = plackett_difference(u, 1.0 - u, v, reflected);
    // the reflected u' = 1 - u keeps u itself as its complement
    double ubar = 1.0 - u;
    if (reflected) {
        theta = 1.0 / theta;
        ubar = u;
        u = 1.0 - u;
    }
    const double d = theta - 1.0;
    const double S = u * (1.0 - v) + v * ubar;
    const double F = 1.0 + 2.0 * d * S + d * d * uv * uv;
    return theta * (1.0 + d * S) / (F * std::sqrt(F));
}

// c = 1 + theta (1 - 2u)(1 - 2v), as (1 - theta) + 2 theta (uv + (1 - u)(1 - v))
// for theta >= 0 and (1 + theta) - 2 theta (u(1 - v) + v(1 - u)) below: the
// sum of two non-negative terms for |theta| <= 1, which keeps its relative
// precision where the density vanishes.
double fgm_density(double u, double v, double theta)
{
    return fgm_density_full(u, 1.0 - u, v, 1.0 - v, theta);
}

double fgm_density_full(double u, double ubar, double v, double vbar,
                        double theta)
{
    if (theta >= 0.0) return (1.0 - theta) + 2.0 * theta * (u * v + ubar * vbar);
    return (1.0 + theta) - 2.0 * theta * (u * vbar + v * ubar);
}

namespace {

// inside_edges (prepared_bifactor.h) moves an argument of exactly 0 or 1 to
// 2^-53 or 1 - 2^-53, the nearest interior points that a reflection 1 - x
// maps onto each other exactly. The engines pass h-values of the level above
// as first argument, and under strong dependence h(u | v) rounds to exactly
// 1 (or underflows to 0) at the outer quadrature nodes; there the Gaussian,
// Student t, Clayton, Gumbel, Joe, Galambos and Huesler-Reiss formulas are
// 0/0 or inf - inf, and one NaN made the whole likelihood NaN. The families
// whose formulas are finite on the edge change only by rounding. Arguments
// outside [0, 1] are left alone.

using LogDensity = double (*)(double a, double abar, double b, double bbar,
                             double theta);

// Density of a rotated copula from the log density on the arguments and
// their complements as the caller gives them; a reflected argument takes the
// complement (exactly 1 - u when the caller has formed it so, keeping u as
// its complement).
double rotated_density_full(LogDensity log_c, int rotation, double u,
                            double ubar, double v, double vbar, double theta)
{
    switch (rotation) {
    case 0:   return std::exp(log_c(u, ubar, v, vbar, theta));
    case 90:  return std::exp(log_c(ubar, u, v, vbar, theta));
    case 180: return std::exp(log_c(ubar, u, vbar, v, theta));
    default:  return std::exp(log_c(u, ubar, vbar, v, theta));
    }
}

double rotated_density(LogDensity log_c, int rotation, double u, double v,
                       double theta)
{
    return rotated_density_full(log_c, rotation, u, 1.0 - u, v, 1.0 - v, theta);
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
    case 2:  return rotated_density(clayton_log_density, rotation, u, v, par);
    case 3:  return frank_density(u, v, par);
    case 4:  return rotated_density(gumbel_log_density, rotation, u, v, par);
    case 5:  return rotated_density(joe_log_density, rotation, u, v, par);
    case 6:  return plackett_density(a, b, par);
    case 7:  return rotated_density(galambos_log_density, rotation, u, v, par);
    case 8:  return rotated_density(huesler_reiss_log_density, rotation, u, v, par);
    case 9:  return fgm_density(a, b, par);
    case 10: return 1.0;
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

double copula_density_full(double u, double ubar, double v, double vbar,
                           int family, int rotation, double par, double par2)
{
    // An argument at an edge is moved inside by copula_density.
    if (!(u > 0.0 && ubar > 0.0 && v > 0.0 && vbar > 0.0))
        return copula_density(u, v, family, rotation, par, par2);
    switch (static_cast<unsigned>(family)) {
    case 0:
        return std::exp(gaussian_log_density(qnorm_approx_pair(u, ubar),
                                             qnorm_approx_pair(v, vbar), par));
    case 1:
        return std::exp(student_t_log_density(qt_solve_pair_far(u, ubar, par2),
                                              qt_solve_pair_far(v, vbar, par2),
                                              par, par2));
    case 2:  return rotated_density_full(clayton_log_density, rotation, u, ubar, v, vbar, par);
    case 4:  return rotated_density_full(gumbel_log_density, rotation, u, ubar, v, vbar, par);
    case 5:  return rotated_density_full(joe_log_density, rotation, u, ubar, v, vbar, par);
    case 7:  return rotated_density_full(galambos_log_density, rotation, u, ubar, v, vbar, par);
    case 8:  return rotated_density_full(huesler_reiss_log_density, rotation, u, ubar, v, vbar, par);
    case 9:
        // the arguments of the rotated copula, as in copula_density
        switch (rotation) {
        case 0:   return fgm_density_full(u, ubar, v, vbar, par);
        case 90:  return fgm_density_full(ubar, u, v, vbar, par);
        case 180: return fgm_density_full(ubar, u, vbar, v, par);
        default:  return fgm_density_full(u, ubar, vbar, v, par);
        }
    // Frank, Plackett and independence have densities that are smooth and
    // positive up to the edges, where u alone gives them to full precision.
    default: return copula_density(u, v, family, rotation, par, par2);
    }
}
