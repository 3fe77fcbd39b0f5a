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
    case 2:  return rotated_hfunc(clayton_hfunc, rotation, u, v, par);
    case 3:  return frank_hfunc(u, v, par);
    case 4:  return rotated_hfunc(gumbel_hfunc, rotation, u, v, par);
    case 5:  return rotated_hfunc(joe_hfunc, rotation, u, v, par);
    case 6:  return plackett_hfunc(u, v, par);
    case 7:  return rotated_hfunc(galambos_hfunc, rotation, u, v, par);
    case 8:  return rotated_hfunc(huesler_reiss_hfunc, rotation, u, v, par);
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
