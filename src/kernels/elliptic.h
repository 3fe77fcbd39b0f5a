// Log-densities of the Gaussian and Student t copulas on the quantile scale,
// shared by the density and the derivative kernels. Working with logarithms
// keeps the density finite where its factors, the bivariate density and the
// two marginal densities in the tails, would underflow, and the quadratic
// form is summed from non-negative terms so that it keeps its precision
// under strong dependence.
#ifndef TALVRETH_ELLIPTIC_H
#define TALVRETH_ELLIPTIC_H

#include <cmath>
#include "special.h"

constexpr double kLogPi = 1.1447298858494002;

// The Student t h-function and derivative kernel take v exactly at 0 or 1 as
// these points inside, where its quantile is finite.
constexpr double kStudentLowerEdge = 1e-5;
constexpr double kStudentUpperEdge = 0.99999;

// v exactly at 0 or 1 moved to these points, for the forms that take v with
// its complement: v = 0, or vbar = 0 at the upper edge. A positive v whose
// complement has rounded to 1 (a v below 2^-54), or a v that has rounded to
// 1 with a positive complement, lies inside and stays.
inline void student_t_inside_edges(double *v, double *vbar)
{
    if (*v == 0.0) {
        *v = kStudentLowerEdge;
        *vbar = 1.0 - kStudentLowerEdge;
    } else if (*vbar == 0.0) {
        *v = kStudentUpperEdge;
        *vbar = 1.0 - kStudentUpperEdge;
    }
}

// x^2 + y^2 - 2 rho xy for |rho| <= 1, as
// (1 - rho)(x^2 + y^2) + rho (x - y)^2 for rho >= 0 and
// (1 + rho)(x^2 + y^2) - rho (x + y)^2 for rho < 0.
inline double elliptic_quadratic_form(double x, double y, double rho)
{
    const double s = x * x + y * y;
    if (rho >= 0.0) {
        const double d = x - y;
        return (1.0 - rho) * s + rho * d * d;
    }
    const double d = x + y;
    return (1.0 + rho) * s - rho * d * d;
}

// log c of the Gaussian copula at the normal quantiles x, y:
// (x^2 + y^2)/2 - Q / (2 (1 - rho^2)) - log(1 - rho^2)/2, the last term
// (which depends on rho alone) given as half_log_r.
inline double gaussian_log_density_terms(double x, double y, double rho,
                                         double half_log_r)
{
    const double r = (1.0 - rho) * (1.0 + rho);
    return 0.5 * (x * x + y * y) - elliptic_quadratic_form(x, y, rho) / (2.0 * r) -
           half_log_r;
}

inline double gaussian_half_log_r(double rho)
{
    return 0.5 * std::log((1.0 - rho) * (1.0 + rho));
}

inline double gaussian_log_density(double x, double y, double rho)
{
    return gaussian_log_density_terms(x, y, rho, gaussian_half_log_r(rho));
}

// d log c / d rho of the Gaussian copula at x, y: cross / r^2 + rho / r with
// r = 1 - rho^2 and cross = xy (1 + rho^2) - rho (x^2 + y^2), written as two
// terms that do not cancel when x is close to +-y under strong dependence.
inline double gaussian_dlog_density_drho(double x, double y, double rho)
{
    const double r = (1.0 - rho) * (1.0 + rho);
    const double cross = rho >= 0.0
                             ? (1.0 - rho) * (1.0 - rho) * x * y - rho * (x - y) * (x - y)
                             : (1.0 + rho) * (1.0 + rho) * x * y - rho * (x + y) * (x + y);
    return cross / (r * r) + rho / r;
}

// Student t scores from this magnitude on (the far tails at small degrees of
// freedom: 1e150 is the quantile of about 1e-150 at nu = 1) are taken through
// their logarithms where the formulas square them, which would overflow.
constexpr double kStudentHugeScore = 1e150;

// log(1 + z^2 / nu), for |z| >= kStudentHugeScore as
// 2 log |z| - log nu + log1p(nu / z^2).
inline double student_t_log1p_square(double z, double nu)
{
    const double a = std::fabs(z);
    if (!(a >= kStudentHugeScore)) return std::log1p(z * z / nu);
    return 2.0 * std::log(a) - std::log(nu) + std::log1p(nu / a / a);
}

// log(1 + Q / (r nu)) for the quadratic form Q of x, y and rho, r = 1 - rho^2;
// where x or y is huge, Q = s^2 Q1 with s = max(|x|, |y|) and Q1 the form of
// x/s, y/s, which lies in [1 - |rho|, 1 + |rho|].
inline double student_t_log1p_form(double x, double y, double rho, double r, double nu)
{
    const double s = std::fmax(std::fabs(x), std::fabs(y));
    if (!(s >= kStudentHugeScore))
        return std::log1p(elliptic_quadratic_form(x, y, rho) / (r * nu));
    const double Q1 = elliptic_quadratic_form(x / s, y / s, rho) / (r * nu);
    return 2.0 * std::log(s) + std::log(Q1) + std::log1p(1.0 / (Q1 * s) / s);
}

// log of the univariate Student-t density with nu degrees of freedom.
inline double student_t_log_pdf(double z, double nu)
{
    return log_gamma_half_step(nu / 2.0) - 0.5 * (kLogPi + std::log(nu)) -
           ((nu + 1.0) / 2.0) * student_t_log1p_square(z, nu);
}

// The terms of the bivariate t log density that depend on rho and nu alone.
inline double student_t_log_joint_constant(double rho, double nu)
{
    const double r = (1.0 - rho) * (1.0 + rho);
    // Gamma(nu/2 + 1) / Gamma(nu/2) = nu/2, taken as such where the
    // difference of the log-Gamma values would lose their rounding
    const double step = nu / 2.0 >= kLogGammaStirlingFrom
                            ? std::log(nu / 2.0)
                            : log_gamma((nu + 2.0) / 2.0) - log_gamma(nu / 2.0);
    return step - (kLogPi + std::log(nu)) - 0.5 * std::log(r);
}

// log c of the Student t copula at the t quantiles x, y (nu degrees of
// freedom): the bivariate t density over the product of its margins, from
// the constant terms joint0 and the margins' log densities at x and y.
inline double student_t_log_density_terms(double x, double y, double rho,
                                          double nu, double joint0,
                                          double log_pdf_x, double log_pdf_y)
{
    // A score beyond the doubles (a subnormal tail probability near one
    // degree of freedom) gives the limit: c falls like 1/|x| along either
    // score alone, and grows without bound in each corner, where both are
    // infinite.
    if (std::isinf(x) || std::isinf(y))
        return std::isinf(x) && std::isinf(y) ? HUGE_VAL : -HUGE_VAL;
    const double r = (1.0 - rho) * (1.0 + rho);
    const double log_joint =
        joint0 - ((nu + 2.0) / 2.0) * student_t_log1p_form(x, y, rho, r, nu);
    return log_joint - log_pdf_x - log_pdf_y;
}

inline double student_t_log_density(double x, double y, double rho, double nu)
{
    return student_t_log_density_terms(x, y, rho, nu,
                                       student_t_log_joint_constant(rho, nu),
                                       student_t_log_pdf(x, nu), student_t_log_pdf(y, nu));
}

#endif
