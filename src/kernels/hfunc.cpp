// Conditional distribution functions h(u | v) = dC(u, v)/dv of the copula
// families, and the dispatcher that applies the rotation code.
#include <cmath>
#include "kernels.h"
#include "frank.h"
#include "special.h"

double clayton_hfunc(double a, double b, double theta)
{
    if (a == 0.0) return 0.0;
    if (b == 0.0) return 1.0;
    if (theta == 0.0) return a;
    return std::pow((std::pow(a, -theta) - 1.0) * std::pow(b, theta) + 1.0,
                    -1.0 - 1.0 / theta);
}

namespace {
// Arguments exactly at 0 or 1 are moved inside, where the logarithms are
// finite.
constexpr double kGumbelLowerEdge = 1e-7;
constexpr double kGumbelUpperEdge = 0.9999999;
}  // namespace

double gumbel_hfunc(double a, double b, double theta)
{
    if (b == 0.0)
        b = kGumbelLowerEdge;
    else if (b == 1.0)
        b = kGumbelUpperEdge;
    if (a == 0.0) a = kGumbelLowerEdge;
    const double A = std::pow(-std::log(b), theta);
    const double B = std::pow(-std::log(a), theta);
    return std::pow(B / A + 1.0, 1.0 / theta - 1.0) *
           std::exp(-std::pow(A + B, 1.0 / theta)) / b;
}

double joe_hfunc(double a, double b, double theta)
{
    const double A = std::pow(1.0 - a, theta);
    const double B = std::pow(1.0 - b, theta);
    return std::pow(A / B + 1.0 - A, 1.0 / theta - 1.0) * (1.0 - A);
}

double galambos_hfunc(double a, double b, double theta)
{
    const double x = std::log(a), y = std::log(b);
    const double A = std::pow(-y, -theta);
    const double B = std::pow(-x, -theta);
    const double G = std::exp(-(-y - x - std::pow(A + B, -1.0 / theta)));
    return (1.0 - std::pow(B / A + 1.0, -1.0 / theta - 1.0)) * G / b;
}

double huesler_reiss_hfunc(double a, double b, double theta)
{
    const double x = std::log(a), y = std::log(b);
    const double r = std::log(y / x);
    const double P = normal_cdf(1.0 / theta + (theta / 2.0) * r);
    const double N = normal_cdf(1.0 / theta - (theta / 2.0) * r);
    return std::exp(x * N + y * P) * P / b;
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
    const double z = (x - rho * y) / std::sqrt((1.0 - rho) * (1.0 + rho));
    return normal_cdf(want_complement ? -z : z);
}

// v exactly at 0 or 1 is moved inside, where the quantile is finite.
constexpr double kStudentLowerEdge = 1e-5;
constexpr double kStudentUpperEdge = 0.99999;

// Student t copula, correlation rho, nu degrees of freedom: the quantiles
// use nu degrees of freedom, the conditional distribution nu + 1;
// 1 - h = P(T > w) = pt_cdf(-w).
double student_t_hfunc_side(bool want_complement, double u, double ubar, double v,
                            double vbar, double rho, double nu)
{
    if (v == 0.0 || vbar == 1.0) {
        v = kStudentLowerEdge;
        vbar = 1.0 - kStudentLowerEdge;
    } else if (v == 1.0 || vbar == 0.0) {
        v = kStudentUpperEdge;
        vbar = 1.0 - kStudentUpperEdge;
    }
    const double y = qt_solve_pair(v, vbar, nu);
    const double x = qt_solve_pair(u, ubar, nu);
    const double s = std::sqrt((1.0 - rho) * (1.0 + rho) * (y * y + nu) / (nu + 1.0));
    const double w = (x - rho * y) / s;
    return pt_cdf(want_complement ? -w : w, nu + 1.0);
}

// Plackett with odds ratio theta >= 1, d = theta - 1 >= 0: with
// F = 1 + 2d (u vbar + v ubar) + d^2 (u - v)^2 (a sum of non-negative terms),
// G = sqrt(F) and k = (ubar - u) + d (v - u),
//   h = (1 - k/G) / 2,  1 - h = (1 + k/G) / 2,
// and (G - k)(G + k) = F - k^2 = 4 theta u ubar gives whichever of the two
// would cancel as 2 theta u ubar / (G (G +- k)).
double plackett_side_above_one(bool want_complement, double u, double ubar, double v,
                               double vbar, double theta)
{
    const double d = theta - 1.0, uv = u - v;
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
        return plackett_side_above_one(!want_complement, ubar, u, v, vbar, 1.0 / theta);
    return plackett_side_above_one(want_complement, u, ubar, v, vbar, theta);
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
    case 0:  return gaussian_hfunc_side(false, u, 1.0 - u, v, 1.0 - v, par);
    case 1:  return student_t_hfunc_side(false, u, 1.0 - u, v, 1.0 - v, par, par2);
    case 2:  return rotated_hfunc(clayton_hfunc, rotation, u, v, par);
    case 3:  return frank_hfunc(u, v, par);
    case 4:  return rotated_hfunc(gumbel_hfunc, rotation, u, v, par);
    case 5:  return rotated_hfunc(joe_hfunc, rotation, u, v, par);
    case 6:  return plackett_hfunc_side(false, u, 1.0 - u, v, 1.0 - v, par);
    case 7:  return rotated_hfunc(galambos_hfunc, rotation, u, v, par);
    case 8:  return rotated_hfunc(huesler_reiss_hfunc, rotation, u, v, par);
    case 9:  return hfunc_full(u, 1.0 - u, v, 1.0 - v, 9, rotation, par, par2);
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

double clayton_hfunc_full(double a, double, double b, double, double theta)
{
    return clayton_hfunc(a, b, theta);
}
double clayton_hfunc_complement(double a, double abar, double b, double bbar,
                                double theta)
{
    return 1.0 - clayton_hfunc_full(a, abar, b, bbar, theta);
}
double gumbel_hfunc_full(double a, double, double b, double, double theta)
{
    return gumbel_hfunc(a, b, theta);
}
double gumbel_hfunc_complement(double a, double abar, double b, double bbar,
                               double theta)
{
    return 1.0 - gumbel_hfunc_full(a, abar, b, bbar, theta);
}
double joe_hfunc_full(double a, double, double b, double, double theta)
{
    return joe_hfunc(a, b, theta);
}
double joe_hfunc_complement(double a, double abar, double b, double bbar,
                            double theta)
{
    return 1.0 - joe_hfunc_full(a, abar, b, bbar, theta);
}
double galambos_hfunc_full(double a, double, double b, double, double theta)
{
    return galambos_hfunc(a, b, theta);
}
double galambos_hfunc_complement(double a, double abar, double b, double bbar,
                                 double theta)
{
    return 1.0 - galambos_hfunc_full(a, abar, b, bbar, theta);
}
double huesler_reiss_hfunc_full(double a, double, double b, double, double theta)
{
    return huesler_reiss_hfunc(a, b, theta);
}
double huesler_reiss_hfunc_complement(double a, double abar, double b,
                                      double bbar, double theta)
{
    return 1.0 - huesler_reiss_hfunc_full(a, abar, b, bbar, theta);
}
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
        return student_t_hfunc_side(want_complement, u, ubar, v, vbar, par, par2);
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
