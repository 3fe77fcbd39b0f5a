// Quad-precision (__float128) reference values of the Clayton, Gumbel, Joe,
// Galambos and Huesler-Reiss copulas for the edge tests: the textbook
// conditional distributions h(u | v) = dC/dv and densities c = d^2 C/du dv,
// each written as a logarithm of its textbook factors so that no product
// over- or underflows, under the four rotations; derivatives in theta and in
// u by five-point central differences of those, whose error lies far below
// the double precision that is checked. The extreme-value families use the
// stable tail dependence function l(x, y) = -log C(e^-x, e^-y):
// h = C / v * l_y and c = C / (u v) * (l_x l_y - l_xy).
#ifndef TALVRETH_REFERENCE_QUAD_ARCHIMAX_H
#define TALVRETH_REFERENCE_QUAD_ARCHIMAX_H

#include <quadmath.h>

namespace refq {

using quad = __float128;

inline quad normal_cdf(quad z) { return quad(0.5) * erfcq(-z / sqrtq(quad(2.0))); }
inline quad normal_pdf(quad z) { return expq(-quad(0.5) * z * z) / sqrtq(quad(2.0) * acosq(quad(-1.0))); }

// 1 - (1 + q)^-k for q >= 0.
inline quad one_minus_power(quad q, quad k) { return -expm1q(-k * log1pq(q)); }

// log(a^-theta + b^-theta - 1) of Clayton, as log1p of (a^-theta - 1) +
// (b^-theta - 1), which keeps its digits as theta -> 0.
inline quad clayton_log_s(quad theta, quad a, quad b)
{
    return log1pq(expm1q(-theta * logq(a)) + expm1q(-theta * logq(b)));
}

// 1 - (1 - a)^theta of Joe; 1 - a is exact in quad for a double a.
inline quad joe_one_minus(quad theta, quad a)
{
    return -expm1q(theta * logq(quad(1.0) - a));
}

// log h(a | b) of the unrotated family at parameter theta.
inline quad log_h0(int family, quad theta, quad a, quad b)
{
    switch (family) {
    case 2: {  // Clayton: h = (1 + b^theta (a^-theta - 1))^(-1 - 1/theta)
        return -(quad(1.0) + quad(1.0) / theta) *
               log1pq(powq(b, theta) * expm1q(-theta * logq(a)));
    }
    case 4: {  // Gumbel: h = C / b (1 + (x/y)^theta)^(1/theta - 1)
        const quad x = -logq(a), y = -logq(b);
        const quad L = log1pq(powq(x / y, theta));
        return -y * expm1q(L / theta) + (quad(1.0) / theta - quad(1.0)) * L;
    }
    case 5: {  // Joe: h = (1 + e/f - e)^(1/theta - 1) (1 - e)
        const quad e = powq(quad(1.0) - a, theta), f = powq(quad(1.0) - b, theta);
        return (quad(1.0) / theta - quad(1.0)) * log1pq(e * joe_one_minus(theta, b) / f) +
               logq(joe_one_minus(theta, a));
    }
    case 7: {  // Galambos: l = x + y - (x^-theta + y^-theta)^(-1/theta)
        const quad x = -logq(a), y = -logq(b);
        // delta - x = x ((1 + (x/y)^theta)^(-1/theta) - 1)
        const quad delta_minus_x = x * expm1q(-log1pq(powq(x / y, theta)) / theta);
        const quad l_y = one_minus_power(powq(y / x, theta), quad(1.0) + quad(1.0) / theta);
        return delta_minus_x + logq(l_y);
    }
    case 8: {  // Huesler-Reiss: l = x Phi(z_x) + y Phi(z_y)
        const quad x = -logq(a), y = -logq(b);
        const quad z_x = quad(1.0) / theta + theta / quad(2.0) * logq(x / y);
        const quad z_y = quad(1.0) / theta + theta / quad(2.0) * logq(y / x);
        return -x * normal_cdf(z_x) + y * normal_cdf(-z_y) + logq(normal_cdf(z_y));
    }
    default:
        return nanq("");
    }
}

// log c(a, b) of the unrotated family.
inline quad log_c0(int family, quad theta, quad a, quad b)
{
    switch (family) {
    case 2: {
        return logq(quad(1.0) + theta) - (quad(1.0) + theta) * (logq(a) + logq(b)) -
               (quad(2.0) + quad(1.0) / theta) * clayton_log_s(theta, a, b);
    }
    case 4: {
        const quad x = -logq(a), y = -logq(b);
        const quad m = powq(x, theta) + powq(y, theta), r = powq(m, quad(1.0) / theta);
        return -r + x + y + (theta - quad(1.0)) * (logq(x) + logq(y)) +
               (quad(1.0) / theta - quad(2.0)) * logq(m) + logq(r + (theta - quad(1.0)));
    }
    case 5: {
        const quad e = powq(quad(1.0) - a, theta), f = powq(quad(1.0) - b, theta);
        const quad R = e + f * joe_one_minus(theta, a);
        return (quad(1.0) / theta - quad(2.0)) * logq(R) +
               (theta - quad(1.0)) * (logq(quad(1.0) - a) + logq(quad(1.0) - b)) + logq(theta - quad(1.0) + R);
    }
    case 7: {
        const quad x = -logq(a), y = -logq(b);
        const quad s = powq(x, -theta) + powq(y, -theta);
        const quad delta = powq(s, -quad(1.0) / theta);
        const quad k = quad(1.0) + quad(1.0) / theta;
        const quad l_x = one_minus_power(powq(x / y, theta), k);
        const quad l_y = one_minus_power(powq(y / x, theta), k);
        // -l_xy = (1 + theta) (x y)^(-theta - 1) s^(-1/theta - 2)
        const quad log_minus_l_xy = logq(quad(1.0) + theta) - (theta + quad(1.0)) * (logq(x) + logq(y)) -
                                    (quad(1.0) / theta + quad(2.0)) * logq(s);
        return delta + logq(l_x * l_y + expq(log_minus_l_xy));
    }
    case 8: {
        const quad x = -logq(a), y = -logq(b);
        const quad z_x = quad(1.0) / theta + theta / quad(2.0) * logq(x / y);
        const quad z_y = quad(1.0) / theta + theta / quad(2.0) * logq(y / x);
        // l_x = Phi(z_x), l_y = Phi(z_y), l_xy = -(theta/2) phi(z_x) / y
        return -(x * normal_cdf(z_x) + y * normal_cdf(z_y)) + x + y +
               logq(normal_cdf(z_x) * normal_cdf(z_y) + theta / quad(2.0) * normal_pdf(z_x) / y);
    }
    default:
        return nanq("");
    }
}

// Rotated copulas C90(u, v) = v - C(1 - u, v), C180(u, v) = u + v - 1 +
// C(1 - u, 1 - v), C270(u, v) = u - C(u, 1 - v): h, 1 - h and log c; 1 - K
// is taken as -expm1(log K).
inline bool reflects_u(int rotation) { return rotation == 90 || rotation == 180; }
inline bool reflects_v(int rotation) { return rotation == 180 || rotation == 270; }

inline quad h(int family, int rotation, quad theta, quad u, quad v)
{
    const quad a = reflects_u(rotation) ? quad(1.0) - u : u;
    const quad b = reflects_v(rotation) ? quad(1.0) - v : v;
    const quad log_K = log_h0(family, theta, a, b);
    return reflects_u(rotation) ? -expm1q(log_K) : expq(log_K);
}

inline quad complement(int family, int rotation, quad theta, quad u, quad v)
{
    const quad a = reflects_u(rotation) ? quad(1.0) - u : u;
    const quad b = reflects_v(rotation) ? quad(1.0) - v : v;
    const quad log_K = log_h0(family, theta, a, b);
    return reflects_u(rotation) ? expq(log_K) : -expm1q(log_K);
}

inline quad log_c(int family, int rotation, quad theta, quad u, quad v)
{
    const quad a = reflects_u(rotation) ? quad(1.0) - u : u;
    const quad b = reflects_v(rotation) ? quad(1.0) - v : v;
    return log_c0(family, theta, a, b);
}

// Five-point central difference f'(x) with step s.
template <class F>
quad central_difference(F f, quad x, quad s)
{
    return (f(x - quad(2.0) * s) - quad(8.0) * f(x - s) + quad(8.0) * f(x + s) - f(x + quad(2.0) * s)) /
           (quad(12.0) * s);
}

struct Record {
    quad h, complement, c;           // h, 1 - h, c
    quad dh_dpar, dlogc_dpar, dlogc_du;
};

inline Record record(int family, int rotation, quad theta, quad u, quad v)
{
    Record r;
    r.h = h(family, rotation, theta, u, v);
    r.complement = complement(family, rotation, theta, u, v);
    r.c = expq(log_c(family, rotation, theta, u, v));
    // Near theta = 1 and the upper corner Gumbel and Joe change with theta
    // on the scale of theta - 1 plus the distance of the unrotated arguments
    // to that corner (their densities hold r + theta - 1 with r of that
    // size), so the step in theta shrinks with it.
    const quad a = reflects_u(rotation) ? quad(1.0) - u : u;
    const quad b = reflects_v(rotation) ? quad(1.0) - v : v;
    const quad corner = fmaxq(quad(1.0) - a, quad(1.0) - b);
    const quad scale = family == 4 || family == 5
                           ? fminq(quad(1.0), (theta - quad(1.0)) + quad(100.0) * corner)
                           : quad(1.0);
    const quad step_theta = quad(1e-5) * theta * scale;
    r.dh_dpar = central_difference(
        [&](quad t) { return h(family, rotation, t, u, v); }, theta, step_theta);
    r.dlogc_dpar = central_difference(
        [&](quad t) { return log_c(family, rotation, t, u, v); }, theta, step_theta);
    const quad step_u = quad(1e-5) * (u < quad(0.5) ? u : quad(1.0) - u);
    r.dlogc_du = central_difference(
        [&](quad x) { return log_c(family, rotation, theta, x, v); }, u, step_u);
    return r;
}

}  // namespace refq

#endif
