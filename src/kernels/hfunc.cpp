// Conditional distribution functions h(u | v) = dC(u, v)/dv of the copula
// families, and the dispatcher that applies the rotation code.
#include <cmath>
#include "kernels.h"
#include "prepared_bifactor.h"
#include "frank.h"
#include "special.h"
#include "elliptic.h"
#include "log_scale.h"
#include "archimedean.h"
#include "extreme_value.h"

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
    if (clayton_independent(theta)) return log_from_pair(a, abar);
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
    } else if (*xbar == 0.0) {
        // x = 1.0 with a positive complement is a point within rounding of 1
        // known by its distance from 1 (a reflected score below 2^-54): the
        // logarithms are finite there and it stays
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

// Galambos and Huesler-Reiss: the log h-functions of extreme_value.h.
double galambos_log_hfunc(double a, double abar, double b, double bbar,
                          double theta)
{
    return galambos_log_h(exponent_pair(a, abar, b, bbar, theta), theta);
}

// Huesler-Reiss: a = 0 gives h = 0 and, otherwise, b = 0 gives h = 1.
double huesler_reiss_log_hfunc(double a, double abar, double b, double bbar,
                               double theta)
{
    if (a == 0.0) return -HUGE_VAL;
    if (b == 0.0) return 0.0;
    return huesler_reiss_log_h(huesler_reiss_terms(a, abar, b, bbar, theta));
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

// ---- Gaussian and Student t h-functions on the quantile scale -------------

double gaussian_hfunc_scores(bool want_complement, double x, double y, double rho)
{
    const double z = (x - rho * y) / std::sqrt((1.0 - rho) * (1.0 + rho));
    return normal_cdf(want_complement ? -z : z);
}

namespace {
// Scores of v from this magnitude on, which only the far-tail quantiles
// reach, have y^2 near or beyond overflow.
constexpr double kStudentScaledScore = 1e150;
}  // namespace

double student_t_hfunc_scores(bool want_complement, double x, double y,
                              double rho, double nu, double log_beta_r)
{
    if (std::fabs(y) >= kStudentScaledScore) {
        // y^2 would overflow: w with numerator and denominator divided by |y|
        if (std::isinf(x)) return (x > 0.0) == want_complement ? 0.0 : 1.0;
        const double s_y = std::sqrt((1.0 - rho) * (1.0 + rho) *
                                     (1.0 + nu / std::fabs(y) / std::fabs(y)) / (nu + 1.0));
        // rho y / |y| = rho sign(y), for either sign of rho
        const double w = (x / std::fabs(y) - rho * std::copysign(1.0, y)) / s_y;
        return pt_cdf_with(want_complement ? -w : w, nu + 1.0, log_beta_r);
    }
    const double s = std::sqrt((1.0 - rho) * (1.0 + rho) * (y * y + nu) / (nu + 1.0));
    const double w = (x - rho * y) / s;
    return pt_cdf_with(want_complement ? -w : w, nu + 1.0, log_beta_r);
}

double student_t_hfunc_scores(bool want_complement, double x, double y,
                              double rho, double nu)
{
    return student_t_hfunc_scores(want_complement, x, y, rho, nu, NAN);
}

namespace {

// The families below take u, v and their complements ubar = 1 - u and
// vbar = 1 - v, and return h(u | v) or, with want_complement, 1 - h(u | v),
// each formed without subtracting it from 1.

// Gaussian copula, correlation rho: h = Phi(z), 1 - h = Phi(-z), with
// z = (x - rho y) / sqrt(1 - rho^2) on the normal quantiles of u and v,
// each from the smaller of the argument and its complement.
double gaussian_hfunc_side(bool want_complement, double u, double ubar, double v,
                           double vbar, double rho)
{
    if (u <= 0.0 || v <= 0.0 || v >= 1.0 || vbar <= 0.0)
        return want_complement ? 1.0 : 0.0;
    // u >= 1 has the quantile +infinity; a NaN u stays NaN
    const double x = qnorm_approx_pair(u, ubar);
    const double y = qnorm_approx_pair(v, vbar);
    return gaussian_hfunc_scores(want_complement, x, y, rho);
}

// v exactly at 0 or 1 is moved inside, where the quantile is finite.

// Student t copula, correlation rho, nu degrees of freedom: the quantiles
// use nu degrees of freedom, the conditional distribution nu + 1;
// 1 - h = P(T > w) = pt_cdf(-w). With far_scores the quantiles of u and v
// are also right beyond the quantile solver's bracket (for example a u with
// 1 - u far below 2^-53, given with its complement); the plain h-function
// keeps the solver's values.
double student_t_hfunc_side(bool want_complement, bool far_scores, double u,
                            double ubar, double v, double vbar, double rho,
                            double nu)
{
    student_t_inside_edges(&v, &vbar);
    const double y = far_scores ? qt_solve_pair_far(v, vbar, nu)
                                : qt_solve_pair(v, vbar, nu);
    const double x = far_scores ? qt_solve_pair_far(u, ubar, nu)
                                : qt_solve_pair(u, ubar, nu);
    return student_t_hfunc_scores(want_complement, x, y, rho, nu);
}

// Plackett with odds ratio theta >= 1, d = theta - 1 >= 0: with
// F = 1 + 2d (u vbar + v ubar) + d^2 (u - v)^2 (a sum of non-negative terms),
// G = sqrt(F) and k = (ubar - u) + d (v - u),
//   h = (1 - k/G) / 2,  1 - h = (1 + k/G) / 2,
// and (G - k)(G + k) = F - k^2 = 4 theta u ubar gives whichever of the two
// would cancel as 2 theta u ubar / (G (G +- k)). uv is u - v, formed by the
// caller (plackett_difference).
double plackett_side_above_one(bool want_complement, double u, double ubar, double v,
                               double vbar, double uv, double theta)
{
    const double d = theta - 1.0;
    const double F = 1.0 + 2.0 * d * (u * vbar + v * ubar) + d * d * uv * uv;
    const double G = std::sqrt(F);
    const double k = (ubar - u) - d * uv;
    const double sign = want_complement ? 1.0 : -1.0;  // h: G - k, 1 - h: G + k
    const double kk = sign * k;
    if (kk >= 0.0) return (G + kk) / (2.0 * G);
    return 2.0 * theta * u * ubar / (G * (G - kk));
}

// Plackett for any theta > 0: below 1 by the reflection
// h(u | v; theta) = 1 - h(1 - u | v; 1/theta), which keeps the terms of F
// non-negative.
double plackett_hfunc_side(bool want_complement, double u, double ubar, double v,
                           double vbar, double theta)
{
    if (theta < 1.0)
        return plackett_side_above_one(!want_complement, ubar, u, v, vbar,
                                       plackett_difference(u, ubar, v, true), 1.0 / theta);
    return plackett_side_above_one(want_complement, u, ubar, v, vbar,
                                   plackett_difference(u, ubar, v, false), theta);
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
    case 0:  return gaussian_hfunc_side(false, u, 1.0 - u, v, 1.0 - v, par);
    case 1:  return student_t_hfunc_side(false, false, u, 1.0 - u, v, 1.0 - v, par, par2);
    // The rotated families through their forms on the arguments and
    // complements: a rotation that reflects u takes the complement form at
    // a = 1 - u with abar = u itself.
    case 2:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:  return hfunc_full(u, 1.0 - u, v, 1.0 - v, family, rotation, par, par2);
    case 3:  return frank_hfunc(u, v, par);
    case 6:  return plackett_hfunc_side(false, u, 1.0 - u, v, 1.0 - v, par);
    case 10: return u;  // independence
    default: return NAN;
    }
}

// ---- h and 1 - h from the arguments and their complements -------------------
//
// The unrotated kernels below take (a, abar, b, bbar) so that a family can
// form whichever of a or 1 - a it needs without cancellation.

// Farlie-Gumbel-Morgenstern: with w = theta (1 - 2b) = theta (bbar - b),
// K = a (1 + w abar) and 1 - K = abar (1 - w a). Where w abar or w a could
// cancel against 1, 1 + w abar = (1 + w) - w a and 1 - w a = (1 - w) + w abar,
// with 1 +- w = bbar (1 +- theta) + b (1 -+ theta): sums of non-negative
// terms for |theta| <= 1.
double fgm_hfunc_full(double a, double abar, double b, double bbar, double theta)
{
    const double w = theta * (bbar - b);
    if (w >= 0.0) return a * (1.0 + w * abar);
    return a * ((bbar * (1.0 + theta) + b * (1.0 - theta)) - w * a);
}
double fgm_hfunc_complement(double a, double abar, double b, double bbar,
                            double theta)
{
    const double w = theta * (bbar - b);
    if (w <= 0.0) return abar * (1.0 - w * a);
    return abar * ((bbar * (1.0 - theta) + b * (1.0 + theta)) + w * abar);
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

// Families without a rotation, each with its own forms of h and 1 - h;
// Frank's complement is the h-function of the reflected copula.
double unrotated_value(bool want_complement, double u, double ubar, double v,
                       double vbar, int family, double par, double par2)
{
    switch (static_cast<unsigned>(family)) {
    case 0:
        return gaussian_hfunc_side(want_complement, u, ubar, v, vbar, par);
    case 1:
        return student_t_hfunc_side(want_complement, true, u, ubar, v, vbar, par,
                                    par2);
    case 3:
        return want_complement ? frank_hfunc_pair(ubar, u, v, vbar, -par)
                               : frank_hfunc_pair(u, ubar, v, vbar, par);
    case 6:
        return plackett_hfunc_side(want_complement, u, ubar, v, vbar, par);
    default:
        return NAN;
    }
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
