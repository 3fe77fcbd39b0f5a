// Conditional distribution functions h(u | v) = dC(u, v)/dv of the copula
// families, and the dispatcher that applies the rotation code.
#include <cmath>
#include "kernels.h"
#include "frank.h"
#include "special.h"
#include "log_scale.h"
#include "archimedean.h"

// ---- Clayton, Gumbel, Joe, Galambos, Huesler-Reiss -------------------------
//
// Each of these families is written as log K(a | b) on (a, abar, b, bbar),
// abar = 1 - a and bbar = 1 - b, in a form without cancellation: logarithms
// of arguments near 1 come from their complements, no power is formed that
// could overflow, and the sums are of terms of one sign. K is then exp of
// it and 1 - K is -expm1 of it, each to full relative precision, the latter
// where K is near 1. The plain kernels K(a, b) take abar = 1 - a and
// bbar = 1 - b.

// Clayton: K = (1 + T)^-(1 + 1/theta) with T = (a^-theta - 1) b^theta, so
// log K = -(1 + 1/theta) log1p(T), and with X = -theta log a,
// Y = -theta log b, log T = X - Y + log(1 - e^-X). theta = 0 is the
// independence copula; a negative theta, outside the family, keeps the
// plain power form.
double clayton_log_hfunc(double a, double abar, double b, double bbar,
                         double theta)
{
    if (a == 0.0) return -HUGE_VAL;
    if (b == 0.0) return 0.0;
    if (theta == 0.0) return log_from_pair(a, abar);
    if (theta < 0.0)
        return (-1.0 - 1.0 / theta) *
               std::log((std::pow(a, -theta) - 1.0) * std::pow(b, theta) + 1.0);
    return clayton_log_h(clayton_log1p_t(clayton_terms(a, abar, b, bbar, theta)), theta);
}

namespace {
// Arguments exactly at 0 or 1 are moved inside, where the logarithms are
// finite.
constexpr double kGumbelLowerEdge = 1e-7;
constexpr double kGumbelUpperEdge = 0.9999999;

void gumbel_inside_edges(double *x, double *xbar)
{
    if (*x == 0.0) {
        *x = kGumbelLowerEdge;
        *xbar = 1.0 - kGumbelLowerEdge;
    } else if (*x == 1.0 || *xbar == 0.0) {
        *x = kGumbelUpperEdge;
        *xbar = 1.0 - kGumbelUpperEdge;
    }
}
}  // namespace

// Gumbel: with x = -log a, y = -log b, M and mu the larger and smaller of
// them and t = (mu / M)^theta, the copula's r = (x^theta + y^theta)^(1/theta)
// is M (1 + E), E = expm1(log1p(t) / theta), and
//   log K = y - r + (theta - 1) (log y - log r)
//         = (y - M) - M E + (theta - 1) (log y - log M - log1p(t) / theta).
double gumbel_log_hfunc(double a, double abar, double b, double bbar,
                        double theta)
{
    gumbel_inside_edges(&b, &bbar);
    if (a == 0.0) {
        a = kGumbelLowerEdge;
        abar = 1.0 - kGumbelLowerEdge;
    }
    return gumbel_log_h(exponent_pair(a, abar, b, bbar, theta), theta);
}

// Joe: with e = abar^theta and f = bbar^theta, K = l^(1/theta - 1) (1 - e)
// where l = 1 + e (1 - f) / f, so that log l = log1p(q) with
// log q = log e - log f + log(1 - f), every factor formed from logarithms.
double joe_log_hfunc(double a, double abar, double b, double bbar,
                     double theta)
{
    const JoeTerms t = joe_terms(a, abar, b, bbar, theta);
    return joe_log_h(t, joe_log_l(t), theta);
}

// Galambos: with x = -log a, y = -log b, M and mu the larger and smaller,
// t = (mu / M)^theta and delta = (x^-theta + y^-theta)^(-1/theta)
// = mu (1 + t)^(-1/theta), K = e^(delta - x) (1 - (1 + (y/x)^theta)^(-1 - 1/theta)):
//   log K = (mu - x) + mu expm1(-log1p(t) / theta)
//           + log(1 - exp(-(1 + 1/theta) log1p((y/x)^theta))).
double galambos_log_hfunc(double a, double abar, double b, double bbar,
                          double theta)
{
    const ExponentPair e = exponent_pair(a, abar, b, bbar, theta);
    const double delta_minus_x = (e.mu - e.x) + e.mu * std::expm1(-e.log1p_t / theta);
    return delta_minus_x +
           log1mexp((1.0 + 1.0 / theta) * log1pexp(theta * (e.log_y - e.log_x)));
}

// Huesler-Reiss: with X = -log a, Y = -log b and
// z_a = 1/theta - (theta/2) log(Y/X), z_b = 1/theta + (theta/2) log(Y/X),
//   log K = Y Phi(-z_b) - X Phi(z_a) + log Phi(z_b).
double huesler_reiss_log_hfunc(double a, double abar, double b, double bbar,
                               double theta)
{
    if (a == 0.0) return -HUGE_VAL;
    if (b == 0.0) return 0.0;
    const double X = -log_from_pair(a, abar), Y = -log_from_pair(b, bbar);
    const double r = std::log(Y) - std::log(X);
    const double z_a = 1.0 / theta - (theta / 2.0) * r;
    const double z_b = 1.0 / theta + (theta / 2.0) * r;
    return Y * normal_cdf(-z_b) - X * normal_cdf(z_a) + log_normal_cdf(z_b);
}

double clayton_hfunc_full(double a, double abar, double b, double bbar, double theta)
{
    return std::exp(clayton_log_hfunc(a, abar, b, bbar, theta));
}
double clayton_hfunc_complement(double a, double abar, double b, double bbar,
                                double theta)
{
    if (theta == 0.0) return abar;
    return -std::expm1(clayton_log_hfunc(a, abar, b, bbar, theta));
}
double gumbel_hfunc_full(double a, double abar, double b, double bbar, double theta)
{
    return std::exp(gumbel_log_hfunc(a, abar, b, bbar, theta));
}
double gumbel_hfunc_complement(double a, double abar, double b, double bbar,
                               double theta)
{
    return -std::expm1(gumbel_log_hfunc(a, abar, b, bbar, theta));
}
double joe_hfunc_full(double a, double abar, double b, double bbar, double theta)
{
    return std::exp(joe_log_hfunc(a, abar, b, bbar, theta));
}
double joe_hfunc_complement(double a, double abar, double b, double bbar,
                            double theta)
{
    return -std::expm1(joe_log_hfunc(a, abar, b, bbar, theta));
}
double galambos_hfunc_full(double a, double abar, double b, double bbar, double theta)
{
    return std::exp(galambos_log_hfunc(a, abar, b, bbar, theta));
}
double galambos_hfunc_complement(double a, double abar, double b, double bbar,
                                 double theta)
{
    return -std::expm1(galambos_log_hfunc(a, abar, b, bbar, theta));
}
double huesler_reiss_hfunc_full(double a, double abar, double b, double bbar,
                                double theta)
{
    return std::exp(huesler_reiss_log_hfunc(a, abar, b, bbar, theta));
}
double huesler_reiss_hfunc_complement(double a, double abar, double b,
                                      double bbar, double theta)
{
    return -std::expm1(huesler_reiss_log_hfunc(a, abar, b, bbar, theta));
}

double clayton_hfunc(double a, double b, double theta)
{
    return clayton_hfunc_full(a, 1.0 - a, b, 1.0 - b, theta);
}
double gumbel_hfunc(double a, double b, double theta)
{
    return gumbel_hfunc_full(a, 1.0 - a, b, 1.0 - b, theta);
}
double joe_hfunc(double a, double b, double theta)
{
    return joe_hfunc_full(a, 1.0 - a, b, 1.0 - b, theta);
}
double galambos_hfunc(double a, double b, double theta)
{
    return galambos_hfunc_full(a, 1.0 - a, b, 1.0 - b, theta);
}
double huesler_reiss_hfunc(double a, double b, double theta)
{
    return huesler_reiss_hfunc_full(a, 1.0 - a, b, 1.0 - b, theta);
}

namespace {

// Gaussian copula, correlation rho.
double gaussian_hfunc(double u, double v, double rho)
{
    if (u <= 0.0 || v <= 0.0 || v >= 1.0) return 0.0;
    // u >= 1 has the quantile +infinity; a NaN u stays NaN
    const double x = u >= 1.0 ? INFINITY : qnorm_approx(u);
    const double y = qnorm_approx(v);
    return normal_cdf((x - rho * y) / std::sqrt(1.0 - rho * rho));
}

// v exactly at 0 or 1 is moved inside, where the quantile is finite.
constexpr double kStudentLowerEdge = 1e-5;
constexpr double kStudentUpperEdge = 0.99999;

// Student t copula, correlation rho, nu degrees of freedom: the quantiles
// use nu degrees of freedom, the conditional distribution nu + 1.
double student_t_hfunc(double u, double v, double rho, double nu)
{
    if (v == 0.0)
        v = kStudentLowerEdge;
    else if (v == 1.0)
        v = kStudentUpperEdge;
    const double y = v <= 0.0 ? -INFINITY : v >= 1.0 ? INFINITY : qt_solve(v, nu);
    const double x = u <= 0.0 ? -INFINITY : u >= 1.0 ? INFINITY : qt_solve(u, nu);
    const double s = std::sqrt((1.0 - rho * rho) * (y * y + nu) / (nu + 1.0));
    return pt_cdf((x - rho * y) / s, nu + 1.0);
}

double plackett_hfunc(double u, double v, double theta)
{
    const double eta = theta - 1.0;
    const double s = (u + v) * eta + 1.0;
    const double D = s * s - 4.0 * theta * eta * v * u;
    return 0.5 * (1.0 - (v * eta + 1.0 - (eta + 2.0) * u) / std::sqrt(D));
}

// Farlie-Gumbel-Morgenstern.
double fgm_hfunc(double a, double b, double theta)
{
    return (1.0 + theta * (1.0 - 2.0 * b) * (1.0 - a)) * a;
}

using UnrotatedHfunc = double (*)(double a, double b, double theta);

// h-functions of the rotated copulas C90(u, v) = v - C(1 - u, v),
// C180(u, v) = u + v - 1 + C(1 - u, 1 - v) and C270(u, v) = u - C(u, 1 - v),
// from the unrotated K. Codes other than 0, 90 and 180 act as 270.
double rotated_hfunc(UnrotatedHfunc K, int rotation, double u, double v,
                     double theta)
{
    switch (rotation) {
    case 0:   return K(u, v, theta);
    case 90:  return 1.0 - K(1.0 - u, v, theta);
    case 180: return 1.0 - K(1.0 - u, 1.0 - v, theta);
    default:  return K(u, 1.0 - v, theta);
    }
}

}  // namespace

// h(u | v) of the copula given by (family, rotation, par, par2). Whatever the
// family, code or parameter, u = 0 gives 0 and u = 1 gives 1; unknown family
// codes give NaN inside (0, 1). The Gaussian, Student t, Frank, Plackett and
// independence families do not read the rotation code.
double hfunc(double u, double v, int family, int rotation, double par,
             double par2)
{
    if (u == 0.0) return 0.0;
    if (u == 1.0) return 1.0;

    switch (static_cast<unsigned>(family)) {
    case 0:  return gaussian_hfunc(u, v, par);
    case 1:  return student_t_hfunc(u, v, par, par2);
    // Clayton, Gumbel, Joe, Galambos and Huesler-Reiss through their forms
    // on the arguments and complements: a rotation that reflects u takes the
    // complement form at a = 1 - u with abar = u itself.
    case 2:
    case 4:
    case 5:
    case 7:
    case 8:  return hfunc_full(u, 1.0 - u, v, 1.0 - v, family, rotation, par, par2);
    case 3:  return frank_hfunc(u, v, par);
    case 6:  return plackett_hfunc(u, v, par);
    case 9:  return rotated_hfunc(fgm_hfunc, rotation, u, v, par);
    case 10: return u;  // independence
    default: return NAN;
    }
}

// ---- h and 1 - h from the arguments and their complements -------------------
//
// The unrotated kernels below take (a, abar, b, bbar) so that a family can
// form whichever of a or 1 - a it needs without cancellation. Until a family
// has forms of its own, K is its plain h-function and 1 - K is taken by
// subtraction.

double fgm_hfunc_full(double a, double, double b, double, double theta)
{
    return fgm_hfunc(a, b, theta);
}
double fgm_hfunc_complement(double a, double abar, double b, double bbar,
                            double theta)
{
    return 1.0 - fgm_hfunc_full(a, abar, b, bbar, theta);
}

namespace {

using UnrotatedHfuncFull = double (*)(double a, double abar, double b,
                                      double bbar, double theta);

struct HfuncPair {
    UnrotatedHfuncFull full;
    UnrotatedHfuncFull complement;
};

// h or 1 - h of a rotated copula from the unrotated K and 1 - K:
// rotation 90 takes 1 - K(1 - u | v), 180 takes 1 - K(1 - u | 1 - v) and 270
// takes K(u | 1 - v); a reflection of u swaps h with its complement.
double rotated_value(HfuncPair K, bool want_complement, int rotation, double u,
                     double ubar, double v, double vbar, double theta)
{
    switch (rotation) {
    case 0:
        return (want_complement ? K.complement : K.full)(u, ubar, v, vbar, theta);
    case 90:
        return (want_complement ? K.full : K.complement)(ubar, u, v, vbar, theta);
    case 180:
        return (want_complement ? K.full : K.complement)(ubar, u, vbar, v, theta);
    default:
        return (want_complement ? K.complement : K.full)(u, ubar, vbar, v, theta);
    }
}

// Families without a rotation: value from u and v, complement by subtraction,
// until they have forms of their own.
double unrotated_value(bool want_complement, double u, double ubar, double v,
                       double vbar, int family, double par, double par2)
{
    (void)ubar;
    (void)vbar;
    const double h = hfunc(u, v, family, 0, par, par2);
    return want_complement ? 1.0 - h : h;
}

double hfunc_side(bool want_complement, double u, double ubar, double v,
                  double vbar, int family, int rotation, double par,
                  double par2)
{
    if (u == 0.0) return want_complement ? 1.0 : 0.0;
    if (u == 1.0 || ubar == 0.0) return want_complement ? 0.0 : 1.0;

    switch (static_cast<unsigned>(family)) {
    case 2:
        return rotated_value({clayton_hfunc_full, clayton_hfunc_complement},
                             want_complement, rotation, u, ubar, v, vbar, par);
    case 4:
        return rotated_value({gumbel_hfunc_full, gumbel_hfunc_complement},
                             want_complement, rotation, u, ubar, v, vbar, par);
    case 5:
        return rotated_value({joe_hfunc_full, joe_hfunc_complement},
                             want_complement, rotation, u, ubar, v, vbar, par);
    case 7:
        return rotated_value({galambos_hfunc_full, galambos_hfunc_complement},
                             want_complement, rotation, u, ubar, v, vbar, par);
    case 8:
        return rotated_value(
            {huesler_reiss_hfunc_full, huesler_reiss_hfunc_complement},
            want_complement, rotation, u, ubar, v, vbar, par);
    case 9:
        return rotated_value({fgm_hfunc_full, fgm_hfunc_complement},
                             want_complement, rotation, u, ubar, v, vbar, par);
    case 10:
        return want_complement ? ubar : u;
    default:
        return unrotated_value(want_complement, u, ubar, v, vbar, family, par,
                               par2);
    }
}

}  // namespace

double hfunc_full(double u, double ubar, double v, double vbar, int family,
                  int rotation, double par, double par2)
{
    return hfunc_side(false, u, ubar, v, vbar, family, rotation, par, par2);
}

double hfunc_complement(double u, double ubar, double v, double vbar,
                        int family, int rotation, double par, double par2)
{
    return hfunc_side(true, u, ubar, v, vbar, family, rotation, par, par2);
}

double hfunc_difference(double u_hi, double ubar_hi, double u_lo,
                        double ubar_lo, double v, double vbar, int family,
                        int rotation, double par, double par2)
{
    const double h_hi =
        hfunc_full(u_hi, ubar_hi, v, vbar, family, rotation, par, par2);
    if (!(h_hi > 0.5))
        return h_hi - hfunc_full(u_lo, ubar_lo, v, vbar, family, rotation, par, par2);
    return hfunc_complement(u_lo, ubar_lo, v, vbar, family, rotation, par, par2) -
           hfunc_complement(u_hi, ubar_hi, v, vbar, family, rotation, par, par2);
}
