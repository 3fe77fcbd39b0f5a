// Reference values of the five derivative fields (h, dh/dpar, c, dc/dpar,
// dc/du) of a copula, taken numerically from the textbook forms in
// reference_copulas.h: fourth-order central differences of the distribution
// function (long double) for the one-parameter families, and of the textbook
// h-function and density (Rmath) for the Gaussian and Student t families.
// For Frank at strong dependence, a quad-precision reference built on the
// form of the denominator scaled by exp(theta (u + v)), which has no
// cancellation at the corners of the unit square.
#ifndef TALVRETH_REFERENCE_DERIV_H
#define TALVRETH_REFERENCE_DERIV_H

#include <quadmath.h>
#include "reference_copulas.h"

namespace refd {

struct Record {
    double h, dh_dpar, c, dc_dpar, dc_du;
};

// f'(x) by the fourth-order central difference with step s.
template <class T, class F>
T diff(F f, T x, T s)
{
    return (f(x - 2 * s) - 8 * f(x - s) + 8 * f(x + s) - f(x + 2 * s)) / (12 * s);
}

// f''(x) by the fourth-order central difference with step s.
template <class T, class F>
T diff2(F f, T x, T s)
{
    return (-f(x - 2 * s) + 16 * f(x - s) - 30 * f(x) + 16 * f(x + s) - f(x + 2 * s)) /
           (12 * s * s);
}

// Families 2 to 9 from the rotated distribution function C(u, v; theta).
inline Record cdf_record(int family, int rotation, double theta, double u, double v)
{
    using ld = long double;
    const ld step_v = 1e-4L, step_u = 1e-3L, step_uu = 2e-3L, step_theta = 1e-3L;
    auto h = [&](ld t, ld x, ld y) {
        return diff<ld>([&](ld yy) { return ref::copula_cdf(family, rotation, t, x, yy); }, y,
                        step_v);
    };
    auto c = [&](ld t, ld x, ld y) {
        return diff<ld>([&](ld xx) { return h(t, xx, y); }, x, step_u);
    };
    Record r;
    r.h = (double) h(theta, u, v);
    r.c = (double) c(theta, u, v);
    r.dh_dpar = (double) diff<ld>([&](ld t) { return h(t, u, v); }, theta, step_theta);
    r.dc_dpar = (double) diff<ld>([&](ld t) { return c(t, u, v); }, theta, 5 * step_theta);
    r.dc_du = (double) diff2<ld>([&](ld x) { return h(theta, x, v); }, u, step_uu);
    return r;
}

// Gaussian (family 0, rho) and Student t (family 1, rho, nu) from their
// textbook h-function and density.
inline Record elliptical_record(int family, double rho, double nu, double u, double v)
{
    auto h = [&](double r, double x) {
        return family == 0 ? ref::gauss_h(x, v, r) : ref::t_h(x, v, r, nu);
    };
    auto c = [&](double r, double x) {
        return family == 0 ? ref::gauss_density(x, v, r) : ref::t_density(x, v, r, nu);
    };
    Record r;
    r.h = h(rho, u);
    r.c = c(rho, u);
    r.dh_dpar = diff<double>([&](double t) { return h(t, u); }, rho, 1e-3);
    r.dc_dpar = diff<double>([&](double t) { return c(t, u); }, rho, 1e-3);
    r.dc_du = diff<double>([&](double x) { return c(rho, x); }, u, 1e-4);
    return r;
}

// Frank in quad precision. With D = exp(theta (u + v)) R =
// e^(theta u) + e^(theta v) - 1 - e^(theta (u + v - 1)):
// h = (e^(theta u) - 1) / D, 1 - h = e^(theta v) (1 - e^(-theta (1 - u))) / D,
// c = theta (1 - e^(-theta)) e^(theta (u + v)) / D^2. The derivative of h in
// theta is taken from whichever of h and 1 - h is the smaller.
using quad = __float128;

inline quad frank_denominator_q(quad u, quad v, quad theta)
{
    return expq(theta * u) + expq(theta * v) - 1 - expq(theta * (u + v - 1));
}

inline quad frank_h_q(quad u, quad v, quad theta)
{
    return expm1q(theta * u) / frank_denominator_q(u, v, theta);
}

inline quad frank_h_complement_q(quad u, quad v, quad theta)
{
    return -expq(theta * v) * expm1q(-theta * (1 - u)) / frank_denominator_q(u, v, theta);
}

inline quad frank_c_q(quad u, quad v, quad theta)
{
    const quad D = frank_denominator_q(u, v, theta);
    return theta * -expm1q(-theta) * expq(theta * (u + v)) / (D * D);
}

inline Record frank_quad_record(double u, double v, double theta)
{
    const quad qu = u, qv = v, qt = theta;
    const quad step_theta = 1e-6, step_u = 1e-7;
    Record r;
    r.h = (double) frank_h_q(qu, qv, qt);
    r.c = (double) frank_c_q(qu, qv, qt);
    r.dh_dpar = r.h <= 0.5
                    ? (double) diff<quad>([&](quad t) { return frank_h_q(qu, qv, t); }, qt, step_theta)
                    : (double) -diff<quad>([&](quad t) { return frank_h_complement_q(qu, qv, t); },
                                           qt, step_theta);
    r.dc_dpar = (double) diff<quad>([&](quad t) { return frank_c_q(qu, qv, t); }, qt, step_theta);
    r.dc_du = (double) diff<quad>([&](quad x) { return frank_c_q(x, qv, qt); }, qu, step_u);
    return r;
}

}  // namespace refd

#endif
