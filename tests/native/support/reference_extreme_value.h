// Quad-precision references for the Galambos and Huesler-Reiss copulas:
// their textbook h-functions and densities, written on the exponents
// x = -log u, y = -log v as the copula literature gives them (with expm1 and
// log1p where a difference from 1 would lose its digits), rotated, with the
// derivatives of the derivative kernels' record taken by fourth-order
// central differences in __float128. The point may be given with its
// complements, so that a score within 2^-53 of 1 keeps its distance from 1.
#ifndef TALVRETH_REFERENCE_EXTREME_VALUE_H
#define TALVRETH_REFERENCE_EXTREME_VALUE_H

#include <quadmath.h>
#include "reference_deriv.h"

namespace refev {

using quad = __float128;

inline quad normal_cdf_q(quad z) { return erfcq(-z / sqrtq((quad) 2)) / 2; }
inline quad normal_pdf_q(quad z) { return expq(-z * z / 2) / sqrtq(2 * acosq((quad) -1)); }

// Unrotated h(u | v), 1 - h(u | v) and c(u, v) of family 7 (Galambos) or 8
// (Huesler-Reiss). The Galambos forms take 1 - (1 + s)^-k as
// -expm1(-k log1p(s)), which keeps its digits where s is small; 1 - h is
// the sum of the two non-negative terms 1 - C/v and (C/v)(1 - K) of
// 1 - (C/v) K, h = (C/v) K.
struct Unrotated {
    quad h, h_complement, c;
};

inline Unrotated unrotated(int family, quad theta, quad u, quad v)
{
    const quad x = -logq(u), y = -logq(v);
    Unrotated r;
    if (family == 7) {
        // log(C/v) = delta - x, delta = (x^-theta + y^-theta)^(-1/theta)
        //          = x (1 + (x/y)^theta)^(-1/theta)
        const quad delta_minus_x = x * expm1q(-log1pq(powq(x / y, theta)) / theta);
        const quad delta = x + delta_minus_x;
        // K = 1 - (1 + (y/x)^theta)^(-1 - 1/theta)
        const quad P_y = expq(-(1 + 1 / theta) * log1pq(powq(y / x, theta)));
        const quad P_x = expq(-(1 + 1 / theta) * log1pq(powq(x / y, theta)));
        const quad K = -expm1q(-(1 + 1 / theta) * log1pq(powq(y / x, theta)));
        const quad K_x = -expm1q(-(1 + 1 / theta) * log1pq(powq(x / y, theta)));
        r.h = expq(delta_minus_x) * K;
        r.h_complement = -expm1q(delta_minus_x) + expq(delta_minus_x) * P_y;
        // c = e^delta ((1 - P_x)(1 - P_y) + (theta + 1) P_x P_y / delta)
        r.c = expq(delta) * (K_x * K + (theta + 1) * P_x * P_y / delta);
        return r;
    }
    const quad z_a = 1 / theta + theta / 2 * logq(x / y);
    const quad z_b = 1 / theta + theta / 2 * logq(y / x);
    // log(C/v) = y - x Phi(z_a) - y Phi(z_b) <= 0
    const quad log_C_v = y * normal_cdf_q(-z_b) - x * normal_cdf_q(z_a);
    r.h = expq(log_C_v) * normal_cdf_q(z_b);
    r.h_complement = -expm1q(log_C_v) + expq(log_C_v) * normal_cdf_q(-z_b);
    r.c = (normal_cdf_q(z_a) * normal_cdf_q(z_b) + theta / 2 * normal_pdf_q(z_a) / y) *
          expq(x * normal_cdf_q(-z_a) + y * normal_cdf_q(-z_b));
    return r;
}

// The rotated copula at (u, v), with ubar = 1 - u and vbar = 1 - v.
struct Point {
    quad u, ubar, v, vbar;
};

// The unrotated copula at the arguments of the rotated one: rotation 90
// takes (1 - u, v), 180 (1 - u, 1 - v) and any other code but 0 (u, 1 - v).
inline Unrotated at_rotated(int family, int rotation, quad theta, const Point &p)
{
    const bool reflect_u = rotation == 90 || rotation == 180;
    const bool reflect_v = !(rotation == 0 || rotation == 90);
    return unrotated(family, theta, reflect_u ? p.ubar : p.u, reflect_v ? p.vbar : p.v);
}

// h of the rotated copula: the complement of the unrotated one where u is
// reflected.
inline quad rotated_h(int family, int rotation, quad theta, const Point &p)
{
    const Unrotated k = at_rotated(family, rotation, theta, p);
    return rotation == 90 || rotation == 180 ? k.h_complement : k.h;
}

inline quad rotated_c(int family, int rotation, quad theta, const Point &p)
{
    return at_rotated(family, rotation, theta, p).c;
}

// The record at (u, v) given with its complements; steps relative to theta
// and to the distance of u from the nearer edge.
inline refd::Record record(int family, int rotation, double theta, double u, double ubar,
                           double v, double vbar)
{
    // the side known exactly gives the other
    const quad qu = u <= 0.5 ? (quad) u : 1 - (quad) ubar;
    const quad qv = v <= 0.5 ? (quad) v : 1 - (quad) vbar;
    const Point p = {qu, 1 - qu, qv, 1 - qv};
    const quad qt = theta;
    const quad step_theta = (quad) 1e-6 * qt;
    const quad step_u = (quad) 1e-6 * (qu < p.ubar ? qu : p.ubar);
    auto at_u = [&](quad x) { return Point{x, 1 - x, p.v, p.vbar}; };
    refd::Record r;
    r.h = (double) rotated_h(family, rotation, qt, p);
    r.c = (double) rotated_c(family, rotation, qt, p);
    r.dh_dpar = (double) refd::diff<quad>(
        [&](quad t) { return rotated_h(family, rotation, t, p); }, qt, step_theta);
    r.dc_dpar = (double) refd::diff<quad>(
        [&](quad t) { return rotated_c(family, rotation, t, p); }, qt, step_theta);
    r.dc_du = (double) refd::diff<quad>(
        [&](quad x) { return rotated_c(family, rotation, qt, at_u(x)); }, qu, step_u);
    return r;
}

}  // namespace refev

#endif
